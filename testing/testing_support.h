#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tidedesk::testing {

// A new empty folder under the system temporary folder; the caller removes it.
std::filesystem::path make_temp_dir(const std::string& prefix);

// The bytes of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The permission bits (07777) of a file, following links; 0 when it cannot be read.
mode_t mode_of(const std::filesystem::path& path);

// Makes the TLS clients of this process trust one more certificate (PEM) while the object lives:
// through SSL_CERT_FILE, or with `as_folder` through SSL_CERT_DIR naming a folder that holds it
// under its hashed name.
class TrustedCertificate {
 public:
  explicit TrustedCertificate(const std::string& pem, bool as_folder = false);
  ~TrustedCertificate();
  TrustedCertificate(const TrustedCertificate&) = delete;
  TrustedCertificate& operator=(const TrustedCertificate&) = delete;

 private:
  std::filesystem::path dir_;
  const char* variable_;
};

// The bytes as one gzip member.
std::string gzip_text(std::string_view in);

// A TCP port on 127.0.0.1 where nothing listens (bound for a moment and released).
int closed_loopback_port();

// A Unix stream socket bound at `path` (a new name), not yet listening; -1 on failure. The
// caller closes it.
int bind_unix_socket(const std::filesystem::path& path);

// Waits until `condition` holds, looking again every millisecond; false once `timeout` passed
// without it. Only for conditions that nothing signals (how many own a shared value).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tidedesk::testing

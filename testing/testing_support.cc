/*
 * Small helpers for tests: temporary folders, file reads, trusting an added certificate, gzip
 * compression, loopback and Unix sockets, and polling for a condition. TrustedCertificate pairs an
 * environment variable with a temporary folder and undoes both in its destructor.
 */
#include "testing/testing_support.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

namespace tidedesk::testing {

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the path of the new folder.
  // Failure aborts the test process.
  if (::mkdtemp(pattern.data()) == nullptr)
    std::abort();
  return pattern;
}

TrustedCertificate::TrustedCertificate(const std::string& pem, bool as_folder)
    : dir_(make_temp_dir("tidedesk-cert")),
      variable_(as_folder ? "SSL_CERT_DIR" : "SSL_CERT_FILE") {
  std::string name = "ca.pem";
  if (as_folder) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr)
      std::abort();
    // With SSL_CERT_DIR, OpenSSL finds certificates by subject-name hash, so the file is named as
    // eight hex digits plus ".0". For example, a hash of 0x1a2b3c4d gives 1a2b3c4d.0.
    name = fmt::format("{:08x}.0", X509_subject_name_hash(cert));
    X509_free(cert);
  }
  // In the folder form the variable names the folder; otherwise it names ca.pem itself.
  std::ofstream(dir_ / name) << pem;
  ::setenv(variable_, (as_folder ? dir_ : dir_ / name).c_str(), 1);
}

// The variable is removed, not restored, so any value it had before construction is lost.
TrustedCertificate::~TrustedCertificate() {
  ::unsetenv(variable_);
  std::filesystem::remove_all(dir_);
}

std::string gzip_text(std::string_view in) {
  z_stream zs{};
  // Window bits of 16 + MAX_WBITS make deflate write a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::array<char, 64 * 1024> buf;
  int rc = Z_OK;
  // With Z_FINISH, deflate stops short of Z_STREAM_END while output space runs out. The loop
  // therefore keeps draining 64 KiB blocks until the stream ends.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR)
      std::abort();
    out.append(buf.data(), buf.size() - zs.avail_out);
  }
  deflateEnd(&zs);
  return out;
}

int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding port 0 lets the kernel choose a free port. Closing the socket releases it, so the port
  // is only free at that moment. Returns 0 when any step fails.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0)
    ::close(fd);
  return port;
}

int bind_unix_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts off a path too long for sun_path instead of writing past it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0)
      ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    // One-millisecond sleeps bound both the delay in noticing the condition and the overshoot past
    // the timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tidedesk::testing

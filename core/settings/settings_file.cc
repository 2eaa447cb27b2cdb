// The settings file: its path, reading it, and moving the login it holds into the credential
// store.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/debug.h"
#include "core/base/utf8.h"
#include "core/platform/secret_store.h"
#include "core/settings/credentials.h"
#include "core/settings/file_replace.h"
#include "core/settings/settings.h"

namespace tidedesk {
namespace {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::generic_category().message(error_number),
                     error_number);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Settings files are small; anything larger is refused before it is read.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// The whole file as UTF-8 text, or the text of "Failed to read {}: {}". Only a regular file is
// read (a folder fails as the read itself does), so a FIFO, a device or a socket can neither
// block the start nor feed it without end.
Result<std::string> read_text_file(const std::string& path) {
  // A socket cannot even be opened; check the type first.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return config_error("not a regular file");
  // Non-blocking, so that a FIFO put in the file's place meanwhile still opens at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return config_error(os_error_text(errno));
  if (::fstat(fd, &st) != 0) {
    const int error_number = errno;
    ::close(fd);
    return config_error(os_error_text(error_number));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return config_error("not a regular file");
  }
  const auto too_large = [&] {
    ::close(fd);
    return config_error("the file is larger than 1 MiB");
  };
  if (st.st_size > static_cast<off_t>(kMaxSettingsBytes))
    return too_large();
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int error_number = errno;
      ::close(fd);
      return config_error(os_error_text(error_number));
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxSettingsBytes)  // it grew while being read
      return too_large();
  }
  ::close(fd);
  if (!is_valid_utf8(text))
    return config_error("stream did not contain valid UTF-8");
  return text;
}

// Moves the login into the credential store and rewrites the file without it. Best effort and
// silent: the first failure ends it, and the file is rewritten only once both entries are stored,
// so no failure can lose the login.
void move_login_to_store(const std::string& path, const std::string& username,
                         const std::string& password, const Config& config, SecretStore& store) {
  // The login name goes first: a failure with the password leaves only the name stored.
  auto name_entry = credential_entry(kUsernameEntry, store);
  if (!name_entry.ok())
    return;
  if (!credential_entry(kPasswordEntry, store).ok()) {
    (void)name_entry.value().set_secret(username);
    return;
  }
  const SecretStore::SecretWrite writes[] = {{kUsernameEntry, username},
                                             {kPasswordEntry, password}};
  if (!store.set_secrets(kCredentialService, writes).ok())
    return;
  std::string target = path;
  if (target.empty()) {
    auto fallback = default_config_path();
    if (!fallback.ok())
      return;
    target = fallback.value();
  }
  const std::filesystem::path parent = std::filesystem::path(target).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return;
  }
  auto text = write_config(config);
  if (!text.ok())
    return;
  // A file that the next start cannot read would lock the user out until it is mended by hand;
  // the old file, which still reads, stays instead.
  if (Status checked = check_reads_back(config, text.value()); !checked.ok()) {
    write_diagnostic_line(fmt::format("[config] {} was not rewritten: {}", target,
                                      checked.error().get_if<CoreError::Config>()->text));
    return;
  }
  (void)replace_file_contents(target, text.value());
}

}  // namespace

Result<std::string> config_path_from_appdata(const char* appdata, char separator) {
  if (appdata == nullptr || !is_valid_utf8(appdata)) {
    return config_error("Cannot determine APPDATA directory");
  }
  std::string path = appdata;
  const bool ends_with_separator =
      !path.empty() && (path.back() == separator || (separator == '\\' && path.back() == '/'));
  if (!path.empty() && !ends_with_separator)
    path += separator;
  path += "tidedesk";
  path += separator;
  path += "config.toml";
  return path;
}

Result<std::string> default_config_path() {
  return config_path_from_appdata(std::getenv("APPDATA"));
}

Result<Config> load_config(std::optional<std::string> path, SecretStore& store) {
  std::string file;
  if (path) {
    file = std::move(*path);
  } else {
    auto fallback = default_config_path();
    if (!fallback.ok())
      return std::move(fallback).error();
    file = std::move(fallback.value());
  }

  if (!file_exists(file)) {
    return config_error(
        fmt::format("Config file not found: {}. Copy config.example.toml to {}", file, file));
  }
  auto text = read_text_file(file);
  if (!text.ok()) {
    return config_error(
        fmt::format("Failed to read {}: {}", file, text.error().get_if<CoreError::Config>()->text));
  }
  auto parsed = parse_config(text.value());
  if (!parsed.ok()) {
    return config_error(fmt::format("Failed to parse {}: {}", file,
                                    parsed.error().get_if<CoreError::Config>()->text));
  }

  Config config = std::move(parsed.value());
  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
  if (username && password && !username->empty() && !password->empty()) {
    move_login_to_store(file, *username, *password, config, store);
  }
  return config;
}

Result<Config> load_config(std::optional<std::string> path) {
  return load_config(std::move(path), platform::platform_secret_store());
}

}  // namespace tidedesk

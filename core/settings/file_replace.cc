#include "core/settings/file_replace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tidedesk {
namespace {

CoreError os_failure(std::string_view what, int error_number) {
  return io_error(fmt::format("{}: {} (os error {})", what,
                              std::generic_category().message(error_number), error_number),
                  error_number == EACCES || error_number == EPERM ? IoErrorKind::PermissionDenied
                                                                  : IoErrorKind::Other);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0)
      ::close(fd_);
    if (!committed_)
      ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  int fd_;
  bool committed_ = false;
};

// Whether `name` is one of our temporary names for `file`: ".{file}.tmp-" and six characters
// of mkstemp's alphabet.
bool is_temporary_name(std::string_view name, std::string_view file) {
  const std::string prefix = fmt::format(".{}.tmp-", file);
  if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix)
    return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum)
      return false;
  }
  return true;
}

// Removes the temporary files that earlier rewrites left behind when they were killed midway
// (they never hold more than a settings text). Only regular files are removed; best effort.
void remove_leftovers(const std::string& folder, const std::string& file) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temporary_name(name, file))
      continue;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec))
      ::unlink(it->path().c_str());
  }
}

}  // namespace

Status replace_file_contents(const std::string& path, std::string_view text) {
  // Replace what a link points to, not the link itself.
  std::string target = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }

  struct stat original;
  if (::stat(target.c_str(), &original) != 0)
    return os_failure("stat", errno);
  if (!S_ISREG(original.st_mode))
    return io_error("not a regular file", IoErrorKind::InvalidInput);
  // A rename would get past a read-only file (and root passes every permission check), so the
  // file's own write bits decide, and then whether this process may open it for writing.
  if ((original.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return io_error("the file is read-only", IoErrorKind::PermissionDenied);
  }
  if (const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC); probe >= 0) {
    ::close(probe);
  } else {
    return os_failure("open for writing", errno);
  }

  const std::filesystem::path target_path(target);
  std::string folder = target_path.parent_path().string();
  if (folder.empty())
    folder = ".";
  std::string pattern = fmt::format("{}/.{}.tmp-XXXXXX", folder, target_path.filename().string());
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return os_failure("create temporary file", errno);
  TempFile temp(name.data(), fd);

  if (!write_all(temp.fd(), text))
    return os_failure("write", errno);
  if (::fchmod(temp.fd(), original.st_mode & 07777) != 0)
    return os_failure("chmod", errno);
  struct stat created;
  if (::fstat(temp.fd(), &created) != 0)
    return os_failure("stat", errno);
  if ((created.st_uid != original.st_uid || created.st_gid != original.st_gid) &&
      ::fchown(temp.fd(), original.st_uid, original.st_gid) != 0) {
    return os_failure("chown", errno);
  }
  // fchown may clear set-id bits; put the original bits back.
  if (::fchmod(temp.fd(), original.st_mode & 07777) != 0)
    return os_failure("chmod", errno);
  if (::fsync(temp.fd()) != 0)
    return os_failure("fsync", errno);
  if (!temp.close())
    return os_failure("close", errno);
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return os_failure("rename", errno);
  temp.commit();
  remove_leftovers(folder, target_path.filename().string());

  // Make the rename itself durable; the new content is in place already, so this is best effort.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tidedesk

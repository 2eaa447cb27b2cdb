/*
 * Writes whole texts to standard output and standard error under one lock per stream. On an
 * internal failure it ends the process or only the calling thread, depending on whether that
 * thread is the one marked as main.
 */
#include "core/base/output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

namespace tidedesk {
namespace {

std::mutex stdout_mu;
std::mutex stderr_mu;
// Set during static initialization and reset by mark_main_thread, so on_main_thread is meaningful
// once main has called it.
std::thread::id main_thread_id = std::this_thread::get_id();

// Writes all bytes to the descriptor; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    // A write that makes no progress is treated as an error rather than retried, so the loop
    // cannot spin.
    if (n == 0)
      return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void write_stdout(std::string_view text) {
  int err;
  {
    std::lock_guard<std::mutex> lock(stdout_mu);
    err = write_all(STDOUT_FILENO, text);
  }
  // The error is acted on after the lock is released, so exiting or throwing never happens with
  // the stdout lock held.
  if (err != 0)
    internal_failure(fmt::format("failed printing to stdout: {}", std::strerror(err)));
}

void write_stderr(std::string_view text) {
  int err;
  {
    std::lock_guard<std::mutex> lock(stderr_mu);
    err = write_all(STDERR_FILENO, text);
  }
  // Standard error itself failed: the message cannot be shown, only the exit code tells.
  if (err != 0) {
    if (on_main_thread())
      std::_Exit(101);
    throw ThreadStop{};
  }
}

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void internal_failure(std::string_view message) {
  {
    std::lock_guard<std::mutex> lock(stderr_mu);
    // The result of this write is ignored: there is nowhere left to report its failure.
    write_all(STDERR_FILENO, fmt::format("internal failure: {}\n", message));
  }
  if (on_main_thread()) {
    // _Exit skips stdio's buffers, so they are flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(101);
  }
  throw ThreadStop{};
}

}  // namespace tidedesk

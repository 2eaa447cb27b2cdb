/*
 * Serialises access to the test Secret Service entries with an exclusive flock on a file under
 * TIDEDESK_TEST_HOME, or under /tmp when that is unset. The lock is held until the destructor
 * closes the descriptor.
 */
#include "testing/secret_service_lock.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tidedesk::testing {

bool in_test_secret_service() { return std::getenv("TIDEDESK_TEST_HOME") != nullptr; }

SecretServiceEntriesLock::SecretServiceEntriesLock() {
  const char* home = std::getenv("TIDEDESK_TEST_HOME");
  const std::string path = std::string(home ? home : "/tmp") + "/.tidedesk-entries.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0)
    std::abort();
  // Only a wait interrupted by a signal is retried. Any other error aborts.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR)
      std::abort();
  }
}

SecretServiceEntriesLock::~SecretServiceEntriesLock() { ::close(fd_); }

}  // namespace tidedesk::testing

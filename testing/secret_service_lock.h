#pragma once

#include <string>

namespace tidedesk::testing {

// Tests that read or write the program's own credential entries (service "tidedesk") in the
// shared test Secret Service hold this lock, so that test processes running in parallel never
// see each other's values. It is a file lock under the throwaway HOME of
// scripts/with-secret-service; holding it blocks until other holders let go.
class SecretServiceEntriesLock {
 public:
  SecretServiceEntriesLock();
  ~SecretServiceEntriesLock();
  SecretServiceEntriesLock(const SecretServiceEntriesLock&) = delete;
  SecretServiceEntriesLock& operator=(const SecretServiceEntriesLock&) = delete;

 private:
  int fd_ = -1;
};

// True inside the private D-Bus session of scripts/with-secret-service; tests that need the real
// Secret Service skip themselves otherwise, so they never touch a user's own keyring.
bool in_test_secret_service();

}  // namespace tidedesk::testing

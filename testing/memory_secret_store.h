#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/credential_store.h"

namespace tidedesk::testing {

// A credential store in memory, for tests of the code that writes and reads the login. It
// records every write and can be told to fail.
class MemorySecretStore final : public SecretStore {
 public:
  StoreStatus check_entry(std::string_view service, std::string_view user) override;
  StoreStatus set_secret(std::string_view service, std::string_view user,
                         std::string_view secret) override;
  StoreResult<std::string> get_secret(std::string_view service, std::string_view user) override;

  // The stored secret of (service, user), if any.
  std::optional<std::string> stored(std::string_view service, std::string_view user) const;

  // The user names of the successful writes, in order.
  const std::vector<std::string>& writes() const { return writes_; }

  // Makes the write with this index (0 = the first, counting failed ones) fail with a platform
  // failure, and every write after it succeed again.
  void fail_write_at(std::size_t index) { fail_write_at_ = index; }
  // Makes check_entry fail for every user.
  void fail_entries(bool fail) { fail_entries_ = fail; }
  // Refuses secrets longer than this many bytes, as a platform with a size limit does.
  void limit_secret_size(std::size_t bytes) { secret_limit_ = bytes; }

 private:
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::vector<std::string> writes_;
  std::size_t write_attempts_ = 0;
  std::optional<std::size_t> fail_write_at_;
  std::optional<std::size_t> secret_limit_;
  bool fail_entries_ = false;
};

}  // namespace tidedesk::testing

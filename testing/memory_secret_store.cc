/*
 * Keeps secrets in a map keyed by (service, user). set_secret counts every attempt before it
 * decides whether to fail, and get_secret and stored read the same map, so a test can check
 * exactly what the successful writes left behind.
 */
#include "testing/memory_secret_store.h"

namespace tidedesk::testing {

StoreStatus MemorySecretStore::check_entry(std::string_view, std::string_view user) {
  if (fail_entries_)
    return invalid_attribute_error("user", "refused by the test store");
  if (user.empty())
    return invalid_attribute_error("user", "empty");
  return {};
}

StoreStatus MemorySecretStore::set_secret(std::string_view service, std::string_view user,
                                          std::string_view secret) {
  // The counter moves on for refused writes too, so the index given to fail_write_at counts failed
  // attempts. Only the attempt that matches the index fails.
  const std::size_t attempt = write_attempts_++;
  if (fail_write_at_ && *fail_write_at_ == attempt)
    return platform_failure_error("injected");
  // A secret exactly as long as the limit still passes. A refused secret is neither stored nor
  // recorded in writes_.
  if (secret_limit_ && secret.size() > *secret_limit_) {
    return too_long_error("secret", *secret_limit_);
  }
  entries_[{std::string(service), std::string(user)}] = std::string(secret);
  writes_.emplace_back(user);
  return {};
}

StoreResult<std::string> MemorySecretStore::get_secret(std::string_view service,
                                                       std::string_view user) {
  auto found = stored(service, user);
  if (!found)
    return no_entry_error();
  return *found;
}

std::optional<std::string> MemorySecretStore::stored(std::string_view service,
                                                     std::string_view user) const {
  auto it = entries_.find({std::string(service), std::string(user)});
  if (it == entries_.end())
    return std::nullopt;
  return it->second;
}

}  // namespace tidedesk::testing

/*
 * Builds the store's error values with their fixed message texts. It also gives SecretStore's
 * default batch forms, which run the single-entry virtual calls one by one for any store that does
 * not override them.
 */
#include "core/platform/credential_store.h"

#include <fmt/format.h>

namespace tidedesk {

StoreError no_entry_error() {
  return {StoreError::Kind::NoEntry, "No matching entry found in secure storage"};
}

StoreError no_storage_access_error(std::string_view detail) {
  return {StoreError::Kind::NoStorageAccess,
          fmt::format("Couldn't access platform secure storage: {}", detail)};
}

StoreError platform_failure_error(std::string_view detail) {
  return {StoreError::Kind::PlatformFailure,
          fmt::format("Platform secure storage failure: {}", detail)};
}

StoreError bad_encoding_error() {
  return {StoreError::Kind::BadEncoding, "Data is not UTF-8 encoded"};
}

StoreError too_long_error(std::string_view attribute, std::size_t limit) {
  return {
      StoreError::Kind::TooLong,
      fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}

StoreError invalid_attribute_error(std::string_view attribute, std::string_view reason) {
  return {StoreError::Kind::Invalid, fmt::format("Attribute {} is invalid: {}", attribute, reason)};
}

StoreError ambiguous_error(std::size_t count, std::string_view detail) {
  return {StoreError::Kind::Ambiguous,
          fmt::format("Entry is matched by {} credentials: {}", count, detail)};
}

// Writes in the given order and returns the first failure at once, so later entries are not tried
// while earlier ones stay written; an empty span gives success.
StoreStatus SecretStore::set_secrets(std::string_view service,
                                     std::span<const SecretWrite> writes) {
  for (const SecretWrite& write : writes) {
    if (StoreStatus written = set_secret(service, write.user, write.secret); !written.ok())
      return written;
  }
  return {};
}

// Every user gets a result, failures included, at the same index as in `users`, so callers pair
// results with users by position.
std::vector<StoreResult<std::string>> SecretStore::get_secrets(
    std::string_view service, std::span<const std::string_view> users) {
  std::vector<StoreResult<std::string>> out;
  out.reserve(users.size());
  for (std::string_view user : users)
    out.push_back(get_secret(service, user));
  return out;
}

}  // namespace tidedesk

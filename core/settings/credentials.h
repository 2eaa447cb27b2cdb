#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/platform/credential_store.h"

namespace tidedesk {

// The broker login lives in the platform's credential store as two entries of the service
// "tidedesk": user "username" holds the DXtrade login name, user "password" the password.
inline constexpr std::string_view kCredentialService = "tidedesk";
inline constexpr std::string_view kUsernameEntry = "username";
inline constexpr std::string_view kPasswordEntry = "password";

// A handle on one entry of the service "tidedesk". It does not own the store, which must outlive
// it; making it touches no stored data.
class CredentialEntry {
 public:
  CredentialEntry(SecretStore& store, std::string user) : store_(&store), user_(std::move(user)) {}

  const std::string& user() const { return user_; }
  StoreStatus set_secret(std::string_view secret) const;
  StoreResult<std::string> get_secret() const;

 private:
  SecretStore* store_;
  std::string user_;
};

// The entry for `user` ("username" or "password") in the platform's credential store.
StoreResult<CredentialEntry> credential_entry(std::string_view user);

// The same in the given store.
StoreResult<CredentialEntry> credential_entry(std::string_view user, SecretStore& store);

}  // namespace tidedesk

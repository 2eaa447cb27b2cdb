/*
 * Gives handles on entries of the "tidedesk" service in a SecretStore. credential_entry asks the
 * store to check the entry first and passes any error on; the handle's get_secret and set_secret
 * forward to the store with the service and user.
 */
#include "core/settings/credentials.h"

#include "core/platform/secret_store.h"

namespace tidedesk {

StoreStatus CredentialEntry::set_secret(std::string_view secret) const {
  return store_->set_secret(kCredentialService, user_, secret);
}

StoreResult<std::string> CredentialEntry::get_secret() const {
  return store_->get_secret(kCredentialService, user_);
}

// A failed check_entry returns its error, so no handle exists for an entry the store refused.
StoreResult<CredentialEntry> credential_entry(std::string_view user, SecretStore& store) {
  StoreStatus checked = store.check_entry(kCredentialService, user);
  if (!checked.ok())
    return checked.error();
  return CredentialEntry(store, std::string(user));
}

StoreResult<CredentialEntry> credential_entry(std::string_view user) {
  return credential_entry(user, platform::platform_secret_store());
}

}  // namespace tidedesk

#pragma once

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace tidedesk {

// A failure of the credential store. text() is the message that callers embed in their own
// ("Failed to load username from keyring: {}"); it never holds a secret.
struct StoreError {
  enum class Kind {
    NoEntry,          // nothing stored for this service and user
    NoStorageAccess,  // the store cannot be reached at all (no D-Bus session, no daemon)
    PlatformFailure,  // any other failure of the store, a locked or missing collection included
    BadEncoding,      // the stored secret is not UTF-8
    TooLong,          // an attribute or the secret exceeds the store's limit
    Invalid,          // an attribute the store refuses
    Ambiguous,        // more than one stored credential matches
  };
  Kind kind = Kind::PlatformFailure;
  std::string text;

  bool operator==(const StoreError&) const = default;
};

// The store's error texts, built in one place.
StoreError no_entry_error();                                  // "No matching entry found in ..."
StoreError no_storage_access_error(std::string_view detail);  // "Couldn't access platform ..."
StoreError platform_failure_error(
    std::string_view detail);     // "Platform secure storage failure: {}"
StoreError bad_encoding_error();  // "Data is not UTF-8 encoded"
StoreError too_long_error(std::string_view attribute, std::size_t limit);
StoreError invalid_attribute_error(std::string_view attribute, std::string_view reason);
StoreError ambiguous_error(std::size_t count, std::string_view detail);

// A value of T or a StoreError. Reading the wrong side is a bug and aborts.
template <class T>
using StoreResult = Result<T, StoreError>;
using StoreStatus = StoreResult<void>;

// A credential store that keeps one secret text per (service, user) pair. Implemented by the
// platform store (core/platform/secret_store.h) and by an in-memory store for tests. Used from
// one thread at a time.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Whether the store accepts an entry with these attributes. Touches no stored data.
  virtual StoreStatus check_entry(std::string_view service, std::string_view user) = 0;
  // Creates the entry or replaces its secret.
  virtual StoreStatus set_secret(std::string_view service, std::string_view user,
                                 std::string_view secret) = 0;
  // What set_secret does for each entry, in order, stopping at the first failure, which it
  // returns; a store may share one look-up of where the entries go among them.
  struct SecretWrite {
    std::string_view user;
    std::string_view secret;
  };
  virtual StoreStatus set_secrets(std::string_view service, std::span<const SecretWrite> writes);
  // The stored secret, or NoEntry when nothing is stored.
  virtual StoreResult<std::string> get_secret(std::string_view service, std::string_view user) = 0;
  // For each user, in order, what get_secret gives; a store may read them all in one look-up.
  virtual std::vector<StoreResult<std::string>> get_secrets(
      std::string_view service, std::span<const std::string_view> users);
};

}  // namespace tidedesk

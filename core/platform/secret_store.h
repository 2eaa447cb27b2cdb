#pragma once

#include <chrono>

#include "core/platform/credential_store.h"

namespace tidedesk::platform {

// The operating system's credential store, made on first use and kept for the whole process.
//
// On Linux this is the Secret Service (gnome-keyring, KWallet...) reached over the D-Bus session
// bus through libsecret, with synchronous calls. Each entry is an item with the attributes
// `service` and `username` in the default collection, labelled "{service} {user}", so that
// `secret-tool lookup service tidedesk username password` finds it. Failures:
//   - no D-Bus session or no Secret Service on it: "Couldn't access platform secure storage: {}";
//   - a missing or locked default collection, a locked item, any other error:
//     "Platform secure storage failure: {}" (a locked collection is never taken for "not stored",
//     and nothing here ever asks the user to unlock it);
//   - no matching item: "No matching entry found in secure storage".
// The `{}` holds libsecret's message. Reads look items up by path and fetch all their secrets in
// one call; writes find and check the default collection once per call of set_secrets. Every
// operation (one call, whatever the number of entries) ends within a time limit (25 s): a bus or
// Secret Service that does not answer in time gives "Couldn't access platform secure storage:
// the Secret Service did not answer within 25 s". Secrets are never logged.
//
// On Windows it is the Credential Manager: generic credentials with enterprise persistence,
// target "{user}.{service}", the secret stored as UTF-16 (at most 2560 bytes).
//
// Use from one thread at a time.
SecretStore& platform_secret_store();

// Sets the time limit of each later operation of the Linux store (tests shorten it).
void set_secret_store_time_limit(std::chrono::milliseconds limit);

}  // namespace tidedesk::platform

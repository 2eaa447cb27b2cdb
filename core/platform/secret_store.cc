#include "core/platform/secret_store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
// The look-ups by item path are marked unstable; they have kept their form since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "core/base/utf8.h"

namespace tidedesk::platform {
namespace {

// Items carry the attributes `service` and `username`. The schema name is not matched, so items
// written by other tools with the same two attributes are found too.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "tidedesk.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// Errors that mean no Secret Service could be reached at all.
bool is_unreachable(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return true;
      default:
        return false;
    }
  }
  return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED;
}

StoreError from_gerror(const GError* error) {
  return is_unreachable(error) ? no_storage_access_error(error->message)
                               : platform_failure_error(error->message);
}

std::unique_ptr<GHashTable, HashUnref> attributes(const std::string& service,
                                                  const std::string& user) {
  std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  return table;
}

std::atomic<std::chrono::milliseconds::rep> time_limit_ms{25000};

// Bounds one store operation: its D-Bus calls share a cancellable that a watchdog cancels when
// the time is up. Without it a bus that accepts the connection and never answers would block
// the start for ever (GDBus puts no time limit on its connection handshake).
class Deadline {
 public:
  Deadline() : limit_(time_limit_ms.load()), cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, limit_, [this] { return done_; }))
        g_cancellable_cancel(cancellable_);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    watchdog_.join();
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }

  // The failure of a call: "did not answer in time" once the watchdog fired, else the call's own.
  StoreError error_from(const GError* error) const {
    if (g_cancellable_is_cancelled(cancellable_)) {
      return no_storage_access_error(fmt::format("the Secret Service did not answer within {:g} s",
                                                 std::chrono::duration<double>(limit_).count()));
    }
    return from_gerror(error);
  }

 private:
  const std::chrono::milliseconds limit_;
  GCancellable* const cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // Guarded by mu_.
  std::thread watchdog_;
};

struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};

// What one user's look-up gives: the secret of the first unlocked item whose secret came back,
// else why there is none. `check_collection` tells a locked or missing collection, which hides
// its items, from "not stored".
template <class CheckCollection>
StoreResult<std::string> finish_lookup(const std::optional<StoreError>& search_failed,
                                       gchar** unlocked, bool saw_locked, GHashTable* secrets,
                                       const std::optional<StoreError>& fetch_failed,
                                       CheckCollection&& check_collection) {
  if (search_failed)
    return *search_failed;
  if (unlocked != nullptr && unlocked[0] != nullptr && fetch_failed)
    return *fetch_failed;
  for (gchar** path = unlocked; path != nullptr && *path != nullptr; ++path) {
    auto* value = secrets != nullptr
                      ? static_cast<SecretValue*>(g_hash_table_lookup(secrets, *path))
                      : nullptr;
    if (value == nullptr)
      continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    if (!is_valid_utf8(secret))
      return bad_encoding_error();
    return secret;
  }
  if (saw_locked)
    return platform_failure_error("the stored entry is locked");
  if (std::optional<StoreError> failed = check_collection())
    return *failed;
  return no_entry_error();
}

class LibsecretStore final : public SecretStore {
 public:
  StoreStatus check_entry(std::string_view, std::string_view) override { return {}; }

  StoreStatus set_secret(std::string_view service, std::string_view user,
                         std::string_view secret) override {
    const SecretWrite writes[] = {{user, secret}};
    return set_secrets(service, writes);
  }

  // Finds and checks the default collection once for all the entries.
  StoreStatus set_secrets(std::string_view service, std::span<const SecretWrite> writes) override {
    const Deadline deadline;
    SecretService* svc = nullptr;
    if (auto failed = connect(svc, deadline))
      return *failed;
    std::string collection;
    if (auto failed = check_default_collection(svc, deadline, &collection))
      return *failed;

    const std::string service_text(service);
    for (const SecretWrite& write : writes) {
      const std::string user_text(write.user);
      auto attrs = attributes(service_text, user_text);
      const std::string label = fmt::format("{} {}", service, write.user);
      std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
          write.secret.data(), static_cast<gssize>(write.secret.size()), "text/plain"));
      GError* raw = nullptr;
      const gboolean stored =
          secret_service_store_sync(svc, credential_schema(), attrs.get(), collection.c_str(),
                                    label.c_str(), value.get(), deadline.cancellable(), &raw);
      ErrorPtr error(raw);
      if (!stored) {
        return error ? deadline.error_from(error.get())
                     : platform_failure_error("the secret was not stored");
      }
    }
    return {};
  }

  StoreResult<std::string> get_secret(std::string_view service, std::string_view user) override {
    const std::string_view users[] = {user};
    return std::move(get_secrets(service, users).front());
  }

  // Finds the items of every user by path alone and fetches all their secrets in one call, so
  // that no item object (with its own D-Bus round trips) is made.
  std::vector<StoreResult<std::string>> get_secrets(
      std::string_view service, std::span<const std::string_view> users) override {
    const Deadline deadline;
    SecretService* svc = nullptr;
    if (auto failed = connect(svc, deadline))
      return std::vector<StoreResult<std::string>>(users.size(), *failed);

    struct Lookup {
      std::optional<StoreError> failed;
      std::unique_ptr<gchar*, StrvFree> unlocked;
      bool saw_locked = false;
    };
    std::vector<Lookup> lookups(users.size());
    std::vector<const gchar*> wanted;
    const std::string service_text(service);
    for (std::size_t i = 0; i < users.size(); ++i) {
      const std::string user_text(users[i]);
      auto attrs = attributes(service_text, user_text);
      gchar** unlocked = nullptr;
      gchar** locked = nullptr;
      GError* raw = nullptr;
      // Unlocked and locked items apart: a locked one is reported, never unlocked by a prompt.
      secret_service_search_for_dbus_paths_sync(svc, credential_schema(), attrs.get(),
                                                deadline.cancellable(), &unlocked, &locked, &raw);
      ErrorPtr error(raw);
      std::unique_ptr<gchar*, StrvFree> locked_paths(locked);
      lookups[i].unlocked.reset(unlocked);
      if (error) {
        lookups[i].failed = deadline.error_from(error.get());
        continue;
      }
      lookups[i].saw_locked = locked != nullptr && locked[0] != nullptr;
      for (gchar** path = unlocked; path != nullptr && *path != nullptr; ++path)
        wanted.push_back(*path);
    }

    std::unique_ptr<GHashTable, HashUnref> secrets;
    std::optional<StoreError> fetch_failed;
    if (!wanted.empty()) {
      wanted.push_back(nullptr);
      GError* raw = nullptr;
      secrets.reset(secret_service_get_secrets_for_dbus_paths_sync(svc, wanted.data(),
                                                                   deadline.cancellable(), &raw));
      ErrorPtr error(raw);
      if (error)
        fetch_failed = deadline.error_from(error.get());
    }

    std::optional<std::optional<StoreError>> collection_checked;
    std::vector<StoreResult<std::string>> out;
    out.reserve(users.size());
    for (Lookup& lookup : lookups) {
      out.push_back(finish_lookup(lookup.failed, lookup.unlocked.get(), lookup.saw_locked,
                                  secrets.get(), fetch_failed, [&] {
                                    if (!collection_checked)
                                      collection_checked = check_default_collection(svc, deadline);
                                    return *collection_checked;
                                  }));
    }
    return out;
  }

 private:
  // The shared Secret Service connection with an open session. A failure is not kept: the next
  // call tries again.
  std::optional<StoreError> connect(SecretService*& out, const Deadline& deadline) {
    if (!service_) {
      GError* raw = nullptr;
      SecretService* svc =
          secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &raw);
      ErrorPtr error(raw);
      if (!svc) {
        if (error && g_cancellable_is_cancelled(deadline.cancellable()))
          return deadline.error_from(error.get());
        return no_storage_access_error(error ? error->message : "no Secret Service");
      }
      service_.reset(svc);
    }
    out = service_.get();
    return std::nullopt;
  }

  // The object path of the collection behind the alias "default", checked to be unlocked. Asks
  // by path and property alone: a collection object would cost several more round trips.
  static std::optional<StoreError> check_default_collection(SecretService* svc,
                                                            const Deadline& deadline,
                                                            std::string* path_out = nullptr) {
    GError* raw = nullptr;
    std::unique_ptr<gchar, GFree> path(secret_service_read_alias_dbus_path_sync(
        svc, SECRET_COLLECTION_DEFAULT, deadline.cancellable(), &raw));
    ErrorPtr error(raw);
    if (error)
      return deadline.error_from(error.get());
    if (!path)
      return platform_failure_error("there is no default collection");
    GDBusProxy* proxy = G_DBUS_PROXY(svc);
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.get(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, deadline.cancellable(), &raw));
    error.reset(raw);
    if (error)
      return deadline.error_from(error.get());
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    std::unique_ptr<GVariant, VariantUnref> locked(boxed);
    if (!g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN) ||
        g_variant_get_boolean(locked.get())) {
      return platform_failure_error("the default collection is locked");
    }
    if (path_out != nullptr)
      *path_out = path.get();
    return std::nullopt;
  }

  ObjectPtr<SecretService> service_;
};

}  // namespace

void set_secret_store_time_limit(std::chrono::milliseconds limit) {
  time_limit_ms.store(limit.count());
}

SecretStore& platform_secret_store() {
  static LibsecretStore* store = new LibsecretStore();  // lives until the process ends
  return *store;
}

}  // namespace tidedesk::platform

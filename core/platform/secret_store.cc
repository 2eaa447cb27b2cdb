#include "core/platform/secret_store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "core/debug.h"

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
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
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

class LibsecretStore final : public SecretStore {
 public:
  StoreStatus check_entry(std::string_view, std::string_view) override { return {}; }

  StoreStatus set_secret(std::string_view service, std::string_view user,
                         std::string_view secret) override {
    const Deadline deadline;
    SecretService* svc = nullptr;
    if (auto failed = connect(svc, deadline))
      return *failed;
    if (auto failed = check_default_collection(svc, deadline))
      return *failed;

    const std::string service_text(service), user_text(user);
    auto attrs = attributes(service_text, user_text);
    const std::string label = fmt::format("{} {}", service, user);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    const gboolean stored =
        secret_service_store_sync(svc, credential_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.get(), deadline.cancellable(), &raw);
    ErrorPtr error(raw);
    if (!stored) {
      return error ? deadline.error_from(error.get())
                   : platform_failure_error("the secret was not stored");
    }
    return {};
  }

  StoreResult<std::string> get_secret(std::string_view service, std::string_view user) override {
    const Deadline deadline;
    SecretService* svc = nullptr;
    if (auto failed = connect(svc, deadline))
      return *failed;

    const std::string service_text(service), user_text(user);
    auto attrs = attributes(service_text, user_text);
    GError* raw = nullptr;
    // No SECRET_SEARCH_UNLOCK: a locked item is reported, never unlocked through a prompt.
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        svc, credential_schema(), attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        deadline.cancellable(), &raw));
    ErrorPtr error(raw);
    if (error)
      return deadline.error_from(error.get());

    bool saw_locked = false;
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        saw_locked = true;
        continue;
      }
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
      if (!value)
        continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      std::string secret(bytes, length);
      if (!is_valid_utf8(secret))
        return bad_encoding_error();
      return secret;
    }
    if (saw_locked)
      return platform_failure_error("the stored entry is locked");
    // A locked or missing collection hides its items; that is not the same as "not stored".
    if (auto failed = check_default_collection(svc, deadline))
      return *failed;
    return no_entry_error();
  }

 private:
  // The shared Secret Service connection with an open session. A failure is not kept: the next
  // call tries again.
  std::optional<StoreError> connect(SecretService*& out, const Deadline& deadline) {
    if (!service_) {
      GError* raw = nullptr;
      SecretService* svc =
          secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                                  SECRET_SERVICE_LOAD_COLLECTIONS),
                                  deadline.cancellable(), &raw);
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

  static std::optional<StoreError> check_default_collection(SecretService* svc,
                                                            const Deadline& deadline) {
    GError* raw = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &raw));
    ErrorPtr error(raw);
    if (error)
      return deadline.error_from(error.get());
    if (!collection)
      return platform_failure_error("there is no default collection");
    if (secret_collection_get_locked(collection.get())) {
      return platform_failure_error("the default collection is locked");
    }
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

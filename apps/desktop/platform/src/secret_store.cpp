#include "wisko_desktop/platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <thread>

#include "wisko_desktop/config/config.hpp"
#include "wisko_desktop/platform/text.hpp"

namespace wisko_desktop::platform {

namespace {

constexpr const char* kNoCollection = "there is no keychain collection to store in";

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};  // the attribute list ends at the first unnamed entry
    s.name = config::kAppIdentifier.data();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kSecretSchemaAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;

// Set by a call of this thread that found the service it had connected to gone from the bus.
thread_local bool service_gone = false;

// libsecret keeps one connection to the service for the process, tied to the daemon that
// answered first; once that daemon has gone (a crash, a restart) every call through it fails,
// even with a new daemon on the bus.
bool gone(const GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return true;
  }
  return error->message && std::string_view(error->message).find("not provided by any .service") !=
                               std::string_view::npos;
}

// Runs `call` and, when it found the service gone, once more on a fresh connection.
template <class F>
auto with_fresh_service(F&& call) {
  service_gone = false;
  auto result = call();
  if (!result && service_gone) {
    service_gone = false;
    secret_service_disconnect();
    result = call();
  }
  return result;
}

// Cancels the call it guards when the time-out passes first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), timeout_(timeout) {
    watcher_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, timeout_, [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

  // The text for a failed call: the time-out when it fired, else the service's own message.
  std::string cause(const GError* error) const {
    if (error && gone(error)) service_gone = true;
    if (g_cancellable_is_cancelled(cancellable_)) {
      return "no answer within " + std::to_string(timeout_.count()) + " ms";
    }
    return error && error->message ? error->message : "unknown error";
  }

 private:
  GCancellable* cancellable_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(SecretServiceOptions options) : options_(options) {}

  wisko_base::Result<std::optional<SecretToken>> load(Unlock unlock) override {
    return with_fresh_service([&] { return load_once(unlock); });
  }
  wisko_base::Status store(const SecretToken& token, Unlock unlock) override {
    return with_fresh_service([&] { return store_once(token, unlock); });
  }
  wisko_base::Status remove() override {
    return with_fresh_service([&] { return remove_once(); });
  }

 private:
  wisko_base::Result<std::optional<SecretToken>> load_once(Unlock unlock) {
    constexpr const char* kWhat = "reading the keychain";
    Deadline deadline(options_.timeout);
    auto service_ref = connect(SECRET_SERVICE_OPEN_SESSION, deadline);
    if (!service_ref)
      return wisko_base::fail(std::string(kWhat) + ": " + service_ref.error().message());
    SecretService* service = service_ref->get();
    GError* raw = nullptr;
    ErrorPtr error;

    GHashTable* attributes = attribute_table();
    // Searching with every item (locked ones included) tells a locked item from a missing one.
    // Asked to, the service prompts to unlock it; an item still locked after that is "unknown".
    // Without the unlock flag the search only reads, and loads the secrets of open items alone.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
    if (unlock == Unlock::ask) flags |= SECRET_SEARCH_UNLOCK;
    std::unique_ptr<GHashTable, GFree<GHashTable, g_hash_table_unref>> attributes_ref(attributes);
    GList* items = secret_service_search_sync(
        service, schema(), attributes, static_cast<SecretSearchFlags>(flags), deadline.get(), &raw);
    error.reset(raw);
    if (error) return wisko_base::fail(std::string(kWhat) + ": " + deadline.cause(error.get()));
    std::unique_ptr<GList, GFree<GList, free_items>> items_ref(items);

    if (!items) {
      // A collection whose daemon started locked hides its items from a search by attributes:
      // no item found there is not "no token". Asked to, unlock it once and search again.
      auto open = default_collection_open(deadline, false);
      if (!open && open.error().message() != kNoCollection) {
        return wisko_base::fail(std::string(kWhat) + ": " + open.error().message());
      }
      if (open && !*open) {
        if (unlock == Unlock::never) return wisko_base::fail(kKeychainLocked);
        auto opened = default_collection_open(deadline, true);
        if (!opened) return wisko_base::fail(std::string(kWhat) + ": " + opened.error().message());
        if (!*opened) return wisko_base::fail(kKeychainLocked);
        items =
            secret_service_search_sync(service, schema(), attributes,
                                       static_cast<SecretSearchFlags>(flags), deadline.get(), &raw);
        error.reset(raw);
        if (error) {
          return wisko_base::fail(std::string(kWhat) + ": " + deadline.cause(error.get()));
        }
        items_ref.reset(items);
      }
      if (!items) return std::optional<SecretToken>();
    }
    for (GList* l = items; l; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return wisko_base::fail(kKeychainLocked);
    }
    SecretItem* item = SECRET_ITEM(items->data);
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
      // Loaded with the search; a missing value means the service withheld it.
      return wisko_base::fail(std::string(kWhat) + ": the item's secret could not be loaded");
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    if (!is_valid_utf8(text)) {
      return wisko_base::fail(std::string(kWhat) + ": the stored token is not text");
    }
    return std::optional<SecretToken>(SecretToken(std::move(text)));
  }

  wisko_base::Status store_once(const SecretToken& token, Unlock unlock) {
    Deadline deadline(options_.timeout);
    GError* raw = nullptr;
    if (unlock == Unlock::never) {
      // libsecret would ask to unlock a locked collection before it stores; so look first.
      auto open = default_collection_open(deadline, false);
      if (!open) {
        return wisko_base::fail("storing the token in the keychain: " + open.error().message());
      }
      if (!*open) {
        return wisko_base::fail(std::string("storing the token in the keychain: ") +
                                kKeychainLocked);
      }
    }
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Wisko sign-in",
                                             token.reveal().c_str(), deadline.get(), &raw,
                                             kSecretSchemaAttribute, kSecretSchemaValue, nullptr);
    ErrorPtr error(raw);
    if (!ok) {
      return wisko_base::fail("storing the token in the keychain: " + deadline.cause(error.get()));
    }
    return {};
  }

  wisko_base::Status remove_once() {
    Deadline deadline(options_.timeout);
    GError* raw = nullptr;
    // Clearing passes over a locked item and reports success; a locked one is a failure here, so
    // that nobody is told the token is gone while it is still stored.
    if (auto open = no_locked_item(deadline); !open) {
      return wisko_base::fail("deleting the token from the keychain: " + open.error().message());
    }
    // FALSE without an error: there was nothing to delete.
    secret_password_clear_sync(schema(), deadline.get(), &raw, kSecretSchemaAttribute,
                               kSecretSchemaValue, nullptr);
    ErrorPtr error(raw);
    if (error) {
      return wisko_base::fail("deleting the token from the keychain: " +
                              deadline.cause(error.get()));
    }
    return {};
  }

  // Whether the collection a store goes to is unlocked (storing there then needs no prompt):
  // true when it was open already, false when it is locked; with `unlock`, a locked one is
  // unlocked first, through the service's prompt, and true when that opened it. Fails with
  // kNoCollection when there is none; without `unlock` it only reads the service's properties.
  static wisko_base::Result<bool> default_collection_open(const Deadline& deadline, bool unlock) {
    auto service_ref = WISKO_TRY(connect(SECRET_SERVICE_NONE, deadline));
    SecretService* service = service_ref.get();
    GError* raw = nullptr;
    ErrorPtr error;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &raw);
    error.reset(raw);
    if (error) return wisko_base::fail(deadline.cause(error.get()));
    // Making the collection would ask the person for a password.
    if (!collection) return wisko_base::fail(kNoCollection);
    std::unique_ptr<SecretCollection, GFree<SecretCollection, free_collection>> collection_ref(
        collection);
    if (!secret_collection_get_locked(collection)) return true;
    if (!unlock) return false;
    GList* objects = g_list_append(nullptr, collection);
    GList* unlocked = nullptr;
    secret_service_unlock_sync(service, objects, deadline.get(), &unlocked, &raw);
    g_list_free(objects);
    error.reset(raw);
    const bool opened = unlocked != nullptr;
    free_items(unlocked);
    if (error) return wisko_base::fail(deadline.cause(error.get()));
    return opened;
  }
  static void free_collection(SecretCollection* c) { g_object_unref(c); }
  // Success when no item of the application's is locked (none stored included). Only searches.
  static wisko_base::Status no_locked_item(const Deadline& deadline) {
    auto service_ref = WISKO_TRY(connect(SECRET_SERVICE_NONE, deadline));
    SecretService* service = service_ref.get();
    GError* raw = nullptr;
    ErrorPtr error;
    GHashTable* attributes = attribute_table();
    GList* items = secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL,
                                              deadline.get(), &raw);
    g_hash_table_unref(attributes);
    error.reset(raw);
    if (error) return wisko_base::fail(deadline.cause(error.get()));
    std::unique_ptr<GList, GFree<GList, free_items>> items_ref(items);
    for (GList* l = items; l; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return wisko_base::fail(kKeychainLocked);
    }
    // A locked collection may hide the item from the search.
    if (!items) {
      auto open = default_collection_open(deadline, false);
      if (!open && open.error().message() != kNoCollection) return wisko_base::fail(open.error());
      if (open && !*open) return wisko_base::fail(kKeychainLocked);
    }
    return {};
  }
  static void free_service(SecretService* s) { g_object_unref(s); }
  using ServicePtr = std::unique_ptr<SecretService, GFree<SecretService, free_service>>;
  // The service, or why it did not answer.
  static wisko_base::Result<ServicePtr> connect(SecretServiceFlags flags,
                                                const Deadline& deadline) {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(flags, deadline.get(), &raw);
    ErrorPtr error(raw);
    if (!service) return wisko_base::fail(deadline.cause(error.get()));
    return ServicePtr(service);
  }
  static void free_items(GList* l) { g_list_free_full(l, g_object_unref); }
  static GHashTable* attribute_table() {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>(kSecretSchemaAttribute),
                        const_cast<char*>(kSecretSchemaValue));
    return table;
  }

  SecretServiceOptions options_;
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store(SecretServiceOptions options) {
  return std::make_unique<SecretServiceStore>(options);
}

wisko_base::Result<std::optional<SecretToken>> FakeSecretStore::load(Unlock unlock) {
  std::lock_guard lock(mutex_);
  ++loads_;
  if (unlock == Unlock::ask) ++asking_;
  if (fail_load_) return wisko_base::fail(*fail_load_);
  return token_;
}

wisko_base::Status FakeSecretStore::store(const SecretToken& token, Unlock unlock) {
  std::lock_guard lock(mutex_);
  ++stores_;
  if (unlock == Unlock::ask) ++asking_;
  if (fail_store_) return wisko_base::fail(*fail_store_);
  token_ = token;
  return {};
}

wisko_base::Status FakeSecretStore::remove() {
  std::lock_guard lock(mutex_);
  ++removes_;
  if (fail_remove_) return wisko_base::fail(*fail_remove_);
  token_.reset();
  return {};
}

std::optional<SecretToken> FakeSecretStore::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}
void FakeSecretStore::set_token(std::optional<SecretToken> token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}
void FakeSecretStore::fail_load(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_load_ = std::move(text);
}
void FakeSecretStore::fail_store(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_store_ = std::move(text);
}
void FakeSecretStore::fail_remove(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_remove_ = std::move(text);
}
int FakeSecretStore::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}
int FakeSecretStore::stores() const {
  std::lock_guard lock(mutex_);
  return stores_;
}
int FakeSecretStore::removes() const {
  std::lock_guard lock(mutex_);
  return removes_;
}
int FakeSecretStore::asking_calls() const {
  std::lock_guard lock(mutex_);
  return asking_;
}

}  // namespace wisko_desktop::platform

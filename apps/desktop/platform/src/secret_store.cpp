#include "wisko_desktop/platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <thread>

#include "wisko_desktop/platform/text.hpp"

namespace wisko_desktop::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};  // the attribute list ends at the first unnamed entry
    s.name = kAppIdentifier.data();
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

  wisko_base::Result<std::optional<SecretToken>> load() override {
    constexpr const char* kWhat = "reading the keychain";
    Deadline deadline(options_.timeout);
    GError* raw = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &raw);
    ErrorPtr error(raw);
    if (!service) return wisko_base::fail(std::string(kWhat) + ": " + deadline.cause(error.get()));
    std::unique_ptr<SecretService, GFree<SecretService, free_service>> service_ref(service);

    GHashTable* attributes = attribute_table();
    // Searching with every item (locked ones included) tells a locked item from a missing one;
    // the service may prompt to unlock it, and an item still locked after that is "unknown".
    GList* items = secret_service_search_sync(
        service, schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        deadline.get(), &raw);
    g_hash_table_unref(attributes);
    error.reset(raw);
    if (error) return wisko_base::fail(std::string(kWhat) + ": " + deadline.cause(error.get()));
    std::unique_ptr<GList, GFree<GList, free_items>> items_ref(items);

    if (!items) return std::optional<SecretToken>();
    for (GList* l = items; l; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data)))
        return wisko_base::fail("the keychain is locked");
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

  wisko_base::Status store(const SecretToken& token) override {
    Deadline deadline(options_.timeout);
    GError* raw = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Wisko sign-in",
                                             token.reveal().c_str(), deadline.get(), &raw,
                                             kSecretSchemaAttribute, kSecretSchemaValue, nullptr);
    ErrorPtr error(raw);
    if (!ok) {
      return wisko_base::fail("storing the token in the keychain: " + deadline.cause(error.get()));
    }
    return {};
  }

  wisko_base::Status remove() override {
    Deadline deadline(options_.timeout);
    GError* raw = nullptr;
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

 private:
  static void free_service(SecretService* s) { g_object_unref(s); }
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

wisko_base::Result<std::optional<SecretToken>> FakeSecretStore::load() {
  std::lock_guard lock(mutex_);
  ++loads_;
  if (fail_load_) return wisko_base::fail(*fail_load_);
  return token_;
}

wisko_base::Status FakeSecretStore::store(const SecretToken& token) {
  std::lock_guard lock(mutex_);
  ++stores_;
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

}  // namespace wisko_desktop::platform

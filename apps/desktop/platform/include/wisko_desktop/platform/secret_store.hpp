#pragma once
// The sign-in token in the system keychain: one item of the Secret Service (through libsecret),
// schema "com.talverdine.wisko" with the one attribute "account" = "sign-in". There is no file
// fallback: a token that cannot be stored lives only in memory.
//
// Reading has three outcomes, and the third matters: a value with the token, a value without one
// (no item is stored), or an error (the keychain could not be read: locked, no service on the bus,
// no answer in time). After an error nothing is known about the item, so the caller must not
// delete it on the strength of that read. A locked collection can hide its items from a search
// (a daemon that started with it locked), so finding none there reads as locked, not as none.
//
// The token never appears in an error text. Calls block (D-Bus round trips, up to the time-out);
// any thread, one call at a time per store.
//
// Reading and storing either may ask the person to unlock the keychain (the service's prompt) or
// must not: a call that must not, meeting a locked keychain, fails at once without a word to the
// service that could raise one. Only what the person asked for, and the program's start, ask.
//
// Failure texts: "reading the keychain: {cause}", "the keychain is locked",
// "storing the token in the keychain: {cause}", "deleting the token from the keychain: {cause}";
// a call that gets no answer in time has the cause "no answer within {n} ms".

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wisko_base/error.hpp"
#include "wisko_core/directory/secret.hpp"

namespace wisko_desktop::platform {

using wisko_core::directory::SecretToken;

// Whether a call may ask the person to unlock a locked keychain.
enum class Unlock { ask, never };

// The text of a read that found the item locked, and the cause of a store refused for that.
inline constexpr const char* kKeychainLocked = "the keychain is locked";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored token; nothing when none is stored; an error when the keychain could not be read.
  virtual wisko_base::Result<std::optional<SecretToken>> load(Unlock unlock) = 0;
  // Stores `token`, replacing the one stored before.
  virtual wisko_base::Status store(const SecretToken& token, Unlock unlock) = 0;
  // Deletes the stored token; none being stored is a success.
  virtual wisko_base::Status remove() = 0;
};

struct SecretServiceOptions {
  // How long one call may wait for the keychain: long enough for a person to answer an unlock
  // prompt, bounded for a prompt nobody answers or a service that hangs.
  std::chrono::milliseconds timeout{30'000};
};

// The store in the Secret Service of the session bus ($DBUS_SESSION_BUS_ADDRESS). Connects at the
// first call, not here.
std::unique_ptr<SecretStore> make_secret_service_store(SecretServiceOptions options = {});

// The attributes of the item, for tools that look it up from outside (`secret-tool lookup ...`).
inline constexpr const char* kSecretSchemaAttribute = "account";
inline constexpr const char* kSecretSchemaValue = "sign-in";

// Holds the token in memory; each operation can be made to fail. Thread-safe.
class FakeSecretStore final : public SecretStore {
 public:
  wisko_base::Result<std::optional<SecretToken>> load(Unlock unlock) override;
  wisko_base::Status store(const SecretToken& token, Unlock unlock) override;
  wisko_base::Status remove() override;

  std::optional<SecretToken> token() const;
  void set_token(std::optional<SecretToken> token);
  // While set, the operation fails with this text and changes nothing.
  void fail_load(std::optional<std::string> text);
  void fail_store(std::optional<std::string> text);
  void fail_remove(std::optional<std::string> text);
  int loads() const;
  int stores() const;
  int removes() const;
  // The calls that were allowed to ask for an unlock.
  int asking_calls() const;

 private:
  mutable std::mutex mutex_;
  std::optional<SecretToken> token_;
  std::optional<std::string> fail_load_, fail_store_, fail_remove_;
  int loads_ = 0, stores_ = 0, removes_ = 0, asking_ = 0;
};

}  // namespace wisko_desktop::platform

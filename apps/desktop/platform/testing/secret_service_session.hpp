#pragma once
// For tests: a Secret Service of the test's own, so that keychain code runs against the real
// thing without touching the user's keyring. It starts a private session bus (no service
// activation, so nothing else is started on it) and gnome-keyring-daemon on it with a fresh login
// keyring unlocked by a password, all under a temporary HOME, and points this process at that bus
// ($DBUS_SESSION_BUS_ADDRESS).
//
// One per test process, started before the first keychain call and kept until the process ends:
// libsecret and GDBus keep their connection to the first bus they used. `shared()` gives it.
// The daemons get SIGTERM when this process dies, however it dies.
//
// Outside checks go through the command-line tools, as a user would: `secret-tool lookup`.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wisko_base/error.hpp"

namespace wisko_desktop::platform::testing {

class SecretServiceSession {
 public:
  // The programs this needs, missing ones named; empty when all are installed. A test skips with
  // this text (GTEST_SKIP) rather than fail on a machine without them.
  static std::string missing_tools();  // dbus-monitor included

  // The session of this process, started at the first call; an error when it could not start.
  static wisko_base::Result<SecretServiceSession*> shared();

  ~SecretServiceSession();

  // `secret-tool lookup` of the application's item: the token text, nothing when none is stored.
  wisko_base::Result<std::optional<std::string>> lookup_with_secret_tool() const;
  // `secret-tool store` of the application's item.
  wisko_base::Status store_with_secret_tool(const std::string& token) const;
  // Locks the login keyring, as a screen lock or a fresh login without the password would.
  wisko_base::Status lock_keyring() const;

  // Ends the keyring daemon, as a crash would; calls then find no service.
  void stop_keyring();
  // Ends the keyring daemon and starts a fresh one over the same files: with `unlocked`, the
  // login keyring is unlocked by its password, else it starts locked (a login that did not
  // unlock it), and its items are then hidden from searches.
  wisko_base::Status restart_keyring(bool unlocked);

  const std::string& bus_address() const { return bus_address_; }

  // Counts the calls that ask the service to unlock something (Service.Unlock) or to show a
  // prompt (Prompt.Prompt), watched with dbus-monitor on the test's bus from `start` on. A headless
  // service dismisses its prompts at once, so the calls are what tell that a prompt was raised.
  class UnlockCalls {
   public:
    ~UnlockCalls();
    UnlockCalls(const UnlockCalls&) = delete;
    UnlockCalls& operator=(const UnlockCalls&) = delete;
    // The calls seen so far (-1 when the monitor stopped seeing the bus); the monitor trails the
    // bus a little, so this waits for it to pass a call of its own made now.
    int unlocks() const;
    int prompts() const;

   private:
    friend class SecretServiceSession;
    UnlockCalls() = default;
    std::string seen() const;  // the monitor's output, once it has seen the marker call
    std::filesystem::path log_;
    std::string bus_address_;
    pid_t pid_ = -1;
  };
  wisko_base::Result<std::unique_ptr<UnlockCalls>> watch_unlock_calls() const;

 private:
  SecretServiceSession() = default;
  static wisko_base::Result<std::unique_ptr<SecretServiceSession>> start();
  wisko_base::Status start_keyring(bool unlocked);

  std::filesystem::path dir_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

// In a test body or SetUp: skips the test when the tools are missing, fails it when the session
// cannot start, and otherwise sets `out` (a SecretServiceSession*) to the shared session.
#define WISKO_USE_SECRET_SERVICE(out)                                                             \
  do {                                                                                            \
    if (auto missing = ::wisko_desktop::platform::testing::SecretServiceSession::missing_tools(); \
        !missing.empty()) {                                                                       \
      GTEST_SKIP() << missing;                                                                    \
    }                                                                                             \
    auto started = ::wisko_desktop::platform::testing::SecretServiceSession::shared();            \
    ASSERT_TRUE(started) << started.error().chain();                                              \
    (out) = *started;                                                                             \
  } while (false)

// Runs `argv` with `input` on its standard input and returns its exit status and standard output;
// waits at most `timeout_ms`, then kills it (an error). The child gets SIGTERM if this process
// dies.
struct CommandResult {
  int exit_status = -1;  // the exit code, or 128 + the signal that ended it
  std::string output;
};
wisko_base::Result<CommandResult> run_command(const std::vector<std::string>& argv,
                                              const std::string& input, int timeout_ms,
                                              const std::vector<std::string>& extra_env = {});

}  // namespace wisko_desktop::platform::testing

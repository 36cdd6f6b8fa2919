/*
 * Runs a private session bus and a keyring daemon as child processes, and drives and observes them
 * through command-line tools. Startup goes in a fixed order: temporary folder, bus, bus address in
 * the environment, then keyring, with a wait for each daemon before the next step. Later calls
 * find the bus through that environment variable or through the stored address. Calls on the bus
 * are counted from a dbus-monitor log, and marker calls show how far that log has got.
 */
#include "secret_service_session.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "process/child_process.hpp"
#include "wisko_desktop/config/config.hpp"
#include "wisko_desktop/platform/data_folder.hpp"
#include "wisko_desktop/platform/secret_store.hpp"

namespace wisko_desktop::platform::testing {

namespace {

// Every unlocked start has to give the same password, since a restart opens the keyring files left
// by the first start.
constexpr const char* kKeyringPassword = "wisko-test-keyring";

using wisko_test::kDevNull;
using wisko_test::spawn_child;
using wisko_test::stop_child;

// Names and values alternate, as secret-tool expects them. Lookup and store share this list, so
// both address the same item.
std::vector<std::string> item_attributes() {
  return {"xdg:schema", std::string(config::kAppIdentifier), kSecretSchemaAttribute,
          kSecretSchemaValue};
}

}  // namespace

wisko_base::Result<CommandResult> run_command(const std::vector<std::string>& argv,
                                              const std::string& input, int timeout_ms,
                                              const std::vector<std::string>& extra_env) {
  auto run = WISKO_TRY(
      wisko_test::run_child(argv, input, std::chrono::milliseconds(timeout_ms), extra_env));
  // A timeout becomes an error, while a nonzero exit is still a successful result here; callers
  // have to check exit_status themselves.
  if (run.timed_out) {
    return wisko_base::fail(argv[0] + " gave no answer within " + std::to_string(timeout_ms) +
                            " ms");
  }
  return CommandResult{run.exit_status, std::move(run.output)};
}

namespace {

// Whether the Secret Service's bus name comes to have an owner (or to have none, as `owned`
// says) within `limit`.
bool secret_service_owned_within(bool owned, std::chrono::milliseconds limit) {
  // dbus-send prints the reply as text, so the answer is recognised by its printed boolean. A
  // query that fails matches neither form and is simply asked again.
  const std::string answer = owned ? "boolean true" : "boolean false";
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto owner =
        run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                     "string:org.freedesktop.secrets"},
                    "", 5000);
    if (owner && owner->output.find(answer) != std::string::npos) return true;
    // Checked after the query, so the bus is asked at least once even with a tiny limit. One query
    // may itself take up to 5 seconds, so the wait can run past the limit by about that much.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string SecretServiceSession::missing_tools() {
  return wisko_test::missing_tools(
      {"dbus-daemon", "dbus-send", "dbus-monitor", "gnome-keyring-daemon", "secret-tool"});
}

wisko_base::Result<SecretServiceSession*> SecretServiceSession::shared() {
  static std::unique_ptr<SecretServiceSession> session;
  // A failed start is remembered as well, so later callers get the same error at once instead of
  // going through the startup waits again.
  static std::optional<wisko_base::Error> failure;
  if (!session && !failure) {
    auto started = start();
    if (started) {
      session = std::move(*started);
    } else {
      failure = started.error();
    }
  }
  if (failure) return wisko_base::fail(*failure);
  return session.get();
}

wisko_base::Result<std::unique_ptr<SecretServiceSession>> SecretServiceSession::start() {
  if (auto missing = missing_tools(); !missing.empty()) return wisko_base::fail(missing);
  // From here on, an early return destroys the session object, and its destructor stops whatever
  // was started and removes the folder.
  std::unique_ptr<SecretServiceSession> s(new SecretServiceSession());
  s->dir_ = wisko_test::make_temp_dir("wisko-keyring");
  if (s->dir_.empty()) return wisko_base::fail("mkdtemp: " + std::string(strerror(errno)));
  for (const char* sub : {"home", "data", "config", "run"}) {
    std::filesystem::create_directories(s->dir_ / sub);
  }
  ::chmod((s->dir_ / "run").c_str(), 0700);

  auto socket = s->dir_ / "bus";
  s->bus_address_ = "unix:path=" + socket.string();
  wisko_test::write_session_bus_config(s->dir_ / "bus.conf", s->bus_address_);
  s->bus_pid_ = spawn_child({"dbus-daemon", "--config-file=" + (s->dir_ / "bus.conf").string(),
                             "--nofork", "--nopidfile"});
  // The socket has to accept connections before anything is pointed at it; the keyring daemon and
  // dbus-send both need a live bus.
  if (!wisko_test::wait_until_listening(socket, std::chrono::seconds(10))) {
    return wisko_base::fail("dbus-daemon did not start");
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", s->bus_address_.c_str(), 1);

  // This comes after setting the address because the wait inside runs dbus-send --session, which
  // looks for the bus in the environment.
  WISKO_TRY(s->start_keyring(true));

  // GDBus ends a process whose session bus goes away; this bus goes away as the test ends.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  return s;
}

wisko_base::Status SecretServiceSession::start_keyring(bool unlocked) {
  // The keyring daemon reads the login password from its standard input.
  int in[2];
  // Close-on-exec keeps the child from inheriting the write end. If it held a copy, it would never
  // see the end of its input after the parent closes its own.
  if (::pipe2(in, O_CLOEXEC) != 0) return wisko_base::fail("pipe: " + std::string(strerror(errno)));
  std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(),
                                  "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                  "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                  "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
  std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlocked) argv.push_back("--unlock");
  // The descriptors are the child's standard input, output and error, in that order.
  keyring_pid_ = spawn_child(argv, env, {in[0], kDevNull, kDevNull});
  ::close(in[0]);
  // The password goes in without a newline, and closing the pipe marks its end. A locked start
  // closes the pipe with nothing written.
  if (unlocked) {
    ssize_t ignored = ::write(in[1], kKeyringPassword, std::strlen(kKeyringPassword));
    (void)ignored;
  }
  ::close(in[1]);

  // Owning the bus name is the sign of readiness. On failure keyring_pid_ stays set, so the
  // destructor can still stop the child.
  if (!secret_service_owned_within(true, std::chrono::seconds(10))) {
    return wisko_base::fail("gnome-keyring-daemon did not come up on the test bus");
  }
  return {};
}

void SecretServiceSession::stop_keyring() {
  stop_child(keyring_pid_);
  // Forgetting the pid keeps a later stop from aiming at a process that has since been given the
  // same number.
  keyring_pid_ = -1;
  // Gone from the bus once its name has no owner.
  (void)secret_service_owned_within(false, std::chrono::seconds(10));
}

wisko_base::Status SecretServiceSession::restart_keyring(bool unlocked) {
  // The old daemon has to give up its bus name first; otherwise the wait in start_keyring could be
  // satisfied by the old owner. The folder under dir_ is kept, so the new daemon finds the same
  // keyring files.
  stop_keyring();
  return start_keyring(unlocked);
}

SecretServiceSession::~SecretServiceSession() {
  // The keyring goes before the bus it is connected to, and the folder last, once neither daemon
  // is using it. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
  stop_child(keyring_pid_);
  stop_child(bus_pid_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

wisko_base::Result<std::optional<std::string>> SecretServiceSession::lookup_with_secret_tool()
    const {
  std::vector<std::string> argv = {"secret-tool", "lookup"};
  for (auto& a : item_attributes()) argv.push_back(a);
  auto result = WISKO_TRY(run_command(argv, "", 10000));
  // secret-tool exits 1 with no output when nothing matches.
  if (result.exit_status == 1 && result.output.empty()) return std::optional<std::string>();
  if (result.exit_status != 0) {
    return wisko_base::fail("secret-tool lookup exited " + std::to_string(result.exit_status));
  }
  // Exit 0 with no output gives an empty string, which is distinct from the empty optional for no
  // match.
  return std::optional<std::string>(result.output);
}

wisko_base::Status SecretServiceSession::store_with_secret_tool(const std::string& token) const {
  std::vector<std::string> argv = {"secret-tool", "store", "--label=Wisko sign-in"};
  for (auto& a : item_attributes()) argv.push_back(a);
  // The token travels on standard input, where secret-tool reads the secret, and so stays out of
  // the argument list that other processes can see.
  auto result = WISKO_TRY(run_command(argv, token, 10000));
  if (result.exit_status != 0) {
    return wisko_base::fail("secret-tool store exited " + std::to_string(result.exit_status));
  }
  return {};
}

wisko_base::Status SecretServiceSession::lock_keyring() const {
  // With --print-reply, dbus-send waits for the answer and exits nonzero on an error reply, which
  // is what makes the exit status below meaningful. Lock takes an array of object paths; here it
  // holds only the login collection.
  auto result = WISKO_TRY(
      run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                   "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                   "array:objpath:/org/freedesktop/secrets/collection/login"},
                  "", 10000));
  if (result.exit_status != 0) {
    return wisko_base::fail("locking the keyring: dbus-send exited " +
                            std::to_string(result.exit_status));
  }
  return {};
}

namespace {

// A call nobody answers, that the monitor sees after everything sent before it.
wisko_base::Status mark_the_bus(const std::string& address, const std::string& member) {
  // Without --print-reply, dbus-send doesn't wait for an answer. The member name tells one marker
  // from another in the log.
  auto sent = WISKO_TRY(
      run_command({"dbus-send", "--bus=" + address, "--type=method_call",
                   "--dest=org.freedesktop.DBus", "/org/wisko/test", "org.wisko.Test." + member},
                  "", 5000));
  if (sent.exit_status != 0) return wisko_base::fail("dbus-send of the marker failed");
  return {};
}

// Counts occurrences that don't overlap, which equals lines when the pattern ends in a newline.
// The pattern must not be empty, or the position would never advance.
int count_lines_with(const std::string& text, std::string_view what) {
  int n = 0;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    ++n;
    at += what.size();
  }
  return n;
}

}  // namespace

wisko_base::Result<std::unique_ptr<SecretServiceSession::UnlockCalls>>
SecretServiceSession::watch_unlock_calls() const {
  std::unique_ptr<UnlockCalls> calls(new UnlockCalls());
  calls->bus_address_ = bus_address_;
  // The pid and a clock reading keep the logs of several watchers in one folder apart.
  calls->log_ =
      dir_ / ("monitor-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  int fd = ::open(calls->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return wisko_base::fail("opening the monitor's log: " + std::string(strerror(errno)));
  // The third rule lets the markers through; without it neither the wait below nor seen() could
  // ever finish.
  calls->pid_ = spawn_child(
      {"dbus-monitor", "--address", bus_address_, "type='method_call',member='Unlock'",
       "type='method_call',member='Prompt'", "type='method_call',interface='org.wisko.Test'"},
      {}, {kDevNull, fd, kDevNull});
  ::close(fd);
  if (calls->pid_ < 0) return wisko_base::fail("dbus-monitor did not start");
  // Ready once it sees a marker sent after it started.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Sent again on each round, because a marker that passes before the monitor has attached is
    // never logged.
    WISKO_TRY(mark_the_bus(bus_address_, "Ready"));
    auto text = read_file_bounded(calls->log_, 1 << 20);
    // A failed read and one that gives nothing both count as not ready yet.
    if (text && *text && (*text)->find("member=Ready") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline) {
      return wisko_base::fail("dbus-monitor saw nothing on the test bus");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return calls;
}

SecretServiceSession::UnlockCalls::~UnlockCalls() {
  // The monitor is stopped before its log is removed, so it is no longer writing to it.
  stop_child(pid_);
  std::error_code ec;
  std::filesystem::remove(log_, ec);
}

std::string SecretServiceSession::UnlockCalls::seen() const {
  // Shared by all watchers and raised on each call, so a marker already in the log can't end a
  // later wait.
  static int serial = 0;
  const std::string member = "Seen" + std::to_string(++serial);
  if (!mark_the_bus(bus_address_, member)) return {};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto text = read_file_bounded(log_, 1 << 20);
    // The newline makes the match exact: a search for Seen1 would otherwise also accept Seen12.
    // Once the marker is in the log, calls the bus handled before it are there too.
    if (text && *text && (*text)->find("member=" + member + "\n") != std::string::npos) {
      return **text;
    }
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int SecretServiceSession::UnlockCalls::unlocks() const {
  std::string text = seen();
  // A successful read holds at least the marker, so empty text can only mean failure. The count
  // covers the whole log since watching began, so a test interested in one step compares the
  // values before and after it.
  if (text.empty()) return -1;
  return count_lines_with(text, "interface=org.freedesktop.Secret.Service; member=Unlock\n");
}

int SecretServiceSession::UnlockCalls::prompts() const {
  std::string text = seen();
  if (text.empty()) return -1;
  // The monitor's rule matches any method named Prompt, so the interface is checked here to count
  // only those of the Secret Service.
  return count_lines_with(text, "interface=org.freedesktop.Secret.Prompt; member=Prompt\n");
}

}  // namespace wisko_desktop::platform::testing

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
#include "wisko_desktop/platform/secret_store.hpp"
#include "wisko_desktop/platform/text.hpp"

namespace wisko_desktop::platform::testing {

namespace {

constexpr const char* kKeyringPassword = "wisko-test-keyring";

using wisko_test::kDevNull;
using wisko_test::spawn_child;
using wisko_test::stop_child;

std::vector<std::string> item_attributes() {
  return {"xdg:schema", std::string(kAppIdentifier), kSecretSchemaAttribute, kSecretSchemaValue};
}

}  // namespace

wisko_base::Result<CommandResult> run_command(const std::vector<std::string>& argv,
                                              const std::string& input, int timeout_ms,
                                              const std::vector<std::string>& extra_env) {
  auto run = WISKO_TRY(
      wisko_test::run_child(argv, input, std::chrono::milliseconds(timeout_ms), extra_env));
  if (run.timed_out) {
    return wisko_base::fail(argv[0] + " gave no answer within " + std::to_string(timeout_ms) +
                            " ms");
  }
  return CommandResult{run.exit_status, std::move(run.output)};
}

std::string SecretServiceSession::missing_tools() {
  return wisko_test::missing_tools(
      {"dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool"});
}

wisko_base::Result<SecretServiceSession*> SecretServiceSession::shared() {
  static std::unique_ptr<SecretServiceSession> session;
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
  if (!wisko_test::wait_until_listening(socket, std::chrono::seconds(10))) {
    return wisko_base::fail("dbus-daemon did not start");
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", s->bus_address_.c_str(), 1);

  // The keyring daemon reads the login password from its standard input.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return wisko_base::fail("pipe: " + std::string(strerror(errno)));
  std::vector<std::string> env = {"HOME=" + (s->dir_ / "home").string(),
                                  "XDG_DATA_HOME=" + (s->dir_ / "data").string(),
                                  "XDG_CONFIG_HOME=" + (s->dir_ / "config").string(),
                                  "XDG_RUNTIME_DIR=" + (s->dir_ / "run").string()};
  s->keyring_pid_ =
      spawn_child({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
                  {in[0], kDevNull, kDevNull});
  ::close(in[0]);
  ssize_t ignored = ::write(in[1], kKeyringPassword, std::strlen(kKeyringPassword));
  (void)ignored;
  ::close(in[1]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto owner =
        run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                     "string:org.freedesktop.secrets"},
                    "", 5000);
    if (owner && owner->output.find("boolean true") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline) {
      return wisko_base::fail("gnome-keyring-daemon did not come up on the test bus");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // GDBus ends a process whose session bus goes away; this bus goes away as the test ends.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  return s;
}

SecretServiceSession::~SecretServiceSession() {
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
  return std::optional<std::string>(result.output);
}

wisko_base::Status SecretServiceSession::store_with_secret_tool(const std::string& token) const {
  std::vector<std::string> argv = {"secret-tool", "store", "--label=Wisko sign-in"};
  for (auto& a : item_attributes()) argv.push_back(a);
  auto result = WISKO_TRY(run_command(argv, token, 10000));
  if (result.exit_status != 0) {
    return wisko_base::fail("secret-tool store exited " + std::to_string(result.exit_status));
  }
  return {};
}

wisko_base::Status SecretServiceSession::lock_keyring() const {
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

}  // namespace wisko_desktop::platform::testing

#include "secret_service_session.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "wisko_desktop/platform/secret_store.hpp"
#include "wisko_desktop/platform/text.hpp"

extern char** environ;

namespace wisko_desktop::platform::testing {

namespace {

constexpr const char* kKeyringPassword = "wisko-test-keyring";

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Forks and execs `argv`; the child dies with this process. `in` and `out` are the child's
// standard input and output (-1 for /dev/null).
pid_t spawn(const std::vector<std::string>& argv, int in, int out,
            const std::vector<std::string>& extra_env) {
  // `extra_env` replaces inherited variables of the same name.
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra_env) replaced |= x.starts_with(std::string(name) + "=");
    if (!replaced) env_texts.emplace_back(entry);
  }
  for (const auto& e : extra_env) env_texts.push_back(e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_texts) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(126);
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(in >= 0 ? in : null, 0);
  ::dup2(out >= 0 ? out : null, 1);
  ::dup2(null, 2);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  wait_status(pid);
}

std::vector<std::string> item_attributes() {
  return {"xdg:schema", std::string(kAppIdentifier), kSecretSchemaAttribute, kSecretSchemaValue};
}

}  // namespace

wisko_base::Result<CommandResult> run_command(const std::vector<std::string>& argv,
                                              const std::string& input, int timeout_ms,
                                              const std::vector<std::string>& extra_env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return wisko_base::fail("pipe: " + std::string(strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return wisko_base::fail("pipe: " + std::string(strerror(errno)));
  }
  pid_t pid = spawn(argv, in[0], out[1], extra_env);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return wisko_base::fail("starting " + argv[0] + ": " + strerror(errno));
  }
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  CommandResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) {
    ::kill(pid, SIGKILL);
    wait_status(pid);
    return wisko_base::fail(argv[0] + " gave no answer within " + std::to_string(timeout_ms) +
                            " ms");
  }
  result.exit_status = wait_status(pid);
  return result;
}

std::string SecretServiceSession::missing_tools() {
  std::string missing;
  for (const char* tool : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool"}) {
    if (!on_path(tool)) missing += (missing.empty() ? "" : ", ") + std::string(tool);
  }
  return missing.empty() ? "" : "not installed: " + missing + " (scripts/install-deps adds them)";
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
  char pattern[] = "/tmp/wisko-keyring-XXXXXX";
  if (!::mkdtemp(pattern)) return wisko_base::fail("mkdtemp: " + std::string(strerror(errno)));
  s->dir_ = pattern;
  for (const char* sub : {"home", "data", "config", "run"}) {
    std::filesystem::create_directories(s->dir_ / sub);
  }
  ::chmod((s->dir_ / "run").c_str(), 0700);

  auto socket = s->dir_ / "bus";
  s->bus_address_ = "unix:path=" + socket.string();
  {
    std::ofstream config(s->dir_ / "bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>"
           << s->bus_address_
           << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
              "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
              "</busconfig>\n";
  }
  s->bus_pid_ = spawn({"dbus-daemon", "--config-file=" + (s->dir_ / "bus.conf").string(),
                       "--nofork", "--nopidfile"},
                      -1, -1, {});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(socket)) {
    if (std::chrono::steady_clock::now() > deadline)
      return wisko_base::fail("dbus-daemon did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", s->bus_address_.c_str(), 1);

  // The keyring daemon reads the login password from its standard input.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return wisko_base::fail("pipe: " + std::string(strerror(errno)));
  std::vector<std::string> env = {"HOME=" + (s->dir_ / "home").string(),
                                  "XDG_DATA_HOME=" + (s->dir_ / "data").string(),
                                  "XDG_CONFIG_HOME=" + (s->dir_ / "config").string(),
                                  "XDG_RUNTIME_DIR=" + (s->dir_ / "run").string()};
  s->keyring_pid_ = spawn(
      {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1, env);
  ::close(in[0]);
  ssize_t ignored = ::write(in[1], kKeyringPassword, std::strlen(kKeyringPassword));
  (void)ignored;
  ::close(in[1]);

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
  stop(keyring_pid_);
  stop(bus_pid_);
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

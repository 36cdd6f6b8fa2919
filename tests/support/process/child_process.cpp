/*
 * Starts programs with fork and exec, waits for them, and collects their output within a time
 * limit. What exec needs is built before the fork, the child then only wires its standard streams,
 * and the way it ended is turned into one number. `run_child` joins these steps: two pipes, spawn,
 * feed the input, read the output, reap. A caller of `spawn_child` has to reap the pid itself,
 * through `wait_status` or `stop_child`. The other functions prepare a test's surroundings: tools,
 * a folder, a bus configuration, a socket that accepts.
 */
#include "process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace wisko_test {

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // `<=` together with `start = end + 1` ends the loop after the last entry: for "/usr/bin:/bin"
  // (13 characters) start goes 0, 9, 14.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

ExecArgs::ExecArgs(const std::vector<std::string>& args, const std::vector<std::string>& extra_env)
    : strings_argv(args) {
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    bool replaced = false;
    // The "=" in the comparison keeps a variable whose name merely begins the same: an extra
    // "PATH=x" replaces PATH but not PATHEXT.
    for (const auto& x : extra_env) replaced |= x.starts_with(name + "=");
    if (!replaced) strings_env.emplace_back(entry);
  }
  for (const auto& e : extra_env) strings_env.push_back(e);
  // Pointers are taken only after both string vectors are complete, because growth may move the
  // strings and their characters. For the same reason the vectors must not change later, and a
  // copied object would point into its source.
  for (auto& s : strings_argv) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : strings_env) envp.push_back(s.data());
  envp.push_back(nullptr);
}

pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  ChildStdio stdio) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  ExecArgs exec(argv, extra_env);
  // Read before the fork, so the child can compare it with its parent at that moment.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec (the test process has other threads).
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, no death signal will come; the changed parent pid
  // reveals this and the child leaves.
  if (::getppid() != parent) ::_exit(126);
  int null = ::open("/dev/null", O_RDWR);
  const int wanted[3] = {stdio.in, stdio.out, stdio.err};
  for (int target = 0; target < 3; ++target) {
    // An inherited stream is left as it is. The others are duplicated onto 0, 1 or 2, and the
    // duplicate lacks close-on-exec, so it survives exec while the original pipe ends close. A
    // failed exec ends the child with 127, which the parent sees as an exit code, not as a spawn
    // error.
    if (wanted[target] == kInherit) continue;
    ::dup2(wanted[target] == kDevNull ? null : wanted[target], target);
  }
  ::execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
  ::_exit(127);
}

int wait_status(pid_t pid, int options) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, options);
    // waitpid gives 0 only with WNOHANG, when the child has not changed state yet.
    if (r == 0) return -2;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    break;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, SIGKILL (9) gives 137, which looks the same as a program that exits with code
  // 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Waits without a limit, so the program has to end on SIGTERM.
  wait_status(pid);
}

wisko_base::Result<ChildRun> run_child(const std::vector<std::string>& argv,
                                       const std::optional<std::string>& input,
                                       std::chrono::milliseconds timeout,
                                       const std::vector<std::string>& extra_env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return wisko_base::fail(errno_text("pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return wisko_base::fail(errno_text("pipe"));
  }
  pid_t pid = spawn_child(argv, extra_env, {input ? in[0] : kDevNull, out[1], kDevNull});
  // Saved because the closes below may change errno. This process must give up its copies of the
  // child's ends: while it held the output's write end, reading would never reach end of file.
  int spawn_error = errno;
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    errno = spawn_error;
    return wisko_base::fail(errno_text("starting " + (argv.empty() ? "" : argv[0])));
  }
  std::size_t written = 0;
  std::string_view text = input ? std::string_view(*input) : std::string_view();
  while (written < text.size()) {
    ssize_t n = ::write(in[1], text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  ChildRun run;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is computed anew in each round, so neither output arriving in pieces nor
    // an interrupted poll extends the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Zero from poll means the time ran out; a negative value is a poll error, which ends the
      // reading without counting as a time-out.
      run.timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // End of file: the last holder of the output's write end has closed it.
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (run.timed_out) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie remains; `exit_status` stays -1.
    wait_status(pid);
    return run;
  }
  run.exit_status = wait_status(pid);
  return run;
}

std::string missing_tools(const std::vector<std::string>& tools) {
  std::string missing;
  for (const auto& tool : tools) {
    // With nft and ip both missing, this builds "nft, ip".
    if (!on_path(tool)) missing += (missing.empty() ? "" : ", ") + tool;
  }
  return missing.empty() ? "" : "not installed: " + missing + " (scripts/install-deps adds them)";
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) return {};
  return buffer.data();
}

void write_session_bus_config(const std::filesystem::path& file, const std::string& address) {
  std::ofstream config(file);
  config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>"
         << address
         << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
            "</busconfig>\n";
}

bool wait_until_listening(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` keeps one byte for the terminating zero, which the zeroed `addr` supplies.
  if (path.native().size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each attempt uses a new socket, and the deadline is checked only after it, so even a zero
    // `limit` tries once. The listening program sees a client that connects and leaves at once.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (accepted) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace wisko_test

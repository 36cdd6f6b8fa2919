#pragma once
// Child programs started by tests. Every child gets a signal when the test process dies, however
// it dies, so that no daemon outlives its test.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "wisko_base/error.hpp"

namespace wisko_test {

// argv and envp as the C arrays exec wants, built before fork (the child may not allocate).
// `extra_env` ("NAME=value") replaces inherited variables of the same name.
struct ExecArgs {
  ExecArgs(const std::vector<std::string>& args, const std::vector<std::string>& extra_env);
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  std::vector<std::string> strings_argv, strings_env;
  std::vector<char*> argv, envp;
};

// Where a child's standard stream goes: a descriptor of this process, or one of these.
inline constexpr int kDevNull = -1;
inline constexpr int kInherit = -2;

struct ChildStdio {
  int in = kDevNull;
  int out = kDevNull;
  int err = kDevNull;
};

// Forks and execs `argv` (searched on PATH) with `extra_env` over this process's environment.
// The child gets SIGTERM when this process dies. -1 (errno set) when fork failed.
pid_t spawn_child(const std::vector<std::string>& argv,
                  const std::vector<std::string>& extra_env = {}, ChildStdio stdio = {});

// Waits for `pid`: its exit code, 128 + the signal that ended it, -1 on error, or -2 when it
// still runs (with WNOHANG in `options`).
int wait_status(pid_t pid, int options = 0);

// SIGTERM to `pid`, then waits for it; nothing for pid <= 0.
void stop_child(pid_t pid);

// Runs `argv` to its end with `input` on its standard input (none: /dev/null); its standard
// error goes to /dev/null. Past `timeout` the child is killed and `timed_out` set.
struct ChildRun {
  int exit_status = -1;
  std::string output;
  bool timed_out = false;
};
wisko_base::Result<ChildRun> run_child(const std::vector<std::string>& argv,
                                       const std::optional<std::string>& input,
                                       std::chrono::milliseconds timeout,
                                       const std::vector<std::string>& extra_env = {});

// The programs in `tools` that are not on PATH, as a text for GTEST_SKIP; empty when all are.
std::string missing_tools(const std::vector<std::string>& tools);

// A new folder /tmp/<prefix>-XXXXXX; empty when it could not be made (errno set).
std::filesystem::path make_temp_dir(const std::string& prefix);

// Writes the configuration of a private session bus listening on `address` ("unix:path=..."),
// for `dbus-daemon --config-file`: no service activation, anyone may own and call anything.
void write_session_bus_config(const std::filesystem::path& file, const std::string& address);

// Waits until a program accepts connections on the Unix socket at `path`; false after `limit`.
// The file appears when the socket is bound, a moment before it listens.
bool wait_until_listening(const std::filesystem::path& path, std::chrono::milliseconds limit);

}  // namespace wisko_test

#pragma once
// A child program a test talks to line by line: its standard input and output on pipes, in a
// process group of its own so that everything it starts ends with it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wisko_test {

class PipedChild {
 public:
  // Starts `argv` (searched on PATH) with exactly `env` as its environment; its standard error
  // is this process's. `started()` tells whether it ran.
  PipedChild(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // SIGTERM to the group, then SIGKILL when it has not ended within 5 s.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `line` and a line break to its standard input; false when that failed.
  bool send(const std::string& line);

  // Called while waiting for output, at least every 20 ms (a main loop of the test's own that
  // must answer the child meanwhile).
  void while_waiting(std::function<void()> step) { while_waiting_ = std::move(step); }

  // The next line of its output that `want` accepts, within `limit`; every line read is kept.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& want,
                                       std::chrono::milliseconds limit);
  // Any line read so far that `want` accepts.
  std::optional<std::string> seen(const std::function<bool(const std::string&)>& want) const;
  const std::vector<std::string>& lines() const { return lines_; }

  // Its exit status (128 + the signal that ended it), or nothing when it still runs at `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // SIGTERM to the group without waiting.
  void terminate();
  // SIGKILL to the group, as a crash or a power cut would end it, then waits for it.
  void kill_now();

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int to_child_ = -1, from_child_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t scanned_ = 0;
  std::function<void()> while_waiting_;
};

}  // namespace wisko_test

/*
 * Runs a child on two pipes and turns its output into lines that a test can wait for. The
 * constructor starts it as leader of its own process group, and the signals go to that group.
 * Output is read only inside `wait_line`, which stores complete lines and remembers how far it has
 * searched; `seen` looks through the stored ones without reading. `wait_exit` reaps the child and
 * sets `exited_`, which the signalling methods check first.
 */
#include "process/piped_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace wisko_test {

using namespace std::chrono_literals;

PipedChild::PipedChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  // On an early return the pid and both descriptors keep -1, so `started()` is false and the
  // destructor has nothing to do.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is why `-pid_` addresses the
  // whole group later.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  if (argv.empty() || ::posix_spawnp(&pid_, a[0], &actions, &attr, a.data(), e.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

PipedChild::~PipedChild() {
  if (pid_ > 0 && !exited_) {
    ::kill(-pid_, SIGTERM);
    wait_exit(5s);
    if (!exited_) ::kill(-pid_, SIGKILL);
    wait_exit(5s);
  }
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
}

bool PipedChild::send(const std::string& line) {
  std::string l = line + "\n";
  // A single write: if only part of the line goes through, that counts as failure.
  return to_child_ >= 0 && ::write(to_child_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

std::optional<std::string> PipedChild::wait_line(
    const std::function<bool(const std::string&)>& want, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Lines passed over are not offered to a later `wait_line`: after "b" matched in a, b, c, the
    // next search starts at c. Stored lines are searched before the clock is checked, so they
    // match even with a zero limit.
    for (std::size_t i = scanned_; i < lines_.size(); ++i) {
      scanned_ = i + 1;
      if (want(lines_[i])) return lines_[i];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || from_child_ < 0) return std::nullopt;
    if (while_waiting_) {
      while_waiting_();
      // Shortens the poll so that the step runs again soon, even when the child is silent.
      left = std::min(left, 20ms);
    }
    pollfd p{from_child_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read may hold several lines or part of one: "on" followed by "e\ntw" stores "one" and
    // keeps "tw" for the next read.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
}

std::optional<std::string> PipedChild::seen(
    const std::function<bool(const std::string&)>& want) const {
  for (const auto& l : lines_) {
    if (want(l)) return l;
  }
  return std::nullopt;
}

std::optional<int> PipedChild::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the pid may be given to another process, so later signals are skipped.
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

void PipedChild::terminate() {
  if (pid_ > 0 && !exited_) ::kill(-pid_, SIGTERM);
}

void PipedChild::kill_now() {
  if (pid_ <= 0 || exited_) return;
  ::kill(-pid_, SIGKILL);
  wait_exit(10s);
}

}  // namespace wisko_test

/*
 * Runs transfer nodes inside the test process or as child processes, and compares the resulting
 * file trees. Runtime supplies the threads that drive the io_context; TestNode starts a node on it
 * and a coroutine that copies its events into a mutex-guarded log. The waiting and counting
 * methods read that log from the test's thread. Process works apart from this, tracking one child
 * by its pid until it is reaped.
 */
#include "harness/e2e.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <sstream>

extern char** environ;

namespace wisko_test::e2e {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wisko_core::Event;

namespace {

// Compares in blocks of 1 MiB. After a short last block the next read yields zero bytes on both
// sides, which ends the loop as equal.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return true;
  }
}

// Fractions of a second are ignored: -3.2 s and -4.0 s both give -4, where truncation would give
// -3 and -4.
std::int64_t mtime_seconds(const fs::path& p) {
  // Floor: the file clock's epoch lies ahead, so its times are negative.
  return std::chrono::floor<std::chrono::seconds>(fs::last_write_time(p).time_since_epoch())
      .count();
}

}  // namespace

// The kind of `want` decides the branch, and the cheap size check runs before the bytes are read.
// Modification times are compared for files only, not for folders.
std::string compare_trees(const fs::path& want, const fs::path& got) {
  if (fs::is_regular_file(want)) {
    if (!fs::is_regular_file(got)) return got.string() + " is not a file";
    if (fs::file_size(want) != fs::file_size(got)) return got.string() + " differs in size";
    if (!same_bytes(want, got)) return got.string() + " differs in content";
    if (mtime_seconds(want) != mtime_seconds(got)) return got.string() + " differs in mtime";
    return {};
  }
  if (!fs::is_directory(got)) return got.string() + " is not a folder";
  auto a = names_in(want), b = names_in(got);
  // Equal name lists ensure that each entry visited below has a counterpart in `got`.
  if (a != b) return got.string() + " holds other entries";
  for (const auto& name : a) {
    if (auto d = compare_trees(want / name, got / name); !d.empty()) return d;
  }
  return {};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Blocks until the node has started, so another thread must already be running `io`; calling this
// from its only thread would wait forever. A failed start throws.
TestNode::TestNode(asio::io_context& io, wisko_core::NodeConfig config,
                   std::shared_ptr<wisko_core::Authorizer> authorizer) {
  auto [tx, rx] = wisko_core::event_queue(io.get_executor());
  auto started =
      asio::co_spawn(io, wisko_core::Node::start(std::move(config), std::move(authorizer), tx),
                     asio::use_future)
          .get();
  if (!started) throw std::runtime_error(started.error().chain());
  node_ = *started;
  // The queue and log are parameters, not captures: a coroutine keeps its parameters in its frame,
  // while captures would die with this temporary lambda.
  auto collect = [](wisko_core::EventReceiver rx,
                    std::shared_ptr<Log> log) -> wisko_base::Task<void> {
    for (;;) {
      auto e = co_await rx.receive();
      if (!e) co_return;
      // Taken after the co_await and released at the end of each round, so the mutex is never held
      // while the coroutine is suspended.
      std::lock_guard lock(log->mutex);
      log->events.push_back(std::move(*e));
      log->changed.notify_all();
    }
  }(std::move(rx), log_);
  asio::co_spawn(io, std::move(collect), asio::detached);
}

wisko_p2p::EndpointAddr TestNode::loopback_addr() const {
  wisko_p2p::EndpointAddr out;
  out.id = node_->id();
  for (const auto& a : node_->addr().ip_addrs()) {
    if (a.address().is_v4() && a.address().to_v4().is_loopback()) out.add(a);
  }
  return out;
}

// Each check scans the log from its start, so an event that arrived before the call also matches,
// and repeating a call finds the same event again. `pred` runs with the log locked and must not
// call this node's event methods, which take the same mutex.
std::optional<Event> TestNode::wait_for(std::function<bool(const Event&)> pred,
                                        std::chrono::seconds limit) {
  std::unique_lock lock(log_->mutex);
  std::optional<Event> found;
  log_->changed.wait_for(lock, limit, [&] {
    for (const auto& e : log_->events) {
      if (pred(e)) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<wisko_core::TransferSnapshot> TestNode::wait_final(const std::string& id,
                                                                 std::chrono::seconds limit) {
  auto e = wait_for(
      [&](const Event& e) {
        if (auto* c = std::get_if<Event::TransferCompleted>(&e.value)) return c->snapshot.id == id;
        if (auto* f = std::get_if<Event::TransferFailed>(&e.value)) return f->snapshot.id == id;
        return false;
      },
      limit);
  if (!e) return std::nullopt;
  if (auto* c = std::get_if<Event::TransferCompleted>(&e->value)) return c->snapshot;
  return std::get<Event::TransferFailed>(e->value).snapshot;
}

// Returns a copy, so callers can walk it without the lock while new events arrive.
std::vector<Event> TestNode::events() {
  std::lock_guard lock(log_->mutex);
  return log_->events;
}

int TestNode::finals(const std::string& id) {
  int n = 0;
  for (const auto& e : events()) {
    // The comparison adds 1 or 0, so a transfer that ended twice is counted twice.
    if (auto* c = std::get_if<Event::TransferCompleted>(&e.value)) n += c->snapshot.id == id;
    if (auto* f = std::get_if<Event::TransferFailed>(&e.value)) n += f->snapshot.id == id;
  }
  return n;
}

// The work guard keeps run() from returning while there is nothing to do yet.
Runtime::Runtime() : work_(io_.get_executor()) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  // Makes run() return even with operations pending; the joins then finish before the io_context
  // is destroyed.
  io_.stop();
  for (auto& t : threads_) t.join();
}

wisko_core::NodeConfig test_config() {
  wisko_core::NodeConfig c;
  c.mdns = false;
  c.relays = wisko_core::RelayChoice::disabled();
  c.send.pauses = {200ms, 200ms, 200ms, 200ms};
  return c;
}

// The child's stdout and stderr are opened in append mode, so a second process given the same
// files adds to them. argv[0] must be a path, since posix_spawn does not search PATH.
Process::Process(std::vector<std::string> argv, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args;
  // The pointers refer into `argv`, which outlives the spawn call; the list must end with a null
  // pointer.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Process::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

// Polls every 5 ms and checks at least once, even with a zero limit. A call after the child was
// reaped gets an error from waitpid and returns nothing.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // An exit code is returned as it is; death by signal follows the shell's convention, so
      // SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 || std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

fs::path harness_path() {
  // For example, build/tests/foo leads to build and then to build/bin/wisko-node-harness.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
         "wisko-node-harness";
}

std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  // A last line without a newline is returned too, so a file still being written may end in a
  // partial line. A missing file gives an empty list.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace wisko_test::e2e

#pragma once
// Fixtures of the end-to-end transfer tests: whole-tree comparison, nodes in this process with a
// scriptable policy, and harness processes.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/files.hpp"
#include "wisko_core/node.hpp"

namespace wisko_test::e2e {

namespace fs = std::filesystem;

// Every end-to-end test works in a temporary folder on files of known content.
using wisko_test::TempDir;
using wisko_test::write_pattern_file;

// Empty when the trees hold the same folders and files with the same bytes and modification
// times (whole seconds); otherwise the first difference.
std::string compare_trees(const fs::path& want, const fs::path& got);
// Entries of `dir` by name, sorted.
std::vector<std::string> names_in(const fs::path& dir);

// Answers every offer with `decide`.
class ScriptedAuthorizer : public wisko_core::Authorizer {
 public:
  using Decide = std::function<wisko_core::Decision(const wisko_core::OfferSummary&)>;
  explicit ScriptedAuthorizer(Decide decide) : decide_(std::move(decide)) {}
  wisko_base::Task<wisko_core::Decision> authorize(const wisko_p2p::EndpointId&,
                                                   const wisko_core::OfferSummary& offer) override {
    co_return decide_(offer);
  }

 private:
  Decide decide_;
};

// One node of this process and every event it sent.
class TestNode {
 public:
  TestNode(boost::asio::io_context& io, wisko_core::NodeConfig config,
           std::shared_ptr<wisko_core::Authorizer> authorizer);
  wisko_core::Node& node() { return *node_; }
  // The node's address with only its loopback IPv4 address: tests stay on loopback.
  wisko_p2p::EndpointAddr loopback_addr() const;

  // Waits until an event satisfies `pred`; the matching event, or nothing after `limit`.
  std::optional<wisko_core::Event> wait_for(std::function<bool(const wisko_core::Event&)> pred,
                                            std::chrono::seconds limit = std::chrono::seconds(60));
  // The final event (completed or failed) of transfer `id`.
  std::optional<wisko_core::TransferSnapshot> wait_final(
      const std::string& id, std::chrono::seconds limit = std::chrono::seconds(60));
  std::vector<wisko_core::Event> events();
  // Completed and failed events of transfer `id` so far.
  int finals(const std::string& id);

 private:
  // Shared with the task that collects the events, which may outlive this object.
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<wisko_core::Event> events;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<wisko_core::Node> node_;
};

// An io_context run by two threads for the life of the object.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  boost::asio::io_context& io() { return io_; }
  // Runs `task` to its end on the runtime.
  template <class T>
  T run(wisko_base::Task<T> task);

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// A node configuration for tests: no local discovery, no relays, short pauses.
wisko_core::NodeConfig test_config();

// A child process whose stdout and stderr go to files.
class Process {
 public:
  Process(std::vector<std::string> argv, const fs::path& out, const fs::path& err);
  ~Process();  // kills the process if it still runs
  void kill(int signal);
  // The exit status, or nothing when it did not end within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// build/bin/wisko-node-harness beside the running test program's build/tests.
fs::path harness_path();
// The lines of `file` so far.
std::vector<std::string> read_lines(const fs::path& file);

}  // namespace wisko_test::e2e

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

template <class T>
T wisko_test::e2e::Runtime::run(wisko_base::Task<T> task) {
  return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
}

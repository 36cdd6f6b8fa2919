#pragma once
// Network-namespace test topologies: named namespaces with unique names, veth pairs, bridges,
// commands and long-running programs inside a namespace, a private D-Bus system bus with an
// avahi-daemon per namespace, and threads that enter a namespace.
//
// Needs root and `ip netns`; `netns_unavailable()` says why not, for GTEST_SKIP. A `NetLab` owns
// everything it made and removes it when destroyed, even after a failed test: programs first,
// then namespaces (with their links and rules), then its temporary folder. Programs it starts
// are killed by the kernel if the test process dies (PR_SET_PDEATHSIG), and namespaces left
// behind by a dead test process (and its folder) are swept when the next lab is made.
//
// Example (two hosts on one link, as for relays add a third namespace with a bridge):
//   auto lab = wisko_test::NetLab::create().value();
//   auto a = lab->add_namespace("a").value(), b = lab->add_namespace("b").value();
//   auto link = lab->add_veth(a, b).value();
//   lab->add_address(a, link.a, "10.77.0.1/24");
//   lab->run_ok(b, {"nft", "add", "table", "inet", "t"});
//
// A lab is used from one thread (the one that made it: it is the parent of the programs it
// starts, and PR_SET_PDEATHSIG fires when that thread ends). `enter_netns` and `run_in_netns`
// may be called from any thread.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "wisko_base/error.hpp"

namespace wisko_test {

using wisko_base::Result;
using wisko_base::Status;

using Env = std::vector<std::pair<std::string, std::string>>;

// Why this process cannot make network namespaces, or nothing when it can.
std::optional<std::string> netns_unavailable();

// Moves the calling thread into the named network namespace. Sockets it opens afterwards, and
// threads it starts, belong to that namespace; other threads are not affected.
Status enter_netns(const std::string& ns);

// Runs `f` on a new thread that entered `ns` first, and returns what `f` returned.
template <class F>
Result<std::invoke_result_t<F>> run_in_netns(const std::string& ns, F&& f) {
  using R = std::invoke_result_t<F>;
  std::promise<Result<R>> done;
  auto result = done.get_future();
  std::thread thread([&] {
    if (auto entered = enter_netns(ns); !entered) {
      done.set_value(tl::unexpected(entered.error()));
      return;
    }
    if constexpr (std::is_void_v<R>) {
      f();
      done.set_value({});
    } else {
      done.set_value(f());
    }
  });
  thread.join();
  return result.get();
}

struct CommandResult {
  int exit_code = -1;  // -1 when killed (time-out or signal)
  std::string output;  // stdout and stderr together
  bool ok() const { return exit_code == 0; }
};

// The two ends of a veth pair: interface `a` in the first namespace, `b` in the second.
struct VethPair {
  std::string a, b;
};

// The D-Bus address a namespace's private system bus listens on. It is an abstract socket, whose
// names are scoped to a network namespace, so one value of DBUS_SYSTEM_BUS_ADDRESS reaches each
// namespace's own bus from a thread that entered it.
inline constexpr std::string_view kNetnsBusAddress = "unix:abstract=wisko-test-system-bus";

class NetLab {
 public:
  // Fails with the reason when namespaces cannot be made here.
  static Result<std::unique_ptr<NetLab>> create();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // Temporary folder for configuration files and program logs.
  const std::filesystem::path& dir() const { return dir_; }

  // A new namespace named after `label` ([a-z0-9] only), unique to this lab; its lo is up with
  // multicast on.
  Result<std::string> add_namespace(std::string_view label);
  // A veth pair joining two namespaces, both ends up with multicast on.
  Result<VethPair> add_veth(const std::string& ns_a, const std::string& ns_b);
  Status add_bridge(const std::string& ns, const std::string& bridge);
  Status add_to_bridge(const std::string& ns, const std::string& iface, const std::string& bridge);
  Status add_address(const std::string& ns, const std::string& iface, const std::string& cidr);
  // A veth pair from `ns` to a port of `bridge` in `bridge_ns`, with `cidr` on the end in `ns`.
  Result<VethPair> add_bridge_port(const std::string& ns, const std::string& bridge_ns,
                                   const std::string& bridge, const std::string& cidr);

  // Runs `argv` (no shell) inside `ns` ("" = the test's own namespace), with `env` added to the
  // environment, waiting at most `timeout`.
  Result<CommandResult> run(const std::string& ns, const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10),
                            const Env& env = {});
  // The same, failing (with the output) unless the exit code is 0.
  Status run_ok(const std::string& ns, const std::vector<std::string>& argv,
                std::chrono::milliseconds timeout = std::chrono::seconds(10), const Env& env = {});

  struct SpawnOptions {
    Env env;
    // A fresh, empty /run in a private mount namespace: daemons that keep pid files and sockets
    // there then neither see nor disturb the machine's own.
    bool private_run = false;
  };
  // Starts a long-running program inside `ns`; its output goes to dir()/<label>.log. Returns an
  // id for `stop` and `log_of`; the lab stops whatever is still running when destroyed.
  Result<int> spawn(const std::string& ns, const std::vector<std::string>& argv,
                    const std::string& label, const SpawnOptions& options);
  Result<int> spawn(const std::string& ns, const std::vector<std::string>& argv,
                    const std::string& label) {
    return spawn(ns, argv, label, SpawnOptions{});
  }
  // SIGTERM, then SIGKILL after a grace period.
  void stop(int id);
  bool running(int id);
  std::string log_of(int id) const;
  // Waits until the program's log contains `text`; fails if it exits or `timeout` passes.
  Status wait_for_log(int id, std::string_view text, std::chrono::milliseconds timeout);

  // A private D-Bus system bus at kNetnsBusAddress inside `ns`; returns (its id) once it listens.
  Result<int> start_system_bus(const std::string& ns);
  // An avahi-daemon on that bus that announces only on `ifaces`, with `ns` as its host name;
  // returns (its id) once it runs.
  Result<int> start_avahi(const std::string& ns, const std::vector<std::string>& ifaces);
  // Both; returns the avahi-daemon's id.
  Result<int> start_mdns(const std::string& ns, const std::vector<std::string>& ifaces);

 private:
  NetLab(std::filesystem::path dir, std::string prefix, std::string iface_prefix);
  struct Child;
  std::filesystem::path dir_;
  std::string prefix_;        // of every namespace name this lab makes
  std::string iface_prefix_;  // of every interface name, short: they hold 15 characters
  int next_name_ = 0;
  std::vector<std::string> namespaces_;
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace wisko_test

#pragma once
// Endpoints in network namespaces of their own, for tests that carry a checked byte pattern
// between them. A `NetnsTopology` owns a lab, the hosts in it and the relay program, and takes
// them down in the one safe order: every endpoint closed, then the endpoints released, then their
// threads stopped, then the lab (its programs, namespaces and folder). An endpoint's last work
// runs on its host's threads, and those threads' sockets must be gone before their namespace is.
//
// A host is a namespace with two threads in it (an NsRunner) and, once bound, an endpoint on them
// that reads every stream it accepts on "wisko/1" to its end, checks each byte against
// `pattern` and answers with the count (8 bytes, little-endian) and 1 when all matched.
//
// Needs the endpoint layer: for tests that link wisko_test_support_p2p. Example:
//   if (auto why = wisko_test::netns_unavailable()) GTEST_SKIP() << *why;
//   net_ = wisko_test::NetnsTopology::create().value();
//   auto* a = net_->add_host("a").value();
//   auto* b = net_->add_host("b").value();
//   auto link = net_->lab().add_veth(a->ns(), b->ns()).value();
//   ... addresses on link.a and link.b ...
//   net_->bind_hosts({});
//   auto conn = a->connect(b->at("10.77.0.2"));
//   EXPECT_TRUE(wisko_test::delivered(a->send(*conn, 1 << 20), 1 << 20));

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netns/netns.hpp"
#include "netns/runner.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace wisko_test {

// The byte at offset `i` of every stream the tests send.
inline std::uint8_t pattern(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

// Whether the path packets go through now is a relay's.
bool selected_is_relay(const wisko_p2p::Connection& c);

// An endpoint bound on the runner's threads, with the checking sink on "wisko/1". Throws when
// it cannot bind.
std::shared_ptr<wisko_p2p::Endpoint> bind_sink(NsRunner& runner, wisko_p2p::EndpointConfig config);

// What the sink answered for one stream: the bytes it read, and whether each was the pattern's.
struct SinkAnswer {
  std::uint64_t count = 0;
  bool same = false;
};

// How a host writes the pattern.
struct SendOptions {
  std::size_t chunk = 64 << 10;             // bytes a write
  std::chrono::milliseconds pace{0};        // pause after each write
  std::uint64_t hold_tail = 0;              // the last bytes wait for PatternSend::release
  std::chrono::milliseconds hold_poll{20};  // how often a held send looks again
};

// Sends `total` pattern bytes on a new stream of `c` and returns the sink's answer.
wisko_base::Task<wisko_base::Result<SinkAnswer>> send_pattern(wisko_p2p::Connection c,
                                                              std::uint64_t total,
                                                              SendOptions options = {});

// A send under way (NetnsHost::start_send): how far it has written, the hold on its tail, and
// the answer once it ends. Any thread.
class PatternSend {
 public:
  struct Progress {
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> released{false};
  };
  PatternSend(std::shared_ptr<Progress> progress, std::future<wisko_base::Result<SinkAnswer>> done)
      : progress_(std::move(progress)), done_(std::move(done)) {}

  std::uint64_t written() const { return progress_->written; }
  // Lets the held tail go.
  void release() { progress_->released = true; }
  // The answer, once the send ended within `limit`; the failure "not done in time" otherwise.
  wisko_base::Result<SinkAnswer> wait(std::chrono::seconds limit);

 private:
  std::shared_ptr<Progress> progress_;
  std::future<wisko_base::Result<SinkAnswer>> done_;
};

// Whether the sink confirmed exactly `total` bytes, all of them the pattern's.
::testing::AssertionResult delivered(const wisko_base::Result<SinkAnswer>& answer,
                                     std::uint64_t total);

// A namespace with threads and, once bound, an endpoint in it. Made by NetnsTopology::add_host.
class NetnsHost {
 public:
  explicit NetnsHost(std::string ns) : ns_(std::move(ns)) {}
  NetnsHost(const NetnsHost&) = delete;
  NetnsHost& operator=(const NetnsHost&) = delete;

  const std::string& ns() const { return ns_; }
  // Starts the host's threads and binds its endpoint there, with the sink on "wisko/1". A config
  // carries its key: give each host one of its own.
  void bind(wisko_p2p::EndpointConfig config);
  wisko_p2p::Endpoint& ep() const { return *ep_; }
  NsRunner& runner() { return *runner_; }

  // The endpoint's id with `ip` at its port.
  wisko_p2p::EndpointAddr at(std::string_view ip) const;
  // The endpoint's id with `relay` alone.
  wisko_p2p::EndpointAddr by_relay(const wisko_p2p::RelayUrl& relay) const;

  // Runs `task` on the host's threads; throws after `limit`.
  template <class T>
  T await(wisko_base::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return runner_->await(std::move(task), limit);
  }
  // Connects to `to` for "wisko/1".
  wisko_base::Result<wisko_p2p::Connection> connect(const wisko_p2p::EndpointAddr& to);
  // Sends `total` pattern bytes on a new stream of `c` and waits for the sink's answer.
  wisko_base::Result<SinkAnswer> send(wisko_p2p::Connection c, std::uint64_t total,
                                      SendOptions options = {},
                                      std::chrono::seconds limit = std::chrono::seconds(60));
  // The same, leaving the test to watch and steer it meanwhile.
  PatternSend start_send(wisko_p2p::Connection c, std::uint64_t total, SendOptions options = {});

 private:
  friend class NetnsTopology;
  std::string ns_;
  std::unique_ptr<NsRunner> runner_;
  std::shared_ptr<wisko_p2p::Endpoint> ep_;
};

// The relay program in a namespace, listening on TCP port 4443 of one address, with a certificate
// for that address from a throw-away authority. Made by NetnsTopology::add_relay.
class NetnsRelay {
 public:
  NetnsRelay(NetLab& lab, std::string ns, std::string ip, std::string program,
             std::filesystem::path cert, std::filesystem::path key);

  const wisko_p2p::RelayUrl& url() const { return url_; }
  // The running program's, for NetLab::log_of.
  int id() const { return id_; }
  // Starts the program (again, after `stop`) with `extra` arguments after its own; returns once
  // its log says `ready`.
  wisko_base::Status start(const std::vector<std::string>& extra = {},
                           std::string_view ready = "relay listening");
  void stop();

 private:
  NetLab& lab_;
  std::string ns_, ip_, program_;
  std::filesystem::path cert_, key_;
  wisko_p2p::RelayUrl url_;
  int id_ = -1;
  int starts_ = 0;
};

// A lab with hosts and a relay, taken down in the safe order (above) when destroyed.
class NetnsTopology {
 public:
  // Fails with the reason when namespaces cannot be made here.
  static wisko_base::Result<std::unique_ptr<NetnsTopology>> create();
  ~NetnsTopology();
  NetnsTopology(const NetnsTopology&) = delete;
  NetnsTopology& operator=(const NetnsTopology&) = delete;

  NetLab& lab() { return *lab_; }
  // A new namespace (named as NetLab::add_namespace names it) for a host; `bind` it once its
  // links are made.
  wisko_base::Result<NetnsHost*> add_host(std::string_view label);
  // Binds every host made so far with `config`, each with a key of its own.
  void bind_hosts(const wisko_p2p::EndpointConfig& config);
  // The relay program `program` in `ns` on IPv4 address `ip`, started with `extra` arguments.
  // This process's relay clients trust its authority alone (SSL_CERT_FILE) until the topology is
  // destroyed.
  wisko_base::Result<NetnsRelay*> add_relay(const std::string& ns, const std::string& ip,
                                            std::string program,
                                            const std::vector<std::string>& extra = {});

 private:
  explicit NetnsTopology(std::unique_ptr<NetLab> lab) : lab_(std::move(lab)) {}
  std::unique_ptr<NetLab> lab_;
  std::vector<std::unique_ptr<NetnsHost>> hosts_;
  std::unique_ptr<NetnsRelay> relay_;
};

}  // namespace wisko_test

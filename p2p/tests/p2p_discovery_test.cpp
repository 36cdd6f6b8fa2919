// Local discovery against real avahi-daemons, each in a network namespace of its own (with its
// own D-Bus system bus), joined by a veth pair: nothing is multicast on the machine's network.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include "fake_directory/run_task.hpp"
#include "netns/netns.hpp"
#include "wisko_base/log.hpp"
#include "wisko_p2p/discovery.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wisko_p2p::EndpointId;
using wisko_p2p::LocalDiscovery;
using wisko_p2p::SecretKey;
using wisko_p2p::SocketAddr;
using wisko_test::NetLab;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool contains(const std::vector<SocketAddr>& addrs, const SocketAddr& want) {
  return std::find(addrs.begin(), addrs.end(), want) != addrs.end();
}

SocketAddr v4(const char* ip, std::uint16_t port) {
  return SocketAddr(asio::ip::make_address(ip), port);
}

// Counts the warnings logged by discovery while it lives.
class WarningCount : public spdlog::sinks::base_sink<std::mutex> {
 public:
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level == spdlog::level::warn && msg.logger_name == "wisko_p2p::discovery") ++count_;
  }
  void flush_() override {}

 private:
  int count_ = 0;
};

struct SinkGuard {
  std::shared_ptr<WarningCount> sink = std::make_shared<WarningCount>();
  SinkGuard() { wisko_base::log::add_sink(sink); }
  ~SinkGuard() { wisko_base::log::remove_sink(sink); }
};

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Two hosts, a (10.77.0.1) and b (10.77.0.2), each with its own bus and avahi-daemon.
class DiscoveryNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wisko_base::log::init_from_env();  // WISKO_LOG=wisko_p2p=debug shows what was browsed
    if (auto why = wisko_test::netns_unavailable()) GTEST_SKIP() << "no namespaces: " << *why;
    auto lab = NetLab::create();
    if (!lab) GTEST_SKIP() << "cannot make network namespaces: " << lab.error().chain();
    lab_ = std::move(*lab);
    a_ = lab_->add_namespace("a").value();
    b_ = lab_->add_namespace("b").value();
    link_ = lab_->add_veth(a_, b_).value();
    ASSERT_TRUE(lab_->add_address(a_, link_.a, "10.77.0.1/24"));
    ASSERT_TRUE(lab_->add_address(b_, link_.b, "10.77.0.2/24"));
    for (auto [ns, iface, avahi] :
         {std::tuple{a_, link_.a, &avahi_a_}, std::tuple{b_, link_.b, &avahi_b_}}) {
      auto started = lab_->start_mdns(ns, {iface});
      ASSERT_TRUE(started) << started.error().chain();
      *avahi = *started;
    }
    bus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", std::string(wisko_test::kNetnsBusAddress));
  }

  // Discovery started from a thread inside `ns`: Avahi's poll thread, and with it the
  // connection to that namespace's bus, stays there.
  std::unique_ptr<LocalDiscovery> start_in(const std::string& ns, const EndpointId& id,
                                           std::uint16_t port) {
    auto d = wisko_test::run_in_netns(ns, [&] {
      return wisko_p2p::start_local_discovery(io_.get_executor(), "wisko", id, port);
    });
    EXPECT_TRUE(d) << d.error().chain();
    return d ? std::move(*d) : nullptr;
  }

  // Declared first, destroyed last: discovery must end before its daemons and namespaces.
  std::unique_ptr<NetLab> lab_;
  std::optional<ScopedEnv> bus_;
  asio::io_context io_;
  std::string a_, b_;
  wisko_test::VethPair link_;
  int avahi_a_ = -1, avahi_b_ = -1;
};

TEST_F(DiscoveryNetnsTest, PeersInTwoNamespacesFindEachOtherById) {
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto da = start_in(a_, ka.public_key(), 4001);
  auto db = start_in(b_, kb.public_key(), 4002);
  ASSERT_TRUE(da && db);

  EXPECT_FALSE(wisko_test::run_task(io_, da->wait_for(kb.public_key(), 15s)).empty());
  EXPECT_FALSE(wisko_test::run_task(io_, db->wait_for(ka.public_key(), 15s)).empty());
  EXPECT_TRUE(eventually(
      [&] { return contains(da->addresses_of(kb.public_key()), v4("10.77.0.2", 4002)); }));
  EXPECT_TRUE(eventually(
      [&] { return contains(db->addresses_of(ka.public_key()), v4("10.77.0.1", 4001)); }));
  for (const auto& addr : da->addresses_of(kb.public_key())) {
    EXPECT_EQ(addr.port(), 4002);
    if (addr.address().is_v6() && addr.address().to_v6().is_link_local()) {
      EXPECT_NE(addr.address().to_v6().scope_id(), 0u)
          << "a link-local address needs its interface";
    }
  }
  EXPECT_TRUE(da->addresses_of(ka.public_key()).empty()) << "its own service is not a peer";

  // What any mDNS browser on a's link sees of b: its port and id. The browser resolves the host
  // to whichever of its addresses answers first, so the address may be either.
  auto browsed = lab_->run(a_, {"avahi-browse", "-rpt", "_wisko._udp"}, 15s).value();
  EXPECT_TRUE(browsed.ok()) << browsed.output;
  EXPECT_NE(browsed.output.find(";4002;\"id=" + kb.public_key().to_hex() + "\""), std::string::npos)
      << browsed.output;

  // A new port replaces the old one.
  db->republish(4003);
  EXPECT_TRUE(eventually([&] {
    auto addrs = da->addresses_of(kb.public_key());
    return contains(addrs, v4("10.77.0.2", 4003)) && !contains(addrs, v4("10.77.0.2", 4002));
  }));
}

TEST_F(DiscoveryNetnsTest, AfterItsDaemonRestartsAPeerIsPublishedAndFoundAgain) {
  auto kb = SecretKey::generate().public_key();
  auto da = start_in(a_, SecretKey::generate().public_key(), 4001);
  auto db = start_in(b_, kb, 4002);
  ASSERT_TRUE(da && db);
  ASSERT_FALSE(wisko_test::run_task(io_, da->wait_for(kb, 15s)).empty());

  lab_->stop(avahi_b_);  // the daemon says goodbye for b's records
  EXPECT_TRUE(eventually([&] { return da->addresses_of(kb).empty(); }));
  auto restarted = lab_->start_avahi(b_, {link_.b});
  ASSERT_TRUE(restarted) << restarted.error().chain();
  EXPECT_TRUE(eventually([&] { return contains(da->addresses_of(kb), v4("10.77.0.2", 4002)); }));
}

TEST_F(DiscoveryNetnsTest, ServicesThatAreNotOursAreSkippedAndAValidForeignOneIsFound) {
  auto other = SecretKey::generate().public_key();
  auto elsewhere = SecretKey::generate().public_key();
  // Not an Ed25519 point: the id parser refuses it.
  const std::string not_a_key(64, 'f');
  struct Published {
    const char* name;
    const char* type;
    std::uint16_t port;
    std::vector<std::string> txt;
  };
  const std::vector<Published> published = {
      {"no-txt", "_wisko._udp", 5001, {}},
      {"short-id", "_wisko._udp", 5002, {"id=abc"}},
      {"no-value", "_wisko._udp", 5003, {"id"}},
      {"empty-value", "_wisko._udp", 5004, {"id="}},
      {"bad-key", "_wisko._udp", 5005, {"id=" + not_a_key}},
      {"binary", "_wisko._udp", 5006, {std::string("id=\xff\xfe\x00z", 7)}},
      {"other-type", "_other._udp", 5007, {"id=" + elsewhere.to_hex()}},
      {"valid", "_wisko._udp", 5008, {"v=1", "id=" + other.to_hex()}},
  };
  std::vector<int> publishers;
  for (const auto& p : published) {
    std::vector<std::string> argv = {"avahi-publish", "-s", p.name, p.type, std::to_string(p.port)};
    argv.insert(argv.end(), p.txt.begin(), p.txt.end());
    NetLab::SpawnOptions options;
    options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", std::string(wisko_test::kNetnsBusAddress)}};
    publishers.push_back(lab_->spawn(b_, argv, std::string("publish-") + p.name, options).value());
  }
  for (int id : publishers) ASSERT_TRUE(lab_->wait_for_log(id, "Established", 10s));

  auto da = start_in(a_, SecretKey::generate().public_key(), 4001);
  ASSERT_TRUE(da);
  EXPECT_TRUE(eventually([&] { return contains(da->addresses_of(other), v4("10.77.0.2", 5008)); }));
  EXPECT_TRUE(da->addresses_of(elsewhere).empty());
  // Still serving after the malformed ones went by.
  EXPECT_FALSE(wisko_test::run_task(io_, da->wait_for(other, 1s)).empty());
}

TEST_F(DiscoveryNetnsTest, WaitingForAnUnknownIdEndsAtItsTimeOutOrWhenCancelled) {
  auto da = start_in(a_, SecretKey::generate().public_key(), 4001);
  ASSERT_TRUE(da);
  auto unknown = SecretKey::generate().public_key();

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wisko_test::run_task(io_, da->wait_for(unknown, 200ms)).empty());
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);

  // Per-operation cancellation ends a long wait at once.
  asio::cancellation_signal cancel;
  io_.restart();
  auto f = asio::co_spawn(io_, da->wait_for(unknown, 60s),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::thread io_thread([&] { io_.run(); });
  std::this_thread::sleep_for(50ms);
  asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  const bool ended = f.wait_for(5s) == std::future_status::ready;
  if (!ended) io_.stop();
  io_thread.join();
  ASSERT_TRUE(ended) << "the cancelled wait went on";
  EXPECT_TRUE(f.get().empty());
}

class ClosedHandler : public wisko_p2p::ProtocolHandler {
 public:
  wisko_base::Task<wisko_base::Status> accept(wisko_p2p::Connection c) override {
    co_await c.closed();
    co_return wisko_base::Status{};
  }
  std::string_view name() const override { return "test"; }
};

TEST_F(DiscoveryNetnsTest, AnEndpointConnectsToAPeerKnownByIdAlone) {
  using wisko_p2p::Endpoint;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // Bound from inside each namespace: the sockets and discovery's poll thread stay there.
  auto bind_in = [&](const std::string& ns) {
    wisko_p2p::EndpointConfig config;
    config.relays = wisko_p2p::RelayChoice::disabled();
    config.local_discovery = true;
    auto e =
        wisko_test::run_in_netns(ns, [&] { return Endpoint::bind(io.get_executor(), config); });
    EXPECT_TRUE(e && *e);
    return e && *e ? **e : nullptr;
  };
  auto ea = bind_in(a_), eb = bind_in(b_);
  ASSERT_TRUE(ea && eb);
  eb->set_handler("wisko/1", std::make_shared<ClosedHandler>());
  std::thread io_thread([&] { io.run(); });
  // However the test ends: endpoints closed, then the loop stopped and joined.
  struct Shutdown {
    std::function<void()> f;
    ~Shutdown() { f(); }
  } shutdown{[&] {
    ea->close();
    eb->close();
    work.reset();
    io.stop();
    io_thread.join();
  }};

  // Retried: the peer's announcement may take a moment to reach a.
  wisko_base::Result<wisko_p2p::Connection> conn = wisko_base::fail("not tried");
  for (int attempt = 0; attempt < 5 && !conn; ++attempt) {
    auto f = asio::co_spawn(io, ea->connect(wisko_p2p::EndpointAddr{eb->id(), {}}, "wisko/1"),
                            asio::use_future);
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "connect did not end";
    conn = f.get();
  }
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_EQ(conn->remote_id(), eb->id());
  auto paths = conn->paths();
  ASSERT_FALSE(paths.empty());
  const auto* remote = std::get_if<SocketAddr>(&paths[0].remote);
  ASSERT_TRUE(remote);
  // Discovery may offer the peer's IPv4 address or its link-local IPv6 one; either is b's.
  const auto address = remote->address();
  EXPECT_TRUE(address == asio::ip::make_address("10.77.0.2") ||
              (address.is_v6() && address.to_v6().is_link_local()))
      << address.to_string();
  EXPECT_EQ(remote->port(), eb->port());
  *conn = {};
}

// Without a daemon to talk to, start gives nullptr after exactly one warning: with no bus at all
// (a bus address whose socket does not exist), and with a bus on which no avahi-daemon runs.
TEST(DiscoveryWithoutDaemonTest, StartsNothingAndWarnsOnce) {
  SinkGuard guard;
  auto& sink = guard.sink;
  asio::io_context io;
  auto id = SecretKey::generate().public_key();
  {
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/wisko-test/system_bus_socket");
    EXPECT_EQ(wisko_p2p::start_local_discovery(io.get_executor(), "wisko", id, 4001), nullptr);
    EXPECT_EQ(sink->count(), 1);
  }
  if (auto why = wisko_test::netns_unavailable()) {
    GTEST_SKIP() << "bus without avahi-daemon not checked, no namespaces: " << *why;
  }
  auto lab = NetLab::create().value();
  auto ns = lab->add_namespace("bus").value();
  auto started = lab->start_system_bus(ns);
  ASSERT_TRUE(started) << started.error().chain();
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", std::string(wisko_test::kNetnsBusAddress));
  auto d = wisko_test::run_in_netns(
      ns, [&] { return wisko_p2p::start_local_discovery(io.get_executor(), "wisko", id, 4001); });
  ASSERT_TRUE(d) << d.error().chain();
  EXPECT_EQ(*d, nullptr);
  EXPECT_EQ(sink->count(), 2);
}

}  // namespace

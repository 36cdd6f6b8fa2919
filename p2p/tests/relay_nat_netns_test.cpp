// Two homes: host A behind router A and host B behind router B, each router an nftables
// `masquerade` on its outside link that forwards in only what the inside started, and the relay
// program (TLS, and STUN on UDP 3478) on the shared outside link. The endpoints learn their
// outside addresses from the relay's STUN port, probe each other at once through the relay's
// introduction, and move their connection to the direct path the routers then let through.
//   A 192.168.1.2 - 192.168.1.1 [router A] 203.0.113.1 -+
//   B 192.168.2.2 - 192.168.2.1 [router B] 203.0.113.2 -+- bridge - relay 203.0.113.3
// A router that maps each destination to a new outside port (`masquerade random`) cannot be
// punched through; a router with no NAT leaves its host reachable. Outside addresses are from a
// documentation range rather than private ones, so that a path there reads as direct.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "fake_directory/test_pki.hpp"
#include "files/files.hpp"
#include "netns/netns.hpp"
#include "ns_streams.hpp"
#include "process/child_process.hpp"
#include "wisko_base/log.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wisko_p2p;
using wisko_test::LogLines;
using wisko_test::NetLab;
using wisko_test::NsRunner;
using wisko_test::pattern;
using wisko_test::selected_is_relay;
using wisko_test::within;

constexpr const char* kRelay = "203.0.113.3";
const char* const kOutside[] = {"203.0.113.1", "203.0.113.2"};
const char* const kInsideNet[] = {"192.168.1", "192.168.2"};

enum class Nat { None, PortKeeping, Random };

bool has_ip(const EndpointAddr& a, std::string_view ip) {
  for (const auto& s : a.ip_addrs()) {
    if (s.address().to_string() == ip) return true;
  }
  return false;
}

// The count the sink answered, once it saw exactly the pattern; the failure otherwise.
struct Sent {
  std::uint64_t written = 0;
  std::optional<std::string> error;
};

class NatNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = wisko_test::netns_unavailable()) GTEST_SKIP() << *why;
    const char* filter = std::getenv("WISKO_LOG");
    wisko_base::log::init(filter ? filter : "wisko_p2p=info,warn");
    wisko_base::log::add_sink(log_);
    lab_ = NetLab::create().value();
  }

  void TearDown() override {
    for (auto& ep : eps_) {
      if (ep) ep->close();
    }
    for (auto& ep : eps_) ep.reset();
    for (auto& r : runners_) r.reset();
    lab_.reset();
    wisko_base::log::remove_sink(log_);
    ::unsetenv("SSL_CERT_FILE");
  }

  // The two homes and the outside link; the relay, with its STUN port unless `relay_stun` is
  // false. With `v6` each home also has a global IPv6 network, 2001:db8:1::/64 and
  // 2001:db8:2::/64, behind its router's stateful firewall (and no NAT).
  void build(Nat a, Nat b, bool relay_stun = true, bool v6 = false) {
    out_ = lab_->add_namespace("o").value();
    ASSERT_TRUE(lab_->add_bridge(out_, "br0"));
    ASSERT_TRUE(lab_->add_address(out_, "br0", std::string(kRelay) + "/24"));
    const Nat nats[] = {a, b};
    for (int i = 0; i < 2; ++i) {
      std::string side = i == 0 ? "a" : "b";
      hosts_[i] = lab_->add_namespace("h" + side).value();
      routers_[i] = lab_->add_namespace("r" + side).value();
      auto inside = lab_->add_veth(hosts_[i], routers_[i]).value();
      auto outside = lab_->add_veth(routers_[i], out_).value();
      std::string net = kInsideNet[i];
      ASSERT_TRUE(lab_->add_address(hosts_[i], inside.a, net + ".2/24"));
      ASSERT_TRUE(lab_->add_address(routers_[i], inside.b, net + ".1/24"));
      ASSERT_TRUE(lab_->add_address(routers_[i], outside.a, std::string(kOutside[i]) + "/24"));
      ASSERT_TRUE(lab_->add_to_bridge(out_, outside.b, "br0"));
      ASSERT_TRUE(lab_->run_ok(hosts_[i], {"ip", "route", "add", "default", "via", net + ".1"}));
      ASSERT_TRUE(lab_->run_ok(routers_[i], {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
      if (v6) {
        std::string net6 = "2001:db8:" + std::to_string(i + 1) + "::";
        // No duplicate address detection: the addresses are usable at once.
        for (auto [ns, iface, addr] :
             {std::tuple{hosts_[i], inside.a, net6 + "2/64"},
              std::tuple{routers_[i], inside.b, net6 + "1/64"},
              std::tuple{routers_[i], outside.a, "2001:db8:ff::" + std::to_string(i + 1) + "/64"}})
          ASSERT_TRUE(lab_->run_ok(ns, {"ip", "addr", "add", addr, "dev", iface, "nodad"}));
        ASSERT_TRUE(
            lab_->run_ok(hosts_[i], {"ip", "-6", "route", "add", "default", "via", net6 + "1"}));
        ASSERT_TRUE(lab_->run_ok(routers_[i], {"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"}));
        std::string other6 = "2001:db8:" + std::to_string(2 - i) + "::/64";
        ASSERT_TRUE(lab_->run_ok(routers_[i], {"ip", "-6", "route", "add", other6, "via",
                                               "2001:db8:ff::" + std::to_string(2 - i)}));
        auto rules = lab_->dir() / ("fw6-" + side + ".nft");
        std::ofstream(rules) << "table ip6 guard6 {\n"
                             << "  chain guard { type filter hook forward priority filter;\n"
                             << "    policy drop;\n"
                             << "    ct state established,related accept\n"
                             << "    meta l4proto ipv6-icmp accept\n"
                             << "    iifname \"" << inside.b << "\" accept\n  }\n}\n";
        ASSERT_TRUE(lab_->run_ok(routers_[i], {"nft", "-f", rules.string()}));
      }
      // The outside knows the way to each home's inside network; a NAT lets nothing new in.
      ASSERT_TRUE(lab_->run_ok(out_, {"ip", "route", "add", net + ".0/24", "via", kOutside[i]}));
      if (nats[i] == Nat::None) continue;
      auto rules = lab_->dir() / ("nat-" + side + ".nft");
      std::ofstream(rules)
          << "table ip nat {\n"
          << "  chain outward { type nat hook postrouting priority srcnat;\n"
          << "    oifname \"" << outside.a << "\" masquerade"
          << (nats[i] == Nat::Random ? " random" : "") << "\n  }\n}\n"
          << "table ip filter {\n"
          << "  chain guard { type filter hook forward priority filter; policy drop;\n"
          << "    ct state established,related accept\n"
          << "    iifname \"" << inside.b
          << "\" accept\n  }\n"
          // Unasked-for packets to the router itself are dropped, as home routers
          // do, so that they leave no tracking entry that the NAT would then have
          // to map around with another port.
          << "  chain own { type filter hook input priority filter; policy accept;\n"
          << "    iifname \"" << outside.a << "\" ct state != established,related drop\n  }\n}\n";
      ASSERT_TRUE(lab_->run_ok(routers_[i], {"nft", "-f", rules.string()}));
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(
          lab_->run_ok(routers_[i], {"ip", "route", "add", std::string(kInsideNet[1 - i]) + ".0/24",
                                     "via", kOutside[1 - i]}));
    }

    auto pki_dir = lab_->dir() / "pki";
    auto pki = wisko_test::make_test_pki(pki_dir);
    ASSERT_TRUE(pki) << pki.error().chain();
    auto relay_id = wisko_test::issue_test_identity(pki_dir, "relay", std::string("IP:") + kRelay);
    ASSERT_TRUE(relay_id) << relay_id.error().chain();
    auto cert = lab_->dir() / "relay.crt", key = lab_->dir() / "relay.key";
    wisko_test::write_file(cert, relay_id->cert_pem);
    wisko_test::write_file(key, relay_id->key_pem);
    ::setenv("SSL_CERT_FILE", pki->ca_file.c_str(), 1);
    url_ = RelayUrl::parse(std::string("https://") + kRelay + ":4443/").value();
    std::vector<std::string> argv{WISKO_RELAY_BIN, "--listen",    std::string(kRelay) + ":4443",
                                  "--tls-cert",    cert.string(), "--tls-key",
                                  key.string()};
    if (!relay_stun) argv.insert(argv.end(), {"--stun", "off"});
    relay_ = lab_->spawn(out_, argv, "relay").value();
    ASSERT_TRUE(lab_->wait_for_log(relay_, "relay listening", 10s));
  }

  // Both endpoints, each once it knows its relay and, behind a NAT, its outside address; A's
  // with `transport_a`.
  void bind_both(bool expect_mapped = true, TransportConfig transport_a = {}) {
    for (int i = 0; i < 2; ++i) {
      runners_[i] = std::make_unique<NsRunner>(hosts_[i]);
      EndpointConfig c;
      c.relays = RelayChoice::custom({url_});
      if (i == 0) c.transport = transport_a;
      eps_[i] = wisko_test::bind_sink(*runners_[i], std::move(c));
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(within(10s,
                         [&] {
                           auto a = eps_[i]->addr();
                           return a.relay_urls() == std::vector{url_} &&
                                  (!expect_mapped || has_ip(a, kOutside[i]));
                         }))
          << "endpoint " << i << " lacks its relay or outside address";
    }
  }

  // A dials B with B's whole record, as the directory hands it out.
  Connection dial() {
    auto conn = runners_[0]->await(eps_[0]->connect(eps_[1]->addr(), "wisko/1"));
    if (!conn) throw std::runtime_error(conn.error().chain());
    return *conn;
  }

  // Sends `total` pattern bytes on one stream, in 1 MiB writes; `hold` waits before the last
  // 16 MiB until it is true. Completes with what the sink confirmed.
  std::future<Sent> send(Connection conn, std::uint64_t total, std::atomic<std::uint64_t>& written,
                         std::atomic<bool>* hold = nullptr) {
    return asio::co_spawn(
        runners_[0]->io(),
        [](Connection c, std::uint64_t total, std::atomic<std::uint64_t>& written,
           std::atomic<bool>* hold) -> Task<Sent> {
          Sent out;
          auto s = co_await c.open_bi();
          if (!s) co_return Sent{0, s.error().chain()};
          constexpr std::size_t kChunk = 1 << 20;
          std::vector<std::uint8_t> chunk(kChunk);
          asio::steady_timer pause(co_await asio::this_coro::executor);
          while (written < total) {
            if (hold && !*hold && written + 16 * kChunk >= total) {
              pause.expires_after(20ms);
              co_await pause.async_wait(asio::use_awaitable);
              continue;
            }
            for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = pattern(written + i);
            if (auto w = co_await s->send.write_all(chunk); !w)
              co_return Sent{0, w.error().chain()};
            written += kChunk;
          }
          if (auto f = co_await s->send.finish(); !f) co_return Sent{0, f.error().chain()};
          std::vector<std::uint8_t> answer(9);
          if (auto r = co_await s->recv.read_exact(answer); !r)
            co_return Sent{0, r.error().chain()};
          if (answer[8] != 1) co_return Sent{0, "the sink saw other bytes than were sent"};
          for (int i = 0; i < 8; ++i) out.written |= std::uint64_t(answer[i]) << (8 * i);
          co_return out;
        }(std::move(conn), total, written, hold),
        asio::use_future);
  }

  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::unique_ptr<NetLab> lab_;
  std::string out_, hosts_[2], routers_[2];
  RelayUrl url_;
  int relay_ = -1;
  std::unique_ptr<NsRunner> runners_[2];
  std::shared_ptr<Endpoint> eps_[2];
};

// Waits for `done` and checks that the sink confirmed all `total` bytes.
void expect_delivered(std::future<Sent>& done, std::uint64_t total, std::chrono::seconds limit) {
  ASSERT_EQ(done.wait_for(limit), std::future_status::ready) << "not done in time";
  auto sent = done.get();
  ASSERT_FALSE(sent.error) << *sent.error;
  EXPECT_EQ(sent.written, total);
}

double direct_share(const ConnectionStats& s) {
  double all = static_cast<double>(s.bytes_sent + s.bytes_received);
  return all == 0 ? 0 : 1.0 - static_cast<double>(s.bytes_relayed) / all;
}

TEST_F(NatNetnsTest, BehindPortKeepingNatsTheConnectionGoesDirectAndCarriesTheTransferThere) {
  ASSERT_NO_FATAL_FAILURE(build(Nat::PortKeeping, Nat::PortKeeping));
  ASSERT_NO_FATAL_FAILURE(bind_both());
  auto conn = dial();
  std::atomic<std::uint64_t> written{0};
  constexpr std::uint64_t kTotal = 1ull << 30;
  auto done = send(conn, kTotal, written);
  auto to_direct = within(5s, [&] { return !selected_is_relay(conn); });
  ASSERT_TRUE(to_direct) << "still on the relay after 5 s";
  ASSERT_NO_FATAL_FAILURE(expect_delivered(done, kTotal, 120s));
  auto share = direct_share(conn.stats());
  std::cout << "[ nat ] direct after " << to_direct->count() << " ms, " << share * 100
            << " % of the bytes direct\n";
  EXPECT_GE(share, 0.95);
  EXPECT_FALSE(selected_is_relay(conn));
}

TEST_F(NatNetnsTest, OneSideBehindANatAndTheOtherReachableGoDirect) {
  // B, the side dialled, is the one behind the NAT: A's first packets to it are dropped, and only
  // B's own probes open the way.
  ASSERT_NO_FATAL_FAILURE(build(Nat::None, Nat::PortKeeping));
  ASSERT_NO_FATAL_FAILURE(bind_both(false));
  ASSERT_TRUE(within(10s, [&] { return has_ip(eps_[1]->addr(), kOutside[1]); }));
  auto conn = dial();
  std::atomic<std::uint64_t> written{0};
  auto done = send(conn, 64ull << 20, written);
  EXPECT_TRUE(within(5s, [&] { return !selected_is_relay(conn); })) << "still on the relay";
  ASSERT_NO_FATAL_FAILURE(expect_delivered(done, 64ull << 20, 60s));
}

TEST_F(NatNetnsTest, BehindEndpointDependentNatsTheTransferStaysOnTheRelayWithoutChurn) {
  ASSERT_NO_FATAL_FAILURE(build(Nat::Random, Nat::Random));
  ASSERT_NO_FATAL_FAILURE(bind_both());
  auto conn = dial();
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> hold{false};
  constexpr std::uint64_t kTotal = 64ull << 20;
  auto done = send(conn, kTotal, written, &hold);
  constexpr std::string_view kLine = "no direct path answered";
  // Through the quick probes and a while of the slow ones, never off the relay.
  bool left_relay = false;
  auto told = within(15s, [&] {
    left_relay |= !selected_is_relay(conn);
    return log_->count(kLine) >= 1;
  });
  within(6s, [&] {
    left_relay |= !selected_is_relay(conn);
    return false;
  });
  hold = true;
  ASSERT_NO_FATAL_FAILURE(expect_delivered(done, kTotal, 60s));
  EXPECT_TRUE(told) << "nothing said of the relay";
  EXPECT_EQ(log_->count(kLine), 1u);
  EXPECT_FALSE(left_relay);
  EXPECT_EQ(log_->count("now direct"), 0u);
  EXPECT_LT(direct_share(conn.stats()), 0.01);
}

TEST_F(NatNetnsTest, APathThatDropsFullSizedPacketsIsTriedAfterGrowingPausesWhileTheRelayCarries) {
  ASSERT_NO_FATAL_FAILURE(build(Nat::PortKeeping, Nat::PortKeeping));
  // Router A drops UDP datagrams over 1,000 bytes: probes and their answers pass, QUIC's
  // full-sized packets (a path challenge among them) do not.
  auto rules = lab_->dir() / "small.nft";
  std::ofstream(rules) << "table ip small {\n"
                       << "  chain cap { type filter hook forward priority filter - 10;\n"
                       << "    meta l4proto udp meta length gt 1000 drop\n  }\n}\n";
  ASSERT_TRUE(lab_->run_ok(routers_[0], {"nft", "-f", rules.string()}));
  TransportConfig t;
  t.direct_retry_pauses = {300ms, 1500ms, 3000ms};
  ASSERT_NO_FATAL_FAILURE(bind_both(true, t));
  auto conn = dial();
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> hold{false};
  constexpr std::uint64_t kTotal = 64ull << 20;
  auto start = std::chrono::steady_clock::now();
  auto done = send(conn, kTotal, written, &hold);
  constexpr std::string_view kFailed = "did not validate", kTried = "trying direct path";
  bool left_relay = false;
  std::optional<double> took;  // until the held tail
  auto tried = within(30s, [&] {
    left_relay |= !selected_is_relay(conn);
    if (!took && written + (16ull << 20) >= kTotal)
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return log_->count(kTried) >= 3;
  });
  hold = true;
  ASSERT_NO_FATAL_FAILURE(expect_delivered(done, kTotal, 60s));
  ASSERT_TRUE(tried) << "the direct path was not tried three times";
  // The pause between a failure and the next try.
  auto failed = log_->times(kFailed), tries = log_->times(kTried);
  ASSERT_GE(failed.size(), 2u);
  auto pause = [&](std::size_t i) {
    return std::chrono::duration<double>(tries[i + 1] - failed[i]).count();
  };
  std::cout << "[ nat ] tried again after " << pause(0) << " s, then " << pause(1) << " s; "
            << static_cast<double>(kTotal - (16ull << 20)) / took.value_or(1e9) / 1e6
            << " MB/s through the relay meanwhile\n";
  EXPECT_GE(pause(0), 0.25);
  EXPECT_GT(pause(1), pause(0) + 0.8);
  EXPECT_FALSE(left_relay);
  EXPECT_LT(direct_share(conn.stats()), 0.01);
}

TEST_F(NatNetnsTest, GlobalIpv6AddressesBehindStatefulFirewallsOpenToTheSameProbes) {
  // IPv4 behind endpoint-dependent NATs, which no probe gets through: only IPv6 can go direct.
  ASSERT_NO_FATAL_FAILURE(build(Nat::Random, Nat::Random, true, true));
  ASSERT_NO_FATAL_FAILURE(bind_both());
  ASSERT_TRUE(within(5s, [&] { return has_ip(eps_[1]->addr(), "2001:db8:2::2"); }));
  auto conn = dial();
  std::atomic<std::uint64_t> written{0};
  auto done = send(conn, 64ull << 20, written);
  auto direct_v6 = [&] {
    for (const auto& p : conn.paths()) {
      const auto* a = std::get_if<SocketAddr>(&p.remote);
      if (p.selected && a && a->address().to_string() == "2001:db8:2::2") return true;
    }
    return false;
  };
  EXPECT_TRUE(within(5s, direct_v6)) << "not direct over IPv6";
  ASSERT_NO_FATAL_FAILURE(expect_delivered(done, 64ull << 20, 60s));
}

TEST_F(NatNetnsTest, ATransferOutlivesTheRoutersForgettingTheirMappings) {
  ASSERT_NO_FATAL_FAILURE(build(Nat::PortKeeping, Nat::PortKeeping));
  ASSERT_NO_FATAL_FAILURE(bind_both());
  auto conn = dial();
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> hold{false};
  constexpr std::uint64_t kTotal = 256ull << 20;
  auto done = send(conn, kTotal, written, &hold);
  ASSERT_TRUE(within(5s, [&] { return !selected_is_relay(conn); })) << "never went direct";
  ASSERT_TRUE(within(30s, [&] { return written >= 32ull << 20; }));
  for (const auto& r : routers_) ASSERT_TRUE(lab_->run_ok(r, {"conntrack", "-F"}));
  // Give the paths a moment to notice, and the transfer to go on over whichever holds.
  std::this_thread::sleep_for(4s);
  hold = true;
  ASSERT_NO_FATAL_FAILURE(expect_delivered(done, kTotal, 120s));
}

TEST_F(NatNetnsTest, CoturnTellsTheEndpointItsOutsideAddressAndReadsTheRelaysAnswer) {
  if (auto missing = wisko_test::missing_tools({"turnserver", "turnutils_stunclient"});
      !missing.empty())
    GTEST_SKIP() << missing;
  ASSERT_NO_FATAL_FAILURE(build(Nat::PortKeeping, Nat::PortKeeping, false));
  auto turn = lab_->spawn(out_,
                          {"turnserver", "-n", "--stun-only", "--listening-ip", kRelay,
                           "--listening-port", "3478", "--no-tls", "--no-dtls", "--no-cli",
                           "--log-file=stdout", "--pidfile", (lab_->dir() / "turn.pid").string()},
                          "coturn", NetLab::SpawnOptions{{}, true});
  ASSERT_TRUE(turn);
  auto answers = [&](const std::string& ns, std::string_view want) {
    return within(10s, [&] {
      auto r = lab_->run(ns, {"turnutils_stunclient", "-p", "3478", kRelay}, 2s);
      return r && r->ok() && r->output.find(want) != std::string::npos;
    });
  };
  ASSERT_TRUE(answers(hosts_[0], std::string("UDP reflexive addr: ") + kOutside[0] + ":"))
      << lab_->log_of(*turn);
  // The endpoint behind router A learns its outside address from coturn.
  ASSERT_NO_FATAL_FAILURE(bind_both());

  // And coturn's client reads wisko-relay's answer: the relay again, now with its STUN port.
  lab_->stop(*turn);
  lab_->stop(relay_);
  auto relay = lab_->spawn(
      out_,
      {WISKO_RELAY_BIN, "--listen", std::string(kRelay) + ":4443", "--tls-cert",
       (lab_->dir() / "relay.crt").string(), "--tls-key", (lab_->dir() / "relay.key").string()},
      "relay2");
  ASSERT_TRUE(relay);
  ASSERT_TRUE(lab_->wait_for_log(*relay, "STUN on UDP", 10s));
  EXPECT_TRUE(answers(hosts_[1], std::string("UDP reflexive addr: ") + kOutside[1] + ":"));
}

}  // namespace

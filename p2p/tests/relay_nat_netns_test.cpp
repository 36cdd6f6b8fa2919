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

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log_lines.hpp"
#include "netns/hosts.hpp"
#include "process/child_process.hpp"
#include "wisko_base/log.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using namespace wisko_p2p;
using wisko_test::delivered;
using wisko_test::LogLines;
using wisko_test::NetLab;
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

class NatNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = wisko_test::netns_unavailable()) GTEST_SKIP() << *why;
    const char* filter = std::getenv("WISKO_LOG");
    wisko_base::log::init(filter ? filter : "wisko_p2p=info,warn");
    wisko_base::log::add_sink(log_);
    net_ = wisko_test::NetnsTopology::create().value();
  }

  void TearDown() override {
    net_.reset();
    wisko_base::log::remove_sink(log_);
  }

  NetLab& lab() { return net_->lab(); }

  // The two homes and the outside link; the relay, with its STUN port unless `relay_stun` is
  // false. With `v6` each home also has a global IPv6 network, 2001:db8:1::/64 and
  // 2001:db8:2::/64, behind its router's stateful firewall (and no NAT).
  void build(Nat a, Nat b, bool relay_stun = true, bool v6 = false) {
    auto& lab = net_->lab();
    out_ = lab.add_namespace("o").value();
    ASSERT_TRUE(lab.add_bridge(out_, "br0"));
    ASSERT_TRUE(lab.add_address(out_, "br0", std::string(kRelay) + "/24"));
    const Nat nats[] = {a, b};
    for (int i = 0; i < 2; ++i) {
      std::string side = i == 0 ? "a" : "b";
      homes_[i] = net_->add_host("h" + side).value();
      const auto& host = homes_[i]->ns();
      const auto& router = routers_[i] = lab.add_namespace("r" + side).value();
      auto inside = lab.add_veth(host, router).value();
      std::string net = kInsideNet[i];
      ASSERT_TRUE(lab.add_address(host, inside.a, net + ".2/24"));
      ASSERT_TRUE(lab.add_address(router, inside.b, net + ".1/24"));
      auto outside =
          lab.add_bridge_port(router, out_, "br0", std::string(kOutside[i]) + "/24").value();
      ASSERT_TRUE(lab.run_ok(host, {"ip", "route", "add", "default", "via", net + ".1"}));
      ASSERT_TRUE(lab.run_ok(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
      if (v6) {
        std::string net6 = "2001:db8:" + std::to_string(i + 1) + "::";
        ASSERT_TRUE(lab.add_address(host, inside.a, net6 + "2/64"));
        ASSERT_TRUE(lab.add_address(router, inside.b, net6 + "1/64"));
        ASSERT_TRUE(
            lab.add_address(router, outside.a, "2001:db8:ff::" + std::to_string(i + 1) + "/64"));
        ASSERT_TRUE(lab.run_ok(host, {"ip", "-6", "route", "add", "default", "via", net6 + "1"}));
        ASSERT_TRUE(lab.run_ok(router, {"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"}));
        std::string other6 = "2001:db8:" + std::to_string(2 - i) + "::/64";
        ASSERT_TRUE(lab.run_ok(router, {"ip", "-6", "route", "add", other6, "via",
                                        "2001:db8:ff::" + std::to_string(2 - i)}));
        auto rules = lab.dir() / ("fw6-" + side + ".nft");
        std::ofstream(rules) << "table ip6 guard6 {\n"
                             << "  chain guard { type filter hook forward priority filter;\n"
                             << "    policy drop;\n"
                             << "    ct state established,related accept\n"
                             << "    meta l4proto ipv6-icmp accept\n"
                             << "    iifname \"" << inside.b << "\" accept\n  }\n}\n";
        ASSERT_TRUE(lab.run_ok(router, {"nft", "-f", rules.string()}));
      }
      // The outside knows the way to each home's inside network; a NAT lets nothing new in.
      ASSERT_TRUE(lab.run_ok(out_, {"ip", "route", "add", net + ".0/24", "via", kOutside[i]}));
      if (nats[i] == Nat::None) continue;
      auto rules = lab.dir() / ("nat-" + side + ".nft");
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
      ASSERT_TRUE(lab.run_ok(router, {"nft", "-f", rules.string()}));
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(
          lab.run_ok(routers_[i], {"ip", "route", "add", std::string(kInsideNet[1 - i]) + ".0/24",
                                   "via", kOutside[1 - i]}));
    }

    std::vector<std::string> extra;
    if (!relay_stun) extra = {"--stun", "off"};
    auto relay = net_->add_relay(out_, kRelay, WISKO_RELAY_BIN, extra);
    ASSERT_TRUE(relay) << relay.error().chain();
    relay_ = *relay;
  }

  // Both endpoints, each once it knows its relay and, behind a NAT, its outside address; A's
  // with `transport_a`.
  void bind_both(bool expect_mapped = true, TransportConfig transport_a = {}) {
    for (int i = 0; i < 2; ++i) {
      EndpointConfig c;
      c.relays = RelayChoice::custom({relay_->url()});
      if (i == 0) c.transport = transport_a;
      homes_[i]->bind(std::move(c));
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(within(10s,
                         [&] {
                           auto a = homes_[i]->ep().addr();
                           return a.relay_urls() == std::vector{relay_->url()} &&
                                  (!expect_mapped || has_ip(a, kOutside[i]));
                         }))
          << "endpoint " << i << " lacks its relay or outside address";
    }
  }

  // A dials B with B's whole record, as the directory hands it out.
  Connection dial() {
    auto conn = homes_[0]->connect(homes_[1]->ep().addr());
    if (!conn) throw std::runtime_error(conn.error().chain());
    return *conn;
  }

  // A sends `total` pattern bytes on one stream, in 1 MiB writes; with `held` the last 16 MiB
  // wait for the send's release.
  wisko_test::PatternSend send(const Connection& conn, std::uint64_t total, bool held = false) {
    return homes_[0]->start_send(conn, total,
                                 {.chunk = 1 << 20, .hold_tail = held ? 16ull << 20 : 0});
  }

  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::unique_ptr<wisko_test::NetnsTopology> net_;
  wisko_test::NetnsHost* homes_[2] = {};
  std::string out_, routers_[2];
  wisko_test::NetnsRelay* relay_ = nullptr;
};

double direct_share(const ConnectionStats& s) {
  double all = static_cast<double>(s.bytes_sent + s.bytes_received);
  return all == 0 ? 0 : 1.0 - static_cast<double>(s.bytes_relayed) / all;
}

TEST_F(NatNetnsTest, BehindPortKeepingNatsTheConnectionGoesDirectAndCarriesTheTransferThere) {
  ASSERT_NO_FATAL_FAILURE(build(Nat::PortKeeping, Nat::PortKeeping));
  ASSERT_NO_FATAL_FAILURE(bind_both());
  auto conn = dial();
  constexpr std::uint64_t kTotal = 1ull << 30;
  auto sent = send(conn, kTotal);
  auto to_direct = within(5s, [&] { return !selected_is_relay(conn); });
  ASSERT_TRUE(to_direct) << "still on the relay after 5 s";
  ASSERT_TRUE(delivered(sent.wait(120s), kTotal));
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
  ASSERT_TRUE(within(10s, [&] { return has_ip(homes_[1]->ep().addr(), kOutside[1]); }));
  auto conn = dial();
  auto sent = send(conn, 64ull << 20);
  EXPECT_TRUE(within(5s, [&] { return !selected_is_relay(conn); })) << "still on the relay";
  ASSERT_TRUE(delivered(sent.wait(60s), 64ull << 20));
}

TEST_F(NatNetnsTest, BehindEndpointDependentNatsTheTransferStaysOnTheRelayWithoutChurn) {
  ASSERT_NO_FATAL_FAILURE(build(Nat::Random, Nat::Random));
  ASSERT_NO_FATAL_FAILURE(bind_both());
  auto conn = dial();
  constexpr std::uint64_t kTotal = 64ull << 20;
  auto sent = send(conn, kTotal, true);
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
  sent.release();
  ASSERT_TRUE(delivered(sent.wait(60s), kTotal));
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
  auto rules = lab().dir() / "small.nft";
  std::ofstream(rules) << "table ip small {\n"
                       << "  chain cap { type filter hook forward priority filter - 10;\n"
                       << "    meta l4proto udp meta length gt 1000 drop\n  }\n}\n";
  ASSERT_TRUE(lab().run_ok(routers_[0], {"nft", "-f", rules.string()}));
  TransportConfig t;
  t.direct_retry_pauses = {300ms, 1500ms, 3000ms};
  ASSERT_NO_FATAL_FAILURE(bind_both(true, t));
  auto conn = dial();
  constexpr std::uint64_t kTotal = 64ull << 20;
  auto start = std::chrono::steady_clock::now();
  auto sent = send(conn, kTotal, true);
  constexpr std::string_view kFailed = "did not validate", kTried = "trying direct path";
  bool left_relay = false;
  std::optional<double> took;  // until the held tail
  auto tried = within(30s, [&] {
    left_relay |= !selected_is_relay(conn);
    if (!took && sent.written() + (16ull << 20) >= kTotal)
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return log_->count(kTried) >= 3;
  });
  sent.release();
  ASSERT_TRUE(delivered(sent.wait(60s), kTotal));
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
  ASSERT_TRUE(within(5s, [&] { return has_ip(homes_[1]->ep().addr(), "2001:db8:2::2"); }));
  auto conn = dial();
  auto sent = send(conn, 64ull << 20);
  auto direct_v6 = [&] {
    for (const auto& p : conn.paths()) {
      const auto* a = std::get_if<SocketAddr>(&p.remote);
      if (p.selected && a && a->address().to_string() == "2001:db8:2::2") return true;
    }
    return false;
  };
  EXPECT_TRUE(within(5s, direct_v6)) << "not direct over IPv6";
  ASSERT_TRUE(delivered(sent.wait(60s), 64ull << 20));
}

TEST_F(NatNetnsTest, ATransferOutlivesTheRoutersForgettingTheirMappings) {
  ASSERT_NO_FATAL_FAILURE(build(Nat::PortKeeping, Nat::PortKeeping));
  ASSERT_NO_FATAL_FAILURE(bind_both());
  auto conn = dial();
  constexpr std::uint64_t kTotal = 256ull << 20;
  auto sent = send(conn, kTotal, true);
  ASSERT_TRUE(within(5s, [&] { return !selected_is_relay(conn); })) << "never went direct";
  ASSERT_TRUE(within(30s, [&] { return sent.written() >= 32ull << 20; }));
  for (const auto& r : routers_) ASSERT_TRUE(lab().run_ok(r, {"conntrack", "-F"}));
  // Give the paths a moment to notice, and the transfer to go on over whichever holds.
  std::this_thread::sleep_for(4s);
  sent.release();
  ASSERT_TRUE(delivered(sent.wait(120s), kTotal));
}

TEST_F(NatNetnsTest, CoturnTellsTheEndpointItsOutsideAddressAndReadsTheRelaysAnswer) {
  if (auto missing = wisko_test::missing_tools({"turnserver", "turnutils_stunclient"});
      !missing.empty())
    GTEST_SKIP() << missing;
  ASSERT_NO_FATAL_FAILURE(build(Nat::PortKeeping, Nat::PortKeeping, false));
  auto turn = lab().spawn(out_,
                          {"turnserver", "-n", "--stun-only", "--listening-ip", kRelay,
                           "--listening-port", "3478", "--no-tls", "--no-dtls", "--no-cli",
                           "--log-file=stdout", "--pidfile", (lab().dir() / "turn.pid").string()},
                          "coturn", NetLab::SpawnOptions{{}, true});
  ASSERT_TRUE(turn);
  auto answers = [&](const std::string& ns, std::string_view want) {
    return within(10s, [&] {
      auto r = lab().run(ns, {"turnutils_stunclient", "-p", "3478", kRelay}, 2s);
      return r && r->ok() && r->output.find(want) != std::string::npos;
    });
  };
  ASSERT_TRUE(answers(homes_[0]->ns(), std::string("UDP reflexive addr: ") + kOutside[0] + ":"))
      << lab().log_of(*turn);
  // The endpoint behind router A learns its outside address from coturn.
  ASSERT_NO_FATAL_FAILURE(bind_both());

  // And coturn's client reads wisko-relay's answer: the relay again, now with its STUN port.
  lab().stop(*turn);
  relay_->stop();
  ASSERT_TRUE(relay_->start({}, "STUN on UDP"));
  EXPECT_TRUE(answers(homes_[1]->ns(), std::string("UDP reflexive addr: ") + kOutside[1] + ":"));
}

}  // namespace

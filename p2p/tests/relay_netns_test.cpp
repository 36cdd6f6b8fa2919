// Two endpoints in network namespaces of their own, A and B, and the relay program in a third,
// joined by veth pairs and a bridge (with a fourth host on it). nftables drops direct UDP between A
// and B, so that only the relay joins them until the rule goes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log/log_lines.hpp"
#include "netns/hosts.hpp"
#include "wisko_base/log.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wisko_p2p;
using wisko_test::delivered;
using wisko_test::LogLines;
using wisko_test::selected_is_relay;
using wisko_test::within;

constexpr const char* kA = "10.77.0.1";
constexpr const char* kB = "10.77.0.2";
constexpr const char* kRelay = "10.77.0.3";
constexpr const char* kImpostor = "10.77.0.4";
constexpr std::uint64_t kTotal = 200ull << 20;
constexpr std::size_t kChunk = 1 << 20;

class RelayNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = wisko_test::netns_unavailable()) GTEST_SKIP() << *why;
    wisko_base::log::init_from_env();
    net_ = wisko_test::NetnsTopology::create().value();
    auto& lab = net_->lab();
    a_ = net_->add_host("a").value();
    b_ = net_->add_host("b").value();
    r_ = lab.add_namespace("r").value();
    // A fourth host on the link, for a test that needs one: made with the others, as a port
    // added to the bridge later may change its address under the running endpoints.
    i_ = lab.add_namespace("i").value();
    ASSERT_TRUE(lab.add_bridge(r_, "br0"));
    ASSERT_TRUE(lab.add_bridge_port(a_->ns(), r_, "br0", std::string(kA) + "/24"));
    ASSERT_TRUE(lab.add_bridge_port(b_->ns(), r_, "br0", std::string(kB) + "/24"));
    ASSERT_TRUE(lab.add_bridge_port(i_, r_, "br0", std::string(kImpostor) + "/24"));
    ASSERT_TRUE(lab.add_address(r_, "br0", std::string(kRelay) + "/24"));
    auto relay = net_->add_relay(r_, kRelay, WISKO_RELAY_BIN);
    ASSERT_TRUE(relay) << relay.error().chain();
    relay_ = *relay;

    EndpointConfig c;
    c.relays = RelayChoice::custom({relay_->url()});
    net_->bind_hosts(c);
  }

  // Direct UDP between A and B dropped in both directions, or allowed again.
  void drop_direct(bool drop) {
    auto& lab = net_->lab();
    for (auto [ns, from] : {std::pair{a_->ns(), kB}, std::pair{b_->ns(), kA}}) {
      if (drop) {
        ASSERT_TRUE(lab.run_ok(ns, {"nft", "add", "table", "inet", "t"}));
        ASSERT_TRUE(lab.run_ok(ns, {"nft", "add", "chain", "inet", "t", "input",
                                    "{ type filter hook input priority 0; policy accept; }"}));
        ASSERT_TRUE(lab.run_ok(ns, {"nft", "add", "rule", "inet", "t", "input", "ip", "saddr", from,
                                    "meta", "l4proto", "udp", "drop"}));
        // The endpoints also reach each other over link-local IPv6; the relay runs over TCP.
        ASSERT_TRUE(lab.run_ok(ns, {"nft", "add", "rule", "inet", "t", "input", "meta", "nfproto",
                                    "ipv6", "meta", "l4proto", "udp", "drop"}));
      } else {
        ASSERT_TRUE(lab.run_ok(ns, {"nft", "delete", "table", "inet", "t"}));
      }
    }
  }

  bool has_relay(const wisko_test::NetnsHost& h) {
    return h.ep().addr().relay_urls() == std::vector{relay_->url()};
  }
  bool both_have_relay() { return has_relay(*a_) && has_relay(*b_); }

  std::unique_ptr<wisko_test::NetnsTopology> net_;
  wisko_test::NetnsHost *a_ = nullptr, *b_ = nullptr;
  std::string r_, i_;
  wisko_test::NetnsRelay* relay_ = nullptr;
};

TEST_F(RelayNetnsTest, RelayCarriesTheTransferAndTheConnectionMovesDirectAndBack) {
  drop_direct(true);
  ASSERT_TRUE(within(10s, [&] { return both_have_relay(); }));
  auto conn = a_->connect(b_->by_relay(relay_->url()));
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_TRUE(selected_is_relay(*conn));

  // Paced, and the last part held back until the path moves are seen.
  auto send = a_->start_send(
      *conn, kTotal, {.chunk = kChunk, .pace = 15ms, .hold_tail = 16 * kChunk, .hold_poll = 50ms});
  ASSERT_TRUE(within(30s, [&] { return send.written() >= 8ull << 20; }));
  EXPECT_TRUE(selected_is_relay(*conn));
  drop_direct(false);
  // Probes slow down the longer a connection stays on the relay; a sanitizer build gets here
  // late.
  auto to_direct = within(30s, [&] { return !selected_is_relay(*conn); });
  ASSERT_TRUE(to_direct) << "still on the relay after 30 s";
  std::uint64_t relayed = conn->stats().bytes_relayed;
  drop_direct(true);
  auto to_relay = within(15s, [&] { return selected_is_relay(*conn); });
  ASSERT_TRUE(to_relay) << "still on the dead direct path";
  send.release();
  std::cout << "[ relay ] moved direct after " << to_direct->count() << " ms, back to the relay "
            << to_relay->count() << " ms after the drop\n";

  EXPECT_TRUE(delivered(send.wait(120s), kTotal));
  EXPECT_GT(conn->stats().bytes_relayed, relayed);  // the tail went through the relay again
  EXPECT_TRUE(selected_is_relay(*conn));
}

// Idle, a direct path stays quiet: its keep-alives are for the NATs on the way, seconds apart.
// Once it is dead, a write on it brings the connection back to the relay within seconds.
TEST_F(RelayNetnsTest, AnIdleDirectPathStaysQuietAndAWriteOnceItIsDeadGoesBackToTheRelay) {
  ASSERT_TRUE(within(10s, [&] { return both_have_relay(); }));
  auto conn = a_->connect(b_->by_relay(relay_->url()));
  ASSERT_TRUE(conn) << conn.error().chain();
  ASSERT_TRUE(within(10s, [&] { return !selected_is_relay(*conn); })) << "never went direct";
  // A path just taken counts as in use for a few seconds, with keep-alives every second, and the
  // move's own exchanges (the server's look at the relay path it left) end within some more.
  std::this_thread::sleep_for(8s);
  auto before = conn->stats();
  std::this_thread::sleep_for(2500ms);
  auto after = conn->stats();
  EXPECT_EQ(after.bytes_sent - before.bytes_sent, 0u);
  EXPECT_EQ(after.bytes_received - before.bytes_received, 0u);
  ASSERT_FALSE(selected_is_relay(*conn));

  drop_direct(true);
  auto sent = a_->start_send(*conn, 1000);
  auto to_relay = within(15s, [&] { return selected_is_relay(*conn); });
  ASSERT_TRUE(to_relay) << "still on the dead direct path";
  std::cout << "[ relay ] back to the relay " << to_relay->count() << " ms after the write\n";
  EXPECT_TRUE(delivered(sent.wait(30s), 1000));
}

// A host on the same network that sees the probes, answers each with its nonce and knows nothing
// else: what it can do to a connection.
class Impostor {
 public:
  Impostor(const std::string& ns, std::uint16_t port) {
    thread_ = std::thread([this, ns, port] {
      if (!wisko_test::enter_netns(ns)) return;
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      timeval tv{0, 50'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      ::inet_pton(AF_INET, kImpostor, &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
      while (!stop_) {
        std::uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n == 10 && buf[0] == 0 && buf[1] == 'P') {
          std::uint64_t nonce;
          std::memcpy(&nonce, buf + 2, 8);
          if (nonce == 0) continue;
          buf[1] = 'Q';
          ::sendto(fd, buf, 10, 0, reinterpret_cast<sockaddr*>(&from), len);
          ++answered;
        } else if (n >= 1200 && (buf[0] & 0x80) == 0) {
          ++challenged;  // a short-header packet as big as a path challenge
        }
      }
      ::close(fd);
    });
  }
  ~Impostor() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<int> answered{0}, challenged{0};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(RelayNetnsTest, AnImpostorAnsweringTheProbesLeavesTheConnectionOnTheRelayAndThePeerMovesIt) {
  auto log = std::make_shared<LogLines>();
  wisko_base::log::init(std::getenv("WISKO_LOG") ? std::getenv("WISKO_LOG")
                                                 : "wisko_p2p=info,warn");
  wisko_base::log::add_sink(log);
  constexpr std::uint16_t kPort = 4000;
  Impostor impostor(i_, kPort);
  drop_direct(true);
  ASSERT_TRUE(within(10s, [&] { return both_have_relay(); }));
  // B's record, as a directory might hand it out, names the impostor's address among B's.
  auto record = b_->by_relay(relay_->url());
  record.add(SocketAddr(asio::ip::make_address(kImpostor), kPort));
  auto conn = a_->connect(record);
  ASSERT_TRUE(conn) << conn.error().chain();

  bool left_relay = false;
  auto failed = within(10s, [&] {
    left_relay |= !selected_is_relay(*conn);
    return log->count("did not validate") >= 1;
  });
  EXPECT_TRUE(failed) << "no validation of the impostor's path failed";
  EXPECT_GE(impostor.answered, 1);
  EXPECT_GE(impostor.challenged, 1);
  EXPECT_FALSE(left_relay);
  EXPECT_EQ(log->count("now direct"), 0u);

  // The real peer's answers get through: its path validates and the connection moves there.
  drop_direct(false);
  auto direct = within(10s, [&] {
    for (const auto& p : conn->paths()) {
      const auto* a = std::get_if<SocketAddr>(&p.remote);
      if (p.selected && a) return a->address().to_string() == kB;
    }
    return false;
  });
  EXPECT_TRUE(direct) << "not moved to B's own address";
  wisko_base::log::remove_sink(log);
}

// Long on the relay, past the quick probe rounds and into the slow ones, a connection still
// takes the direct path once it opens, at the next slow round.
TEST_F(RelayNetnsTest, APathUnblockedAfterALongStayOnTheRelayIsUsedAgain) {
  drop_direct(true);
  ASSERT_TRUE(within(10s, [&] { return both_have_relay(); }));
  auto conn = a_->connect(b_->by_relay(relay_->url()));
  ASSERT_TRUE(conn) << conn.error().chain();
  // Some four seconds of quick rounds, then rounds 5 s apart and half as long again each time.
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(selected_is_relay(*conn));
  drop_direct(false);
  // The next round is due some ten seconds on; a loaded machine gets there late.
  auto to_direct = within(60s, [&] { return !selected_is_relay(*conn); });
  ASSERT_TRUE(to_direct) << "still on the relay a minute after the path opened";
  std::cout << "[ relay ] moved direct " << to_direct->count() << " ms after the path opened\n";
  EXPECT_TRUE(delivered(a_->send(*conn, 1000), 1000));
}

TEST_F(RelayNetnsTest, BothEndpointsAreReachableThroughARestartedRelay) {
  drop_direct(true);
  ASSERT_TRUE(within(10s, [&] { return both_have_relay(); }));
  relay_->stop();
  // The relay ends its clients' connections as it stops, and the system ends any left when it
  // exits, which stop() waits for: both have been told, and the limit is room for a loaded
  // machine to take the news in.
  ASSERT_TRUE(within(10s, [&] { return !has_relay(*a_) && !has_relay(*b_); }));
  ASSERT_TRUE(relay_->start());
  ASSERT_TRUE(within(20s, [&] { return both_have_relay(); }));
  // Either way round.
  for (auto [from, to] : {std::pair{a_, b_}, std::pair{b_, a_}}) {
    auto conn = from->connect(to->by_relay(relay_->url()));
    ASSERT_TRUE(conn) << conn.error().chain();
    EXPECT_TRUE(selected_is_relay(*conn));
    EXPECT_TRUE(delivered(from->send(*conn, 1000), 1000));
  }
}

}  // namespace

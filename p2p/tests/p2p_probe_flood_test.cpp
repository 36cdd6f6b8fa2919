// Probes of direct paths while strangers flood an endpoint with them from thousands of loopback
// ports: a peer's probes still get their answers, what the endpoint keeps of strangers stays
// within its fixed bounds, and a connection that starts on the relay still goes direct. And a
// STUN-shaped datagram far larger than any answer is refused, even one that answers a query.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "endpoint_state.hpp"
#include "relay_endpoints_fixture.hpp"
#include "wisko_p2p/endpoint.hpp"
#include "wisko_p2p/stun.hpp"

namespace wisko_test::relay_fixture {
namespace {

std::vector<std::uint8_t> probe(char kind, std::uint64_t nonce) {
  std::vector<std::uint8_t> p{0, static_cast<std::uint8_t>(kind)};
  for (int i = 0; i < 8; ++i) p.push_back(reinterpret_cast<const std::uint8_t*>(&nonce)[i]);
  return p;
}

sockaddr_in loopback_port(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A plain UDP socket on 127.0.0.1 that reads with a time-out.
class RawUdp {
 public:
  RawUdp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 300'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto sa = loopback_port(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RawUdp() { ::close(fd_); }
  SocketAddr addr() const { return {asio::ip::address_v4::loopback(), port_}; }
  void send_to(std::uint16_t port, std::span<const std::uint8_t> data) {
    auto sa = loopback_port(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // The next datagram, or nothing within 300 ms.
  std::optional<std::vector<std::uint8_t>> recv() {
    std::vector<std::uint8_t> buf(2048);
    auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Strangers: probes with random nonces to a port on 127.0.0.1, a few from each source and then
// from a fresh one (sockets on new ports in turn), at about kRate a second, until stopped or a
// minute is over.
class ProbeFlood {
 public:
  static constexpr int kRate = 10'000, kPerSource = 6, kSockets = 256;
  explicit ProbeFlood(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  ~ProbeFlood() {
    stop_ = true;
    thread_.join();
  }
  std::size_t sources() const { return sources_; }

 private:
  void run(std::uint16_t port) {
    auto to = loopback_port(port);
    std::vector<int> fds(kSockets, -1);
    std::vector<int> used(kSockets, 0);
    auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    while (!stop_ && std::chrono::steady_clock::now() < start + 60s) {
      for (int i = 0; i < kSockets; ++i) {
        if (fds[i] < 0 || used[i] == kPerSource) {
          if (fds[i] >= 0) ::close(fds[i]);
          fds[i] = ::socket(AF_INET, SOCK_DGRAM, 0);  // bound to a fresh port by its first send
          used[i] = 0;
          ++sources_;
        }
        std::uint64_t nonce;
        randombytes_buf(&nonce, sizeof nonce);
        auto p = probe('P', nonce);
        ::sendto(fds[i], p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ++used[i];
        ++sent;
      }
      auto due = start + std::chrono::microseconds(sent * 1'000'000 / kRate);
      std::this_thread::sleep_until(due);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sources_{0};
  std::thread thread_;
};

// Takes a connection and holds it until the peer closes it.
class Hold : public ProtocolHandler {
 public:
  Task<Status> accept(Connection c) override {
    for (;;) {
      auto s = co_await c.accept_bi();
      if (!s) co_return Status{};
    }
  }
  std::string_view name() const override { return "hold"; }
};

class ProbeFloodTest : public RelayEndpointsFixture {
 protected:
  std::shared_ptr<Endpoint> endpoint(RelayChoice relays) {
    return RelayEndpointsFixture::endpoint(std::move(relays), std::make_shared<Hold>());
  }

  static bool on_relay(const Connection& c) {
    for (const auto& p : c.paths()) {
      if (p.selected) return std::holds_alternative<RelayUrl>(p.remote);
    }
    return true;
  }

  // What the endpoint keeps of probes, within its bounds whatever came.
  static void expect_bounded(detail::EndpointCore& core, std::size_t flood_sources) {
    using Table = detail::EndpointCore::StrangerReplies;
    std::lock_guard lock(core.mu);
    auto counted = core.stranger_replies.counted(detail::now_ts());
    EXPECT_GT(counted, 0u);  // the flood was seen
    EXPECT_LE(counted, Table::kBuckets * Table::kWays);
    EXPECT_LE(core.rounds_by_nonce.size(), 1u);
    EXPECT_LE(core.rounds_by_peer.size(), 1u);
    std::lock_guard rlock(core.relay_mu);
    EXPECT_LE(core.known_sources.size(), detail::kMaxTargets * core.peer_addrs.size() + 1);
    EXPECT_GT(flood_sources, 2000u);
  }
};

TEST_F(ProbeFloodTest, APeersProbesGetThroughAndARelayedConnectionGoesDirectUnderAFlood) {
  start_server();
  auto a = endpoint(RelayChoice::custom({url()}));
  auto b = endpoint(RelayChoice::custom({url()}));
  for (int i = 0; i < 100 && b->addr().relay_urls().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(b->addr().relay_urls().empty());
  ProbeFlood at_a(a->port()), at_b(b->port());
  std::this_thread::sleep_for(500ms);  // strangers fill what the endpoints keep of them

  EndpointAddr by_relay{b->id(), {}};
  by_relay.add(url());
  auto conn = await(a->connect(by_relay, "wisko/1"));
  ASSERT_TRUE(conn) << conn.error().chain();  // on the relay: the record names nothing else
  bool direct = false;
  for (int i = 0; i < 300 && !direct; ++i) {
    direct = !on_relay(*conn);
    if (!direct) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(direct) << "still on the relay while strangers probe";

  // A probe from an address the peer made known through the relay is answered every time, at a
  // peer's pace; the address of a stranger who never probed before gets its answers too.
  auto core = detail::EndpointCore::of(*conn);
  RawUdp peer, stranger;
  {
    std::lock_guard lock(core->relay_mu);
    core->learn_addrs(b->id(), std::vector<SocketAddr>{peer.addr()});
  }
  int answered = 0;
  for (std::uint64_t n = 1; n <= 4; ++n) {
    peer.send_to(a->port(), probe('P', n));
    for (auto got = peer.recv(); got; got = peer.recv()) {
      if (*got == probe('Q', n)) {
        ++answered;
        break;
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(answered, 4);
  stranger.send_to(a->port(), probe('P', 77));
  EXPECT_EQ(stranger.recv(), probe('Q', 77));

  expect_bounded(*core, at_a.sources());
}

TEST_F(ProbeFloodTest, AStunAnswerLargerThanAnyServerSendsIsRefusedBeforeItIsRead) {
  // The endpoint's state is reached through a connection of its own.
  auto ep = endpoint(RelayChoice::disabled());
  auto other = endpoint(RelayChoice::disabled());
  EndpointAddr on_loopback{other->id(), {}};
  on_loopback.add(SocketAddr(asio::ip::address_v4::loopback(), other->port()));
  auto conn = await(ep->connect(on_loopback, "wisko/1"));
  ASSERT_TRUE(conn) << conn.error().chain();
  auto core = detail::EndpointCore::of(*conn);
  RawUdp server;
  stun::TransactionId t{};
  randombytes_buf(t.data(), t.size());
  auto answer =
      stun::binding_success(t, SocketAddr(asio::ip::make_address("127.0.0.9"), 4242), true);
  // The same answer with a comprehension-optional attribute of nearly 64 KiB before a correct
  // FINGERPRINT.
  auto huge =
      stun::binding_success(t, SocketAddr(asio::ip::make_address("127.0.0.8"), 4242), false);
  const std::size_t pad = 65000 - huge.size() - 4 - 8;
  huge.insert(huge.end(),
              {0x80, 0x22, static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad)});
  huge.resize(huge.size() + pad, 'x');
  auto len = static_cast<std::uint16_t>(huge.size() + 8 - stun::kHeaderSize);
  huge[2] = static_cast<std::uint8_t>(len >> 8);
  huge[3] = static_cast<std::uint8_t>(len);
  std::uint32_t crc = 0xFFFFFFFF;
  for (auto byte : huge) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  crc = ~crc ^ 0x5354554e;
  huge.insert(huge.end(), {0x80, 0x28, 0, 4, static_cast<std::uint8_t>(crc >> 24),
                           static_cast<std::uint8_t>(crc >> 16),
                           static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
  ASSERT_TRUE(stun::decode(huge)) << "a well-formed message";

  auto mapped = [&] {
    std::lock_guard lock(core->relay_mu);
    return core->stun_queries.at(0).mapped;
  };
  {
    std::lock_guard lock(core->relay_mu);
    stun::Query q;
    q.server = server.addr();
    q.transaction = t;
    core->stun_queries = {q};
  }
  server.send_to(ep->port(), huge);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(mapped());
  server.send_to(ep->port(), answer);
  for (int i = 0; i < 40 && !mapped(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mapped(), SocketAddr(asio::ip::make_address("127.0.0.9"), 4242));
}

}  // namespace
}  // namespace wisko_test::relay_fixture

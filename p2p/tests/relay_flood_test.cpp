// The relay server against a stranger's connections: silent ones keep to a pool of their own,
// bounded per address and in all and ended at a deadline, and a frame other than the proof of a
// key ends a connection before anything more is read.

#include "relay_fixture.hpp"

namespace wisko_test::relay_fixture {
namespace {

class RelayFloodTest : public RelayFixture {};

// A TCP connection to the relay from `source` (an address of 127.0.0.0/8) that sends nothing.
class Silent {
 public:
  Silent(const char* source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Silent() { ::close(fd_); }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;

  // True when the relay greets the connection, false when it closes it at once.
  bool greeted() {
    if (!connected_) return false;
    std::uint8_t first = 0;
    return ::recv(fd_, &first, 1, 0) == 1 &&
           first == static_cast<std::uint8_t>(FrameType::ServerHello);
  }
  // True once the relay has closed the connection (after what it sent).
  bool ended() {
    for (;;) {
      std::uint8_t b[256];
      auto n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// How many of `n` new silent connections from `source` the relay greets.
std::size_t greeted(std::vector<std::unique_ptr<Silent>>& keep, const char* source,
                    std::uint16_t port, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    keep.push_back(std::make_unique<Silent>(source, port));
    if (keep.back()->greeted()) ++count;
  }
  return count;
}

TEST_F(RelayFloodTest, SilentConnectionsFromOneAddressLeaveProvenClientsServed) {
  relay::ServerOptions o;
  o.auth_timeout = 60s;  // the flood stays for the whole test
  start_server(o);
  auto &a = peer(), &b = peer();
  ASSERT_TRUE(all_connected({&a, &b}));
  // Far more than the per-address bound, each held open.
  constexpr std::size_t kFlood = 300;
  std::vector<std::unique_ptr<Silent>> flood;
  EXPECT_EQ(greeted(flood, "127.0.0.2", port_, kFlood), o.max_unproven_per_address);
  EXPECT_EQ(server_->stats().unproven, o.max_unproven_per_address);

  ASSERT_TRUE(a.relay->send(b.id(), bytes_of("during the flood")));
  ASSERT_TRUE(b.in->wait_count(1));
  auto& c = peer();
  ASSERT_TRUE(all_connected({&c}));
  ASSERT_TRUE(c.relay->send(a.id(), bytes_of("newcomer")));
  ASSERT_TRUE(a.in->wait_count(1));
  EXPECT_EQ(a.in->datagrams()[0].from, c.id());
  EXPECT_EQ(server_->stats().clients, 3u);
}

TEST_F(RelayFloodTest, UnprovenConnectionsAreBoundedPerAddressAndInAll) {
  relay::ServerOptions o;
  o.max_unproven = 5;
  o.max_unproven_per_address = 3;
  o.auth_timeout = 60s;
  start_server(o);
  std::vector<std::unique_ptr<Silent>> held;
  const struct {
    const char* source;
    std::size_t tried, greeted;
  } steps[] = {
      {"127.0.0.2", 5, 3},  // the per-address bound
      {"127.0.0.3", 4, 2},  // what the pool has left
      {"127.0.0.4", 2, 0},  // the pool is full
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.source);
    EXPECT_EQ(greeted(held, s.source, port_, s.tried), s.greeted);
  }
  // A place that comes free is taken again.
  held.front().reset();
  bool in = false;
  for (int i = 0; i < 100 && !in; ++i) {
    in = greeted(held, "127.0.0.4", port_, 1) == 1;
    if (!in) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(in);
  EXPECT_EQ(server_->stats().unproven, 5u);
}

TEST_F(RelayFloodTest, UnprovenConnectionsEndAtTheirDeadlineAndGiveTheirPlacesBack) {
  relay::ServerOptions o;
  o.max_unproven_per_address = 2;
  o.auth_timeout = 500ms;
  start_server(o);
  std::vector<std::unique_ptr<Silent>> held;
  ASSERT_EQ(greeted(held, "127.0.0.2", port_, 3), 2u);
  // Ended by the deadline (the read time-out is far longer), with their places given back.
  EXPECT_TRUE(held[0]->ended());
  EXPECT_TRUE(held[1]->ended());
  for (int i = 0; i < 100 && server_->stats().unproven > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->stats().unproven, 0u);
  EXPECT_EQ(greeted(held, "127.0.0.2", port_, 2), 2u);
}

TEST_F(RelayFloodTest, AFullRelayRefusesANewKeyOnceProvenAndLetsAKnownOneBackIn) {
  relay::ServerOptions o;
  o.max_clients = 2;
  start_server(o);
  auto a = SecretKey::generate(), b = SecretKey::generate(), c = SecretKey::generate();
  RawClient first(port_), second(port_), third(port_), again(port_);
  ASSERT_EQ(first.authenticate(a, a.public_key()), FrameType::AuthOk);
  ASSERT_EQ(second.authenticate(b, b.public_key()), FrameType::AuthOk);
  EXPECT_EQ(third.authenticate(c, c.public_key()), FrameType::AuthFailed);
  EXPECT_TRUE(third.closed_by_server());
  // A client connecting again takes its own slot over.
  EXPECT_EQ(again.authenticate(b, b.public_key()), FrameType::AuthOk);
  EXPECT_TRUE(second.closed_by_server());
  EXPECT_EQ(server_->stats().clients, 2u);
}

TEST_F(RelayFloodTest, AnyHeaderButAClientAuthsEndsTheConnectionBeforeItsBody) {
  relay::ServerOptions o;
  o.auth_timeout = 60s;  // an end within the read time-out is not the deadline's
  start_server(o);
  auto header = [](FrameType type, std::uint32_t length) {
    return std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length >> 24),
        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length)};
  };
  const std::uint32_t auth = relay::kIdSize + relay::kSignatureSize;
  const std::uint32_t largest = relay::kMaxBody;
  const struct {
    const char* what;
    std::vector<std::uint8_t> header;
  } cases[] = {
      {"a datagram of the largest size", header(FrameType::Send, largest)},
      {"a proof claiming the largest size", header(FrameType::ClientAuth, largest)},
      {"a proof a byte short", header(FrameType::ClientAuth, auth - 1)},
      {"a length beyond any frame", header(FrameType::ClientAuth, 0xffffffff)},
      {"a ping", header(FrameType::Ping, relay::kPingSize)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(port_);
    ASSERT_TRUE(raw.read_frame());
    ASSERT_TRUE(raw.send_raw(c.header));
    auto answer = raw.read_frame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, FrameType::AuthFailed);
    EXPECT_TRUE(raw.closed_by_server());
  }
  // The header of a proof is read, and its body waited for.
  RawClient waiting(port_);
  ASSERT_TRUE(waiting.read_frame());
  ASSERT_TRUE(waiting.send_raw(header(FrameType::ClientAuth, auth)));
  EXPECT_FALSE(waiting.closed_by_server());
  EXPECT_EQ(server_->stats().unproven, 1u);
}

}  // namespace
}  // namespace wisko_test::relay_fixture

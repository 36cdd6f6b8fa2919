// The relay server against raw protocol clients: who gets refused, who gets what, and the limits.

#include <sys/resource.h>

#include "relay_fixture.hpp"
#include "wisko_base/log.hpp"

namespace wisko_test::relay_fixture {
namespace {

using State = RelayClient::State;

class RelayServerTest : public RelayFixture {};

TEST_F(RelayServerTest, ClientThatCannotProveItsKeyIsRefusedAndReceivesNothing) {
  start_server();
  auto mallory = SecretKey::generate();
  auto &a = peer(), &b = peer();
  ASSERT_TRUE(all_connected({&a, &b}));
  const auto& b_key = b.key;

  struct Case {
    const char* what;
    std::function<std::optional<FrameType>(RawClient&)> attempt;
  };
  std::vector<Case> cases = {
      {"B's id signed by another key",
       [&](RawClient& r) { return r.authenticate(mallory, b_key.public_key()); }},
      {"B's id, B's key, signature over another nonce",
       [&](RawClient& r) {
         return r.authenticate(b_key, b_key.public_key(), std::vector<std::uint8_t>(32, 7));
       }},
      {"a datagram before authenticating",
       [&](RawClient& r) {
         if (!r.read_frame()) return std::optional<FrameType>();
         auto payload = bytes_of("x");
         r.send_frame(FrameType::Send, b_key.public_key().bytes(), payload);
         auto answer = r.read_frame();
         return answer ? std::optional(answer->type) : std::nullopt;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    EXPECT_EQ(c.attempt(raw), FrameType::AuthFailed);
    EXPECT_TRUE(raw.closed_by_server());
  }
  EXPECT_EQ(server_->stats().auth_failures, cases.size());

  // B is still the one that gets B's datagrams.
  ASSERT_TRUE(a.relay->send(b.id(), bytes_of("for b only")));
  ASSERT_TRUE(b.in->wait_count(1));
  auto got = b.in->datagrams();
  EXPECT_EQ(got[0].from, a.id());
  EXPECT_EQ(got[0].payload, bytes_of("for b only"));
  EXPECT_EQ(b.relay->state(), State::Connected);
}

TEST_F(RelayServerTest, DeliversOnlyToTheProvenIdWithTheSenderAsSource) {
  start_server();
  auto &a = peer(), &b = peer(), &c = peer();
  ASSERT_TRUE(all_connected({&a, &b, &c}));

  std::vector<std::uint8_t> big(65535, 0x5a);
  ASSERT_TRUE(a.relay->send(b.id(), bytes_of("one")));
  ASSERT_TRUE(a.relay->send(b.id(), big));
  ASSERT_TRUE(b.relay->send(a.id(), bytes_of("back")));
  // Nobody holds this id: dropped by the server.
  ASSERT_TRUE(a.relay->send(SecretKey::generate().public_key(), bytes_of("lost")));
  EXPECT_FALSE(a.relay->send(b.id(), std::vector<std::uint8_t>(65536)));

  ASSERT_TRUE(b.in->wait_count(2));
  ASSERT_TRUE(a.in->wait_count(1));
  auto to_b = b.in->datagrams();
  EXPECT_EQ(to_b[0].payload, bytes_of("one"));
  EXPECT_EQ(to_b[1].payload, big);
  EXPECT_EQ(to_b[1].from, a.id());
  EXPECT_EQ(a.in->datagrams()[0].from, b.id());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.in->count(), 0u);
  EXPECT_EQ(b.in->count(), 2u);
  EXPECT_EQ(server_->stats().dropped, 1u);
}

TEST_F(RelayServerTest, ABurstForSeveralClientsReachesEachInOrder) {
  // Datagrams that arrive together are forwarded and handed over as batches: each still goes
  // to its own destination, in the order sent.
  start_server();
  auto &a = peer(), &b = peer(), &c = peer();
  ASSERT_TRUE(all_connected({&a, &b, &c}));
  constexpr int kEach = 300;
  for (int i = 0; i < 2 * kEach; ++i) {
    std::vector<std::uint8_t> p(1200, 0);
    p[0] = static_cast<std::uint8_t>(i >> 8);
    p[1] = static_cast<std::uint8_t>(i);
    // Runs of three datagrams for one client, then three for the other.
    ASSERT_TRUE(a.relay->send((i / 3) % 2 == 0 ? b.id() : c.id(), p));
  }
  ASSERT_TRUE(b.in->wait_count(kEach));
  ASSERT_TRUE(c.in->wait_count(kEach));
  for (int which = 0; which < 2; ++which) {
    auto got = (which == 0 ? b : c).in->datagrams();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach));
    for (std::size_t k = 0; k < got.size(); ++k) {
      int n = got[k].payload[0] << 8 | got[k].payload[1];
      int want = static_cast<int>(k / 3 * 6 + k % 3) + 3 * which;
      ASSERT_EQ(n, want) << "datagram " << k << " of client " << which;
      EXPECT_EQ(got[k].from, a.id());
    }
  }
  EXPECT_EQ(server_->stats().dropped, 0u);
}

TEST_F(RelayServerTest, ASecondConnectionProvingTheSameIdReplacesTheFirst) {
  start_server();
  auto b_options = fast_options();
  b_options.min_backoff = b_options.max_backoff = 30s;  // the first B stays away once replaced
  auto &a = peer(), &b = peer({}, b_options);
  ASSERT_TRUE(all_connected({&a, &b}));

  RawClient second(port_);
  ASSERT_EQ(second.authenticate(b.key, b.id()), FrameType::AuthOk);
  ASSERT_TRUE(b.in->wait_state(State::Connecting));
  ASSERT_TRUE(a.relay->send(b.id(), bytes_of("to the newer")));
  auto f = second.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::Recv);
  EXPECT_EQ(std::vector<std::uint8_t>(f->body.begin() + 32, f->body.end()),
            bytes_of("to the newer"));
  EXPECT_EQ(b.in->count(), 0u);
}

TEST_F(RelayServerTest, SilentAndUnauthenticatedConnectionsAreClosedAndForgotten) {
  relay::ServerOptions o;
  o.auth_timeout = 300ms;
  o.idle_timeout = 500ms;
  start_server(o);
  auto key = SecretKey::generate();
  RawClient never_authenticates(port_);
  ASSERT_TRUE(never_authenticates.read_frame());
  RawClient silent(port_);
  ASSERT_EQ(silent.authenticate(key, key.public_key()), FrameType::AuthOk);
  EXPECT_EQ(server_->stats().clients, 1u);
  auto failed = never_authenticates.read_frame();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->type, FrameType::AuthFailed);
  EXPECT_TRUE(never_authenticates.closed_by_server());
  EXPECT_TRUE(silent.closed_by_server());
  for (int i = 0; i < 50 && server_->stats().clients > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->stats().clients, 0u);
}

// The relay's log lines while it lives.
struct CapturedLog {
  CapturedLog() {
    wisko_base::log::init("wisko_p2p::relay=info,warn");
    wisko_base::log::add_sink(lines);
  }
  ~CapturedLog() { wisko_base::log::remove_sink(lines); }
  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
};

TEST_F(RelayServerTest, AFloodOfRefusedConnectionsIsLoggedAsACount) {
  CapturedLog captured;
  auto& log = captured.lines;
  relay::ServerOptions o;
  o.refusal_log_every = 500ms;
  start_server(o);
  constexpr std::size_t kFlood = 30;
  auto refuse_one = [&] {
    RawClient raw(port_);
    ASSERT_TRUE(raw.read_frame());
    ASSERT_TRUE(raw.send_frame(FrameType::Ping, std::vector<std::uint8_t>(relay::kPingSize)));
    EXPECT_TRUE(raw.closed_by_server());
  };
  for (std::size_t i = 0; i < kFlood; ++i) refuse_one();
  // Each refusal is told once: on a line of its own when it came after a quiet interval, else
  // in the count at the end of its interval.
  auto told = [&] {
    std::size_t n = log->with(" refused: ").size();
    for (const auto& l : log->with("relay refused ")) n += std::stoul(l.substr(14));
    return n;
  };
  for (int i = 0; i < 300 && told() < kFlood; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(told(), kFlood);
  auto lines = log->with(" refused ").size() + log->with(" refused: ").size();
  EXPECT_LE(lines, 4u);
  EXPECT_EQ(server_->stats().auth_failures, kFlood);
  // After a quiet interval the next refusal has its own line again, with its reason.
  std::this_thread::sleep_for(1200ms);
  auto alone = log->with(" refused: ").size();
  refuse_one();
  for (int i = 0; i < 100 && log->with(" refused: ").size() == alone; ++i)
    std::this_thread::sleep_for(10ms);
  auto single = log->with(" refused: ");
  ASSERT_EQ(single.size(), alone + 1);
  EXPECT_NE(single.back().find("expected an authentication frame"), std::string::npos)
      << single.back();
}

TEST_F(RelayServerTest, AcceptPausesWhileOutOfDescriptorsAndTellsTheFailuresAsACount) {
#if defined(__SANITIZE_ADDRESS__)
  // Its checks of memory (the undefined-behaviour one's of dynamic types) open a pipe, which
  // fails without descriptors and reads as a fault of ours.
  GTEST_SKIP() << "the sanitizers' own checks need the descriptors this test takes away";
#endif
  CapturedLog captured;
  auto& log = captured.lines;
  relay::ServerOptions o;
  o.refusal_log_every = 500ms;
  start_server(o);
  // The clients' sockets are made first: once the limit falls, nothing here can open one.
  constexpr int kWaiting = 3;
  std::vector<int> fds;
  for (int i = 0; i < kWaiting; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{fds};
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old};
  rlimit low = old;
  low.rlim_cur = 3;  // below what is open: every accept fails with EMFILE
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The kernel completes the connection; it waits in the listener's queue.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  auto cpu_before = cpu();
  std::this_thread::sleep_for(1500ms);
  auto burnt = cpu() - cpu_before;
  // An accept tried again at once, as the queued connection makes it fail at once, takes a core.
  EXPECT_LT(burnt, 150ms) << "the accept loop spins";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int fd : fds) {
    std::uint8_t header[relay::kHeaderSize]{};
    ASSERT_EQ(::recv(fd, header, sizeof header, MSG_WAITALL), ssize_t(sizeof header));
    EXPECT_EQ(header[0], static_cast<std::uint8_t>(FrameType::ServerHello));
  }
  // One line for the first failure, then a count per interval: a handful in all, each failure
  // told once.
  for (int i = 0; i < 100 && log->count("relay accepting again") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  auto first = log->with("relay accept failed: ");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("Too many open files"), std::string::npos) << first[0];
  auto counts = log->with("relay accept failed ");
  std::size_t failures = 1;
  for (const auto& l : counts) failures += std::stoul(l.substr(l.find("failed ") + 7));
  EXPECT_LE(counts.size(), 4u);
  EXPECT_GE(failures, 3u);  // 100, 200, 400, 800 ms... within the 1.5 s
  EXPECT_LE(failures, 8u);
  EXPECT_EQ(log->count("relay accepting again"), 1u);
}

TEST_F(RelayServerTest, AnOversizedFrameEndsTheConnection) {
  start_server();
  auto key = SecretKey::generate();
  RawClient raw(port_);
  ASSERT_EQ(raw.authenticate(key, key.public_key()), FrameType::AuthOk);
  std::uint8_t header[] = {static_cast<std::uint8_t>(FrameType::Send), 0, 1, 0, 32};  // 65568
  ASSERT_TRUE(raw.send_raw(header));
  EXPECT_TRUE(raw.closed_by_server());
}

TEST_F(RelayServerTest, QueueForASlowReaderIsBoundedAndTheRestDropped) {
  relay::ServerOptions o;
  o.max_queued_bytes = 256 << 10;
  start_server(o);
  auto a_key = SecretKey::generate(), b_key = SecretKey::generate();
  RawClient sender(port_), stalled(port_);
  ASSERT_EQ(sender.authenticate(a_key, a_key.public_key()), FrameType::AuthOk);
  ASSERT_EQ(stalled.authenticate(b_key, b_key.public_key()), FrameType::AuthOk);
  // 64 MiB towards a reader that reads nothing: far beyond its queue and the socket buffers.
  std::vector<std::uint8_t> payload(60000, 1);
  std::vector<std::uint8_t> batch;
  for (int i = 0; i < 64; ++i)
    relay::append_frame(batch, FrameType::Send, b_key.public_key().bytes(), payload);
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(sender.send_raw(batch));
  // A ping answered proves the server read everything sent before it.
  std::array<std::uint8_t, 8> ping{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(sender.send_frame(FrameType::Ping, ping));
  auto pong = sender.read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, FrameType::Pong);
  auto s = server_->stats();
  EXPECT_EQ(s.delivered + s.dropped, 17u * 64u);
  EXPECT_GT(s.dropped, 17u * 64u / 2);
}

TEST_F(RelayServerTest, ASenderOverItsRateIsReadMoreSlowly) {
  relay::ServerOptions o;
  o.rate_bytes_per_sec = 4 << 20;
  o.rate_burst_bytes = 256 << 10;
  start_server(o);
  auto a_key = SecretKey::generate();
  RawClient sender(port_);
  ASSERT_EQ(sender.authenticate(a_key, a_key.public_key()), FrameType::AuthOk);
  auto& b = peer();
  ASSERT_TRUE(all_connected({&b}));
  const auto& b_key = b.key;
  auto& b_in = *b.in;
  std::vector<std::uint8_t> payload(50000, 2), batch;
  for (int i = 0; i < 42; ++i)
    relay::append_frame(batch, FrameType::Send, b_key.public_key().bytes(), payload);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sender.send_raw(batch));  // 2.1 MB: 1.85 MB beyond the burst at 4 MiB/s
  ASSERT_TRUE(b_in.wait_count(42));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 380ms);
}

TEST_F(RelayServerTest, StopWithClientsConnectedReleasesEverySession) {
  // The io_context stops right after the server (as here at the end of every test), so sessions
  // never finish on their own: stop() itself lets go of them, or they and the server leak.
  start_server();
  auto &a = peer(), &b = peer();
  ASSERT_TRUE(all_connected({&a, &b}));
  auto key = SecretKey::generate();
  RawClient raw(port_);
  ASSERT_EQ(raw.authenticate(key, key.public_key()), FrameType::AuthOk);
  ASSERT_EQ(server_->stats().clients, 3u);
  server_->stop();
  EXPECT_EQ(server_->stats().clients, 0u);
  EXPECT_TRUE(raw.closed_by_server());
  ASSERT_TRUE(a.in->wait_state(State::Connecting));
}

TEST_F(RelayServerTest, RefusesPlainTcpOffLoopbackAndHalfATlsConfiguration) {
  relay::ServerOptions plain;
  plain.listen = {asio::ip::make_address("0.0.0.0"), 0};
  auto s = relay::Server::start(io_, plain);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("loopback"), std::string::npos);
  relay::ServerOptions half;
  half.listen = {asio::ip::make_address("127.0.0.1"), 0};
  half.tls_cert_file = "/nonexistent.crt";
  EXPECT_FALSE(relay::Server::start(io_, half));
}

}  // namespace
}  // namespace wisko_test::relay_fixture

// Two endpoints in network namespaces of their own, A and B, and the relay program in a third,
// joined by veth pairs and a bridge (with a fourth host on it). nftables drops direct UDP between A
// and B, so that only the relay joins them until the rule goes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "fake_directory/test_pki.hpp"
#include "files/files.hpp"
#include "netns/netns.hpp"
#include "ns_streams.hpp"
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
using wisko_test::Sink;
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
    lab_ = NetLab::create().value();
    a_ = lab_->add_namespace("a").value();
    b_ = lab_->add_namespace("b").value();
    r_ = lab_->add_namespace("r").value();
    // A fourth host on the link, for a test that needs one: made with the others, as a port
    // added to the bridge later may change its address under the running endpoints.
    i_ = lab_->add_namespace("i").value();
    auto ar = lab_->add_veth(a_, r_).value();
    auto br = lab_->add_veth(b_, r_).value();
    auto ir = lab_->add_veth(i_, r_).value();
    ASSERT_TRUE(lab_->add_bridge(r_, "br0"));
    ASSERT_TRUE(lab_->add_to_bridge(r_, ar.b, "br0"));
    ASSERT_TRUE(lab_->add_to_bridge(r_, br.b, "br0"));
    ASSERT_TRUE(lab_->add_to_bridge(r_, ir.b, "br0"));
    ASSERT_TRUE(lab_->add_address(a_, ar.a, std::string(kA) + "/24"));
    ASSERT_TRUE(lab_->add_address(b_, br.a, std::string(kB) + "/24"));
    ASSERT_TRUE(lab_->add_address(i_, ir.a, std::string(kImpostor) + "/24"));
    ASSERT_TRUE(lab_->add_address(r_, "br0", std::string(kRelay) + "/24"));

    auto pki_dir = lab_->dir() / "pki";
    auto pki = wisko_test::make_test_pki(pki_dir);
    ASSERT_TRUE(pki) << pki.error().chain();
    auto relay_id = wisko_test::issue_test_identity(pki_dir, "relay", std::string("IP:") + kRelay);
    ASSERT_TRUE(relay_id) << relay_id.error().chain();
    cert_ = lab_->dir() / "relay.crt";
    key_ = lab_->dir() / "relay.key";
    wisko_test::write_file(cert_, relay_id->cert_pem);
    wisko_test::write_file(key_, relay_id->key_pem);
    // The relay client trusts the system's roots: here, the test's authority alone.
    ::setenv("SSL_CERT_FILE", pki->ca_file.c_str(), 1);
    url_ = RelayUrl::parse(std::string("https://") + kRelay + ":4443/").value();
    start_relay();

    runner_a_ = std::make_unique<NsRunner>(a_);
    runner_b_ = std::make_unique<NsRunner>(b_);
    ep_a_ = bind(*runner_a_);
    ep_b_ = bind(*runner_b_);
  }

  void TearDown() override {
    if (ep_a_) ep_a_->close();
    if (ep_b_) ep_b_->close();
    ep_a_.reset();
    ep_b_.reset();
    runner_a_.reset();
    runner_b_.reset();
    lab_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  void start_relay() {
    relay_ = lab_->spawn(r_,
                         {WISKO_RELAY_BIN, "--listen", std::string(kRelay) + ":4443", "--tls-cert",
                          cert_.string(), "--tls-key", key_.string()},
                         "relay")
                 .value();
    ASSERT_TRUE(lab_->wait_for_log(relay_, "relay listening", 10s));
  }

  std::shared_ptr<Endpoint> bind(NsRunner& runner) {
    EndpointConfig c;
    c.relays = RelayChoice::custom({url_});
    return wisko_test::bind_sink(runner, std::move(c));
  }

  // Direct UDP between A and B dropped in both directions, or allowed again.
  void drop_direct(bool drop) {
    for (auto [ns, from] : {std::pair{a_, kB}, std::pair{b_, kA}}) {
      if (drop) {
        ASSERT_TRUE(lab_->run_ok(ns, {"nft", "add", "table", "inet", "t"}));
        ASSERT_TRUE(lab_->run_ok(ns, {"nft", "add", "chain", "inet", "t", "input",
                                      "{ type filter hook input priority 0; policy accept; }"}));
        ASSERT_TRUE(lab_->run_ok(ns, {"nft", "add", "rule", "inet", "t", "input", "ip", "saddr",
                                      from, "meta", "l4proto", "udp", "drop"}));
        // The endpoints also reach each other over link-local IPv6; the relay runs over TCP.
        ASSERT_TRUE(lab_->run_ok(ns, {"nft", "add", "rule", "inet", "t", "input", "meta", "nfproto",
                                      "ipv6", "meta", "l4proto", "udp", "drop"}));
      } else {
        ASSERT_TRUE(lab_->run_ok(ns, {"nft", "delete", "table", "inet", "t"}));
      }
    }
  }

  bool has_relay(const Endpoint& ep) { return ep.addr().relay_urls() == std::vector{url_}; }

  EndpointAddr b_by_relay() const {
    EndpointAddr addr{ep_b_->id(), {}};
    addr.add(url_);
    return addr;
  }

  std::unique_ptr<NetLab> lab_;
  std::string a_, b_, r_, i_;
  std::filesystem::path cert_, key_;
  RelayUrl url_;
  int relay_ = -1;
  std::unique_ptr<NsRunner> runner_a_, runner_b_;
  std::shared_ptr<Endpoint> ep_a_, ep_b_;
};

TEST_F(RelayNetnsTest, RelayCarriesTheTransferAndTheConnectionMovesDirectAndBack) {
  drop_direct(true);
  ASSERT_TRUE(within(10s, [&] { return has_relay(*ep_a_) && has_relay(*ep_b_); }));
  auto conn = runner_a_->await(ep_a_->connect(b_by_relay(), "wisko/1"));
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_TRUE(selected_is_relay(*conn));

  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> moves_done{false};
  auto transfer = asio::co_spawn(
      runner_a_->io(),
      [&]() -> Task<Result<std::vector<std::uint8_t>>> {
        auto s = co_await conn->open_bi();
        if (!s) co_return wisko_base::fail(s.error());
        std::vector<std::uint8_t> chunk(kChunk);
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (written < kTotal) {
          // Paced, and the last part held back until the path moves are seen.
          if (written >= kTotal - 16 * kChunk && !moves_done) {
            pause.expires_after(50ms);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
          }
          for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = pattern(written + i);
          if (auto w = co_await s->send.write_all(chunk); !w) co_return wisko_base::fail(w.error());
          written += kChunk;
          pause.expires_after(15ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        if (auto f = co_await s->send.finish(); !f) co_return wisko_base::fail(f.error());
        std::vector<std::uint8_t> answer(9);
        if (auto r = co_await s->recv.read_exact(answer); !r) co_return wisko_base::fail(r.error());
        co_return answer;
      },
      asio::use_future);

  ASSERT_TRUE(within(30s, [&] { return written >= 8ull << 20; }));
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
  moves_done = true;
  std::cout << "[ relay ] moved direct after " << to_direct->count() << " ms, back to the relay "
            << to_relay->count() << " ms after the drop\n";

  ASSERT_EQ(transfer.wait_for(120s), std::future_status::ready);
  auto answer = transfer.get();
  ASSERT_TRUE(answer) << answer.error().chain();
  std::uint64_t got = 0;
  for (int i = 0; i < 8; ++i) got |= std::uint64_t((*answer)[i]) << (8 * i);
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ((*answer)[8], 1) << "bytes differ";
  EXPECT_GT(conn->stats().bytes_relayed, relayed);  // the tail went through the relay again
  EXPECT_TRUE(selected_is_relay(*conn));
}

// Sends `size` pattern bytes on a new stream of `conn` to the sink and returns its answer.
Task<Result<std::vector<std::uint8_t>>> send_checked(Connection& conn, std::size_t size) {
  auto s = co_await conn.open_bi();
  if (!s) co_return wisko_base::fail(s.error());
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = pattern(i);
  if (auto w = co_await s->send.write_all(data); !w) co_return wisko_base::fail(w.error());
  if (auto f = co_await s->send.finish(); !f) co_return wisko_base::fail(f.error());
  std::vector<std::uint8_t> answer(9);
  if (auto r = co_await s->recv.read_exact(answer); !r) co_return wisko_base::fail(r.error());
  co_return answer;
}

// Idle, a direct path stays quiet: its keep-alives are for the NATs on the way, seconds apart.
// Once it is dead, a write on it brings the connection back to the relay within seconds.
TEST_F(RelayNetnsTest, AnIdleDirectPathStaysQuietAndAWriteOnceItIsDeadGoesBackToTheRelay) {
  ASSERT_TRUE(within(10s, [&] { return has_relay(*ep_a_) && has_relay(*ep_b_); }));
  auto conn = runner_a_->await(ep_a_->connect(b_by_relay(), "wisko/1"));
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
  auto sent = asio::co_spawn(runner_a_->io(), send_checked(*conn, 1000), asio::use_future);
  auto to_relay = within(15s, [&] { return selected_is_relay(*conn); });
  ASSERT_TRUE(to_relay) << "still on the dead direct path";
  std::cout << "[ relay ] back to the relay " << to_relay->count() << " ms after the write\n";
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  auto answer = sent.get();
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ((*answer)[0] | (*answer)[1] << 8, 1000);
  EXPECT_EQ((*answer)[8], 1);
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
  ASSERT_TRUE(within(10s, [&] { return has_relay(*ep_a_) && has_relay(*ep_b_); }));
  // B's record, as a directory might hand it out, names the impostor's address among B's.
  auto record = b_by_relay();
  record.add(SocketAddr(asio::ip::make_address(kImpostor), kPort));
  auto conn = runner_a_->await(ep_a_->connect(record, "wisko/1"));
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

TEST_F(RelayNetnsTest, BothEndpointsAreReachableThroughARestartedRelay) {
  drop_direct(true);
  ASSERT_TRUE(within(10s, [&] { return has_relay(*ep_a_) && has_relay(*ep_b_); }));
  lab_->stop(relay_);
  ASSERT_TRUE(within(10s, [&] { return !has_relay(*ep_a_) && !has_relay(*ep_b_); }));
  start_relay();
  ASSERT_TRUE(within(20s, [&] { return has_relay(*ep_a_) && has_relay(*ep_b_); }));
  // Either way round.
  for (auto [from, to, runner] :
       {std::tuple{ep_a_, ep_b_, runner_a_.get()}, std::tuple{ep_b_, ep_a_, runner_b_.get()}}) {
    EndpointAddr addr{to->id(), {}};
    addr.add(url_);
    auto conn = runner->await(from->connect(addr, "wisko/1"));
    ASSERT_TRUE(conn) << conn.error().chain();
    EXPECT_TRUE(selected_is_relay(*conn));
    auto echoed = runner->await([&]() -> Task<Result<std::vector<std::uint8_t>>> {
      auto s = co_await conn->open_bi();
      if (!s) co_return wisko_base::fail(s.error());
      std::vector<std::uint8_t> data(1000);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = pattern(i);
      (void)co_await s->send.write_all(data);
      (void)co_await s->send.finish();
      std::vector<std::uint8_t> answer(9);
      if (auto r = co_await s->recv.read_exact(answer); !r) co_return wisko_base::fail(r.error());
      co_return answer;
    }());
    ASSERT_TRUE(echoed) << echoed.error().chain();
    EXPECT_EQ((*echoed)[0] | (*echoed)[1] << 8, 1000);
    EXPECT_EQ((*echoed)[8], 1);
  }
}

}  // namespace

// The relay client: TLS to the relay, the loopback rule for plain TCP, reconnecting after the
// relay restarts, stopping, and runs of datagrams sent at once.

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>

#include "fake_directory/test_pki.hpp"
#include "files/files.hpp"
#include "relay_fixture.hpp"

namespace wisko_test::relay_fixture {
namespace {

namespace fs = std::filesystem;
using State = RelayClient::State;

class RelayClientTest : public RelayFixture {
 protected:
  wisko_test::TempDir temp_{"relay-client"};
  fs::path dir_ = temp_.path();
};

TEST_F(RelayClientTest, TlsRelayIsReachedWhenItsCertificateIsTrusted) {
  auto pki = wisko_test::make_test_pki(dir_ / "pki");
  ASSERT_TRUE(pki) << pki.error().chain();
  wisko_test::write_file(dir_ / "server.crt", pki->server.cert_pem);
  wisko_test::write_file(dir_ / "server.key", pki->server.key_pem);
  relay::ServerOptions o;
  o.tls_cert_file = dir_ / "server.crt";
  o.tls_key_file = dir_ / "server.key";
  auto& server = start_server(o);
  ASSERT_TRUE(server.tls());
  auto tls_url = [&](std::string host) {
    return RelayUrl::parse("https://" + host + ":" + std::to_string(port_) + "/").value();
  };

  auto trusted = fast_options();
  trusted.extra_roots_pem = pki->ca_pem;
  auto &a = peer(tls_url("127.0.0.1"), trusted), &b = peer(tls_url("localhost"), trusted);
  ASSERT_TRUE(all_connected({&a, &b})) << a.relay->last_error();
  ASSERT_TRUE(a.relay->send(b.id(), bytes_of("over tls")));
  ASSERT_TRUE(b.in->wait_count(1));
  EXPECT_EQ(b.in->datagrams()[0].payload, bytes_of("over tls"));

  // Both ways at once, datagrams of every size up to the largest: many TLS records per read and
  // per write, records cut across reads. Each arrives whole and in order.
  constexpr int kBurst = 600;
  auto datagram = [](int i) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(i) * 7919 % relay::kMaxPayload + 1);
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(i + k * 31);
    return p;
  };
  // At most 64 datagrams (2 MiB) on their way, so that no queue overflows and drops.
  auto burst = [&](Peer& from, Peer& to, std::size_t before) {
    for (int i = 0; i < kBurst; ++i) {
      while (before + static_cast<std::size_t>(i) >= to.in->count() + 64)
        std::this_thread::sleep_for(1ms);
      auto p = datagram(i);
      while (from.relay->try_send(to.id(), p) == RelayClient::SendResult::Full)
        std::this_thread::sleep_for(1ms);
    }
  };
  std::thread a_to_b([&] { burst(a, b, 1); });
  burst(b, a, 0);
  a_to_b.join();
  ASSERT_TRUE(a.in->wait_count(kBurst, 20s));
  ASSERT_TRUE(b.in->wait_count(1 + kBurst, 20s));
  auto to_a = a.in->datagrams(), to_b = b.in->datagrams();
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(to_a[static_cast<std::size_t>(i)].payload, datagram(i)) << "to A, datagram " << i;
    ASSERT_EQ(to_b[static_cast<std::size_t>(i) + 1].payload, datagram(i)) << "to B, datagram " << i;
  }

  // Not trusted; plain TCP to a TLS relay; trusted, but the certificate names another host.
  struct Case {
    const char* what;
    RelayUrl url;
    RelayClientOptions options;
    const char* error;
  };
  auto untrusted = fast_options();
  auto plain = trusted;
  plain.connect_timeout = 300ms;
  std::vector<Case> cases = {
      {"unknown authority", tls_url("127.0.0.1"), untrusted, "certificate verify failed"},
      {"plain to a TLS relay", url(), plain, "timed out"},
      {"another name", tls_url("127.0.0.1"), trusted, "certificate verify failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == cases.back().what) {
      wisko_test::write_file(dir_ / "server.crt", pki->wrong_name.cert_pem);
      wisko_test::write_file(dir_ / "server.key", pki->wrong_name.key_pem);
      stop_server();
      start_server(o);
    }
    auto& in = inbox();
    auto& refused = client(SecretKey::generate(), in, c.url, c.options);
    for (int i = 0; i < 200 && refused.last_error().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(refused.state(), State::Connecting);
    EXPECT_EQ(refused.stats().connects, 0u);
    EXPECT_NE(refused.last_error().find(c.error), std::string::npos) << refused.last_error();
    EXPECT_FALSE(refused.send(a.id(), bytes_of("x")));
  }
}

TEST_F(RelayClientTest, PlainTcpOnlyToLoopback) {
  auto& in = inbox();
  auto& c = client(SecretKey::generate(), in, RelayUrl::parse("http://192.0.2.1:9/").value());
  for (int i = 0; i < 100 && c.last_error().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(c.last_error().find("loopback"), std::string::npos) << c.last_error();
}

TEST_F(RelayClientTest, BothEndsAreReachableAgainAfterTheRelayRestarts) {
  start_server();
  auto &a = peer(), &b = peer();
  ASSERT_TRUE(all_connected({&a, &b}));

  stop_server();
  ASSERT_TRUE(a.in->wait_state(State::Connecting));
  ASSERT_TRUE(b.in->wait_state(State::Connecting));
  EXPECT_FALSE(a.relay->send(b.id(), bytes_of("while down")));
  std::this_thread::sleep_for(200ms);  // a few attempts fail meanwhile
  start_server();
  ASSERT_TRUE(a.in->wait_state(State::Connected, 2));
  ASSERT_TRUE(b.in->wait_state(State::Connected, 2));
  ASSERT_TRUE(a.relay->send(b.id(), bytes_of("after")));
  ASSERT_TRUE(b.relay->send(a.id(), bytes_of("and back")));
  ASSERT_TRUE(b.in->wait_count(1));
  ASSERT_TRUE(a.in->wait_count(1));
  EXPECT_EQ(b.in->datagrams()[0].payload, bytes_of("after"));
  EXPECT_EQ(a.relay->stats().connects, 2u);
}

TEST_F(RelayClientTest, ALostRelayIsNoticedByItsPings) {
  // A "relay" that greets and accepts but then never answers.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor->local_endpoint().port();
  std::promise<void> done;
  auto released = done.get_future();
  std::thread fake([&] {
    auto s = acceptor->accept();
    std::vector<std::uint8_t> out, hello(33, 0);
    hello[0] = relay::kVersion;
    relay::append_frame(out, FrameType::ServerHello, hello);
    relay::append_frame(out, FrameType::AuthOk, {});
    asio::write(s, asio::buffer(out));
    released.wait();
  });
  auto o = fast_options();
  o.ping_interval = 100ms;
  o.ping_timeout = 200ms;
  auto& in = inbox();
  auto& c = client(SecretKey::generate(), in, {}, o);
  ASSERT_TRUE(in.wait_state(State::Connected));
  ASSERT_TRUE(in.wait_state(State::Connecting, 1, 3s));
  EXPECT_NE(c.last_error().find("ping"), std::string::npos) << c.last_error();
  done.set_value();
  fake.join();
}

TEST_F(RelayClientTest, StopReportsStoppedOnceAndNothingAfter) {
  start_server();
  auto& in = inbox();
  auto key = SecretKey::generate();
  auto& c = client(key, in);
  ASSERT_TRUE(in.wait_state(State::Connected));
  c.stop();
  EXPECT_EQ(c.state(), State::Stopped);
  EXPECT_TRUE(in.wait_state(State::Stopped));
  EXPECT_FALSE(c.send(key.public_key(), bytes_of("x")));
  c.stop();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(in.wait_state(State::Stopped, 2, 0ms));
  EXPECT_FALSE(in.wait_state(State::Connected, 2, 0ms));
}

TEST_F(RelayClientTest, StopWaitsForAHandlerUnderWayAndAHandlerMayStopItsOwnClient) {
  start_server();
  auto& sender_in = inbox();
  auto& sender = client(SecretKey::generate(), sender_in);
  ASSERT_TRUE(sender_in.wait_state(State::Connected));

  // A datagram handler still running on the client's strand when stop() is called: stop()
  // returns only after it, and the Stopped report comes after it too.
  auto& in = inbox();
  auto key = SecretKey::generate();
  std::promise<void> entered;
  std::atomic<bool> in_handler{false}, overlapped{false};
  RelayClient c(io_.get_executor(), url(), key, fast_options());
  c.start(
      [&](std::span<const RelayClient::Datagram>) {
        in_handler = true;
        entered.set_value();
        std::this_thread::sleep_for(200ms);
        in_handler = false;
      },
      [&](State s) {
        if (in_handler) overlapped = true;
        in.state(s);
      });
  ASSERT_TRUE(in.wait_state(State::Connected));
  ASSERT_TRUE(sender.send(key.public_key(), bytes_of("x")));
  entered.get_future().wait();
  c.stop();
  EXPECT_FALSE(in_handler);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(in.wait_state(State::Stopped, 1, 0ms));

  // Stopping from inside its own handler neither deadlocks nor reports Stopped twice.
  auto& own_in = inbox();
  RelayClient own(io_.get_executor(), url(), SecretKey::generate(), fast_options());
  own.start({}, [&](State s) {
    own_in.state(s);
    if (s == State::Connected) own.stop();
  });
  ASSERT_TRUE(own_in.wait_state(State::Stopped));
  EXPECT_EQ(own.state(), State::Stopped);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(own_in.wait_state(State::Stopped, 2, 0ms));
}

// Runs of datagrams handed over at once: cut at the segment size, delivered whole and in order,
// and cut short where the queue limit falls.

// `n` bytes counting up from `first`.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

TEST_F(RelayClientTest, ARunArrivesCutAtTheSegmentSizeAndInOrder) {
  start_server();
  auto &a = peer(), &b = peer();
  ASSERT_TRUE(all_connected({&a, &b}));

  struct Case {
    std::size_t bytes, segment;
    std::vector<std::size_t> sizes;  // of the datagrams b receives
  };
  std::vector<Case> cases = {
      {3000, 1000, {1000, 1000, 1000}},
      {2500, 1000, {1000, 1000, 500}},
      {700, 0, {700}},
      {700, 1000, {700}},
      // More than the reader hands over at once: the parts keep their order.
      {150000, 1200, std::vector<std::size_t>(125, 1200)},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " in " + std::to_string(c.segment));
    auto data = counting(c.bytes, static_cast<std::uint8_t>(seen));
    auto r = a.relay->try_send_batch(b.id(), data, c.segment);
    EXPECT_EQ(r.queued, c.sizes.size());
    EXPECT_EQ(r.rest, RelayClient::SendResult::Queued);
    ASSERT_TRUE(b.in->wait_count(seen + c.sizes.size()));
    auto got = b.in->datagrams();
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto& d = got[seen + i];
      EXPECT_EQ(d.from, a.id());
      EXPECT_EQ(d.payload.size(), c.sizes[i]);
      joined.insert(joined.end(), d.payload.begin(), d.payload.end());
    }
    EXPECT_EQ(joined, data);
    seen += c.sizes.size();
  }
}

TEST_F(RelayClientTest, TheQueueLimitCutsARunShortAndTheRestIsDropped) {
  start_server();
  // Room for two datagrams of 100 bytes with their frames, not three.
  auto small = fast_options();
  small.max_queued_bytes = 2 * (relay::kHeaderSize + relay::kIdSize + 100) + 10;
  auto &a = peer({}, small), &b = peer();
  ASSERT_TRUE(all_connected({&a, &b}));

  auto data = counting(500);
  auto r = a.relay->try_send_batch(b.id(), data, 100);
  EXPECT_EQ(r.queued, 2u);
  EXPECT_EQ(r.rest, RelayClient::SendResult::Full);
  ASSERT_TRUE(b.in->wait_count(2));

  // The writer took those before they arrived: the next run fits two again, the third drops.
  EXPECT_EQ(a.relay->send_batch(b.id(), std::span(data).subspan(200), 100), 2u);
  EXPECT_EQ(a.relay->stats().dropped, 1u);
  ASSERT_TRUE(b.in->wait_count(4));
  auto got = b.in->datagrams();
  EXPECT_EQ(got[2].payload, counting(100, 200));
  EXPECT_EQ(got[3].payload, counting(100, 300 % 256));
  EXPECT_EQ(b.in->count(), 4u);
}

TEST_F(RelayClientTest, WhatArrivedBeforeTheRelayClosedIsHandedOverBeforeTheLoss) {
  // A relay that takes the proof of key, then sends its answer and a burst of datagrams (many
  // reads, more than the buffers read ahead of the handler hold) and closes, all at once.
  asio::io_context fake_io;
  asio::ip::tcp::acceptor acceptor(fake_io, {asio::ip::make_address("127.0.0.1"), 0});
  auto at =
      RelayUrl::parse("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/")
          .value();
  auto from = SecretKey::generate().public_key();
  constexpr int kCount = 800;
  auto payload = [](int i) { return counting(1000 + static_cast<std::size_t>(i) % 300, i); };
  std::thread fake([&] {
    auto s = acceptor.accept();
    std::array<std::uint8_t, 1 + relay::kNonceSize> hello{relay::kVersion};
    std::vector<std::uint8_t> out;
    relay::append_frame(out, FrameType::ServerHello, hello);
    asio::write(s, asio::buffer(out));
    std::vector<std::uint8_t> auth(relay::kHeaderSize + relay::kIdSize + relay::kSignatureSize);
    asio::read(s, asio::buffer(auth));
    out.clear();
    relay::append_frame(out, FrameType::AuthOk, {});
    for (int i = 0; i < kCount; ++i)
      relay::append_frame(out, FrameType::Recv, from.bytes(), payload(i));
    asio::write(s, asio::buffer(out));
  });  // closes as the socket goes

  auto& in = inbox();
  client(SecretKey::generate(), in, at);
  ASSERT_TRUE(in.wait_state(State::Connecting));  // lost
  fake.join();
  // The handlers run one at a time, in order: the loss came after every datagram.
  auto got = in.datagrams();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[static_cast<std::size_t>(i)].from, from);
    ASSERT_EQ(got[static_cast<std::size_t>(i)].payload, payload(i)) << "datagram " << i;
  }
}

TEST_F(RelayClientTest, NothingIsQueuedWhileNotConnectedOrWhenASegmentIsTooLarge) {
  auto& in = inbox();
  auto& idle = client(SecretKey::generate(), in);  // no server: stays connecting
  auto to = SecretKey::generate().public_key();
  auto data = counting(3000);
  auto r = idle.try_send_batch(to, data, 1000);
  EXPECT_EQ(r.queued, 0u);
  EXPECT_EQ(r.rest, RelayClient::SendResult::NotConnected);
  EXPECT_EQ(idle.send_batch(to, data, 1000), 0u);
  EXPECT_EQ(idle.stats().dropped, 3u);

  std::vector<std::uint8_t> big(relay::kMaxPayload + 1);
  EXPECT_EQ(idle.try_send_batch(to, big, 0).rest, RelayClient::SendResult::TooLarge);
}

}  // namespace
}  // namespace wisko_test::relay_fixture

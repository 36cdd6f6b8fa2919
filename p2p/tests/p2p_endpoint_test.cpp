// Two endpoints on 127.0.0.1 talking real QUIC.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "wisko_base/async.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using wisko::Task;
using wisko_p2p::BiStream;
using wisko_p2p::CloseInfo;
using wisko_p2p::Connection;
using wisko_p2p::Endpoint;
using wisko_p2p::EndpointAddr;
using wisko_p2p::EndpointConfig;
using wisko::Status;

class FnHandler : public wisko_p2p::ProtocolHandler {
 public:
  explicit FnHandler(std::function<Task<Status>(Connection)> f) : f_(std::move(f)) {}
  Task<Status> accept(Connection c) override { return f_(std::move(c)); }
  std::string_view name() const override { return "test"; }

 private:
  std::function<Task<Status>(Connection)> f_;
};

// Runs `body` on a two-thread io_context; fails the test when it takes longer than `limit`.
void run(std::function<Task<void>(asio::any_io_executor)> body, std::chrono::seconds limit = 30s) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto fut = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  auto st = fut.wait_for(limit);
  EXPECT_EQ(st, std::future_status::ready) << "test body timed out";
  if (st == std::future_status::ready) {
    try {
      fut.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    }
  }
  // Let closes go out before stopping.
  std::this_thread::sleep_for(50ms);
  work.reset();
  io.stop();
  t1.join();
  t2.join();
}

// A reproducible byte sequence per seed, produced in pieces of any size.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : rng_(seed) {}
  void fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      if (left_ == 0) {
        word_ = rng_();
        left_ = 8;
      }
      b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::mt19937_64 rng_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

EndpointConfig config() {
  EndpointConfig c;
  c.local_discovery = false;
  return c;
}

std::shared_ptr<Endpoint> bind(asio::any_io_executor ex, EndpointConfig c = config()) {
  auto ep = Endpoint::bind(ex, std::move(c));
  if (!ep) throw std::runtime_error(ep.error().chain());
  return *ep;
}

EndpointAddr loopback(const Endpoint& ep) {
  EndpointAddr a;
  a.id = ep.id();
  a.add(wisko_p2p::SocketAddr(asio::ip::address_v4::loopback(), ep.port()));
  return a;
}

Task<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(P2pEndpoint, HandshakeAuthenticatesBothSidesAndEchoes) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = bind(ex);
    auto b = bind(ex);
    std::promise<wisko_p2p::EndpointId> seen;
    b->set_handler("wisko/1", std::make_shared<FnHandler>([&](Connection c) -> Task<Status> {
                     seen.set_value(c.remote_id());
                     auto s = co_await c.accept_bi();
                     if (!s) co_return tl::unexpected(s.error());
                     std::vector<std::uint8_t> buf(5);
                     auto st = co_await s->recv.read_exact(buf);
                     if (!st) co_return st;
                     st = co_await s->send.write_all(buf);
                     if (!st) co_return st;
                     st = co_await s->send.finish();
                     co_await c.closed();
                     co_return st;
                   }));
    auto conn = co_await a->connect(loopback(*b), "wisko/1");
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().chain());
    if (!conn) co_return;
    EXPECT_EQ(conn->remote_id(), b->id());
    EXPECT_EQ(conn->alpn(), "wisko/1");
    auto s = co_await conn->open_bi();
    EXPECT_TRUE(s);
    std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    EXPECT_TRUE(co_await s->send.write_all(hello));
    EXPECT_TRUE(co_await s->send.finish());
    std::vector<std::uint8_t> back(5);
    EXPECT_TRUE(co_await s->recv.read_exact(back));
    EXPECT_EQ(back, hello);
    std::uint8_t one;
    auto end = co_await s->recv.read(std::span(&one, 1));
    EXPECT_TRUE(end && *end == 0);
    EXPECT_EQ(seen.get_future().get(), a->id());
    co_await conn->close(0, "done");
    a->close();
    b->close();
  });
}


TEST(P2pEndpoint, RefusesWrongIdAndForeignProtocol) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = bind(ex);
    auto b = bind(ex);
    int accepted = 0;
    b->set_handler("wisko/1", std::make_shared<FnHandler>([&](Connection) -> Task<Status> {
                     ++accepted;
                     co_return Status{};
                   }));
    struct Case {
      const char* name;
      EndpointAddr addr;
      std::string alpn;
      std::string error_part;
    };
    EndpointAddr wrong = loopback(*b);
    wrong.id = wisko_p2p::SecretKey::generate().public_key();
    std::vector<Case> cases;
    cases.push_back({"server key is not the dialled id", wrong, "wisko/1", "not the dialled id"});
    cases.push_back({"foreign protocol", loopback(*b), "other/1", "TLS alert 120"});
    for (auto& c : cases) {
      auto conn = co_await a->connect(c.addr, c.alpn);
      EXPECT_FALSE(conn) << c.name;
      if (!conn) {
        EXPECT_NE(conn.error().message().find(c.error_part), std::string::npos)
            << c.name << ": " << conn.error().message();
      }
    }
    EXPECT_EQ(accepted, 0);
    a->close();
    b->close();
  });
}

TEST(P2pEndpoint, FiveStreamsCarryOneGibibyteIntact) {
  run([](asio::any_io_executor ex) -> Task<void> {
    constexpr int kStreams = 5;
    constexpr std::uint64_t kPerStream = (1ull << 30) / kStreams;
    auto a = bind(ex);
    auto b = bind(ex);
    std::atomic<int> verified{0};
    b->set_handler("wisko/1", std::make_shared<FnHandler>([&](Connection c) -> Task<Status> {
                     for (int i = 0; i < kStreams; ++i) {
                       auto s = co_await c.accept_bi();
                       if (!s) co_return tl::unexpected(s.error());
                       asio::co_spawn(
                           co_await asio::this_coro::executor,
                           [](BiStream s, std::atomic<int>& verified) -> Task<void> {
                             std::uint8_t seed = 0;
                             if (!co_await s.recv.read_exact(std::span(&seed, 1))) co_return;
                             Pattern p(seed);
                             std::vector<std::uint8_t> buf(256 << 10), want(256 << 10);
                             std::uint64_t total = 0;
                             for (;;) {
                               auto n = co_await s.recv.read(buf);
                               if (!n) co_return;
                               if (*n == 0) break;
                               p.fill(std::span(want).first(*n));
                               if (std::memcmp(buf.data(), want.data(), *n) != 0) co_return;
                               total += *n;
                             }
                             if (total != kPerStream) co_return;
                             std::uint8_t ok = 1;
                             co_await s.send.write_all(std::span(&ok, 1));
                             co_await s.send.finish();
                             ++verified;
                           }(std::move(*s), verified),
                           asio::detached);
                     }
                     co_await c.closed();
                     co_return Status{};
                   }));
    auto conn = co_await a->connect(loopback(*b), "wisko/1");
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto writer = [](Connection c, std::uint8_t seed) -> Task<bool> {
      auto s = co_await c.open_bi();
      if (!s) co_return false;
      if (!co_await s->send.write_all(std::span(&seed, 1))) co_return false;
      Pattern p(seed);
      std::vector<std::uint8_t> buf(256 << 10);
      for (std::uint64_t done = 0; done < kPerStream;) {
        auto n = std::min<std::uint64_t>(buf.size(), kPerStream - done);
        p.fill(std::span(buf).first(n));
        if (!co_await s->send.write_all(std::span(buf).first(n))) co_return false;
        done += n;
      }
      if (!co_await s->send.finish()) co_return false;
      std::uint8_t ok = 0;
      co_return co_await s->recv.read_exact(std::span(&ok, 1)) && ok == 1;
    };
    auto r = co_await (writer(*conn, 11) && writer(*conn, 22) && writer(*conn, 33) &&
                       writer(*conn, 44) && writer(*conn, 55));
    EXPECT_EQ(r, std::make_tuple(true, true, true, true, true));
    EXPECT_EQ(verified.load(), kStreams);
    co_await conn->close(0, "done");
    a->close();
    b->close();
  }, 60s);
}

TEST(P2pEndpoint, ReplyWrittenBeforeCloseArrivesWithCodeAndReason) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = bind(ex);
    auto b = bind(ex);
    const std::vector<std::uint8_t> reply(100'000, 0x5a);
    b->set_handler("wisko/1", std::make_shared<FnHandler>([&](Connection c) -> Task<Status> {
                     auto s = co_await c.accept_bi();
                     if (!s) co_return tl::unexpected(s.error());
                     std::uint8_t req;
                     if (auto st = co_await s->recv.read_exact(std::span(&req, 1)); !st) co_return st;
                     if (auto st = co_await s->send.write_all(reply); !st) co_return st;
                     if (auto st = co_await s->send.finish(); !st) co_return st;
                     co_await c.close(2, "declined");
                     co_return Status{};
                   }));
    auto conn = co_await a->connect(loopback(*b), "wisko/1");
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto s = co_await conn->open_bi();
    std::uint8_t req = 1;
    EXPECT_TRUE(co_await s->send.write_all(std::span(&req, 1)));
    // Read only after the peer has closed: the reply must have been delivered before the close.
    auto info = co_await conn->closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
    EXPECT_EQ(info.code, 2u);
    EXPECT_EQ(info.reason, "declined");
    EXPECT_EQ(info.text(), "closed by peer (code 2: declined)");
    std::vector<std::uint8_t> got(reply.size());
    auto st = co_await s->recv.read_exact(got);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    EXPECT_EQ(got, reply);
    a->close();
    b->close();
  });
}

TEST(P2pEndpoint, IdleTimeoutEndsSilentConnectionAndKeepAliveHoldsOne) {
  run([](asio::any_io_executor ex) -> Task<void> {
    for (bool keep_alive : {false, true}) {
      auto cfg = [&] {
        auto c = config();
        c.transport.idle_timeout = 1s;
        c.transport.keep_alive = keep_alive ? std::optional(std::chrono::milliseconds(300))
                                            : std::nullopt;
        return c;
      };
      auto a = bind(ex, cfg());
      auto b = bind(ex, cfg());
      b->set_handler("wisko/1", std::make_shared<FnHandler>([](Connection c) -> Task<Status> {
                       co_await c.closed();
                       co_return Status{};
                     }));
      auto conn = co_await a->connect(loopback(*b), "wisko/1");
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      auto r = co_await (conn->closed() || sleep(2500ms));
      if (keep_alive) {
        EXPECT_EQ(r.index(), 1u) << "keep-alive did not hold the connection";
        EXPECT_FALSE(conn->close_info());
      } else {
        EXPECT_EQ(r.index(), 0u) << "idle connection stayed open";
        if (r.index() == 0) {
          EXPECT_EQ(std::get<0>(r).kind, CloseInfo::Kind::IdleTimeout);
        }
      }
      a->close();
      b->close();
    }
  });
}

TEST(P2pEndpoint, PeerMayOpen256StreamsAtOnce) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = bind(ex);
    auto b = bind(ex);
    wisko::Notify go;
    b->set_handler("wisko/1", std::make_shared<FnHandler>([&](Connection c) -> Task<Status> {
                     co_await go.wait();
                     for (;;) {
                       auto s = co_await c.accept_bi();
                       if (!s) co_return Status{};
                       std::uint8_t buf[2];
                       auto n = co_await s->recv.read(buf);
                       if (n && *n == 1) n = co_await s->recv.read(buf);
                       co_await s->send.finish();
                     }
                   }));
    auto conn = co_await a->connect(loopback(*b), "wisko/1");
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    std::vector<BiStream> streams;
    for (int i = 0; i < 256; ++i) {
      auto s = co_await (conn->open_bi() || sleep(2s));
      EXPECT_EQ(s.index(), 0u) << "stream " << i << " did not open";
      if (s.index() != 0 || !std::get<0>(s)) co_return;
      auto bi = std::move(*std::get<0>(s));
      std::uint8_t x = 7;
      EXPECT_TRUE(co_await bi.send.write_all(std::span(&x, 1)));
      EXPECT_TRUE(co_await bi.send.finish());
      streams.push_back(std::move(bi));
    }
    auto blocked = co_await (conn->open_bi() || sleep(300ms));
    EXPECT_EQ(blocked.index(), 1u) << "a 257th stream opened";
    go.notify_one();
    auto later = co_await (conn->open_bi() || sleep(5s));
    EXPECT_EQ(later.index(), 0u) << "no stream opened after the peer closed some";
    co_await conn->close(0, "done");
    a->close();
    b->close();
  });
}

TEST(P2pEndpoint, ConnectFailsWithoutAddressTimesOutAndCancels) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto cfg = config();
    cfg.transport.handshake_timeout = 500ms;
    auto a = bind(ex, cfg);
    // A socket that never answers.
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    EndpointAddr nowhere;
    nowhere.id = wisko_p2p::SecretKey::generate().public_key();
    nowhere.add(wisko_p2p::SocketAddr(asio::ip::address_v4::loopback(),
                                      silent.local_endpoint().port()));

    EndpointAddr empty;
    empty.id = nowhere.id;
    auto none = co_await a->connect(empty, "wisko/1");
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error().message(), "no known address for " + empty.id.to_hex());
    }

    auto t0 = std::chrono::steady_clock::now();
    auto timed_out = co_await a->connect(nowhere, "wisko/1");
    EXPECT_FALSE(timed_out);
    if (!timed_out) {
      EXPECT_NE(timed_out.error().message().find("handshake timed out"), std::string::npos)
          << timed_out.error().message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

    t0 = std::chrono::steady_clock::now();
    auto r = co_await (a->connect(nowhere, "wisko/1") || sleep(100ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
    a->close();
  });
}

}  // namespace

// Two endpoints on 127.0.0.1 talking real QUIC.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace

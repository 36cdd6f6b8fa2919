#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "wisko_base/async.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

template <class T>
T run(asio::io_context& io, wisko::Task<T> task) {
  std::future<T> f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

wisko::Task<bool> sleep_then_false(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return false;
}

TEST(CancellationTokenTest, WakesWaitersFromAnotherThreadAndStaysCancelled) {
  asio::io_context io;
  wisko::CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  auto waited = [&]() -> wisko::Task<bool> {
    co_await token.wait();
    co_return true;
  };
  EXPECT_TRUE(run(io, waited()));
  canceller.join();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(run(io, waited()));  // already cancelled: at once
}

TEST(CancellationTokenTest, ALosingWaitIsWithdrawnCleanly) {
  asio::io_context io;
  wisko::CancellationToken token;
  auto race = [&]() -> wisko::Task<bool> {
    auto r = co_await (token.wait() || sleep_then_false(10ms));
    co_return r.index() == 0;
  };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run(io, race()));
  token.cancel();  // nobody left to wake
  EXPECT_TRUE(run(io, race()));
}

TEST(NotifyTest, KeepsOnePermit) {
  asio::io_context io;
  wisko::Notify wake;
  wake.notify_one();
  wake.notify_one();  // still one permit
  auto wait_or_time_out = [&]() -> wisko::Task<bool> {
    auto r = co_await (wake.wait() || sleep_then_false(20ms));
    co_return r.index() == 0;
  };
  EXPECT_TRUE(run(io, wait_or_time_out()));
  EXPECT_FALSE(run(io, wait_or_time_out()));
}

TEST(OneShotTest, DeliversOnceAndADroppedSenderGivesNothing) {
  asio::io_context io;
  {
    auto [tx, rx] = wisko::oneshot<int>();
    asio::thread_pool pool(1);
    asio::post(pool, [tx = std::move(tx)]() mutable { tx.send(7); });
    EXPECT_EQ(run(io, rx.receive()), 7);
    pool.join();
  }
  {
    auto [tx, rx] = wisko::oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(io, rx.receive()), std::nullopt);
  }
  {
    auto [tx, rx] = wisko::oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

}  // namespace

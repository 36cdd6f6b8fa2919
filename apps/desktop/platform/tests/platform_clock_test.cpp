// The manual clock lets a test pass hours in no time; the system clock really waits.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "wisko_desktop/platform/clock.hpp"

namespace wisko_desktop::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs the context until nothing is ready to run.
void settle(asio::io_context& io) {
  // poll() leaves the context stopped once it has no work left, and a stopped context runs
  // nothing, so without restart() a later settle() would do nothing.
  io.restart();
  io.poll();
}

TEST(ManualClock, ASleepEndsOnlyWhenTheClockHasMovedFarEnough) {
  asio::io_context io;
  ManualClock clock;
  auto start = clock.now();
  std::optional<bool> reminder, expiry;
  // The two sleeps run one after the other, so the second deadline counts from the moment the
  // first sleep ends: 3300 s + 300 s = 3600 s after start.
  asio::co_spawn(
      io,
      [&]() -> wisko_base::Task<void> {
        reminder = co_await clock.sleep_for(3300s);
        expiry = co_await clock.sleep_for(300s);
      },
      asio::detached);
  settle(io);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(clock.next_deadline(), start + 3300s);

  // One second short of the deadline. The 1 s step after it lands exactly on the deadline, which
  // is enough to wake the sleeper.
  clock.advance(3299s);
  settle(io);
  EXPECT_FALSE(reminder);
  clock.advance(1s);
  settle(io);
  EXPECT_EQ(reminder, true);
  EXPECT_FALSE(expiry);
  EXPECT_EQ(clock.next_deadline(), start + 3600s);

  clock.advance(1h);  // past it: one step wakes it too
  settle(io);
  EXPECT_EQ(expiry, true);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.now() - start, 3300s + 3600s);
}

TEST(ManualClock, WakesSleepsEarliestFirstAndMovesTheWallClockAlong) {
  asio::io_context io;
  ManualClock clock(Clock::WallTime(1000s));
  std::vector<int> order;
  // Started out of order, so that neither the order of spawning nor its reverse can pass for the
  // order of the deadlines.
  for (int seconds : {30, 10, 20}) {
    // The coroutine goes on after its loop pass has ended, so it needs its own copy of seconds;
    // clock and order outlive it.
    asio::co_spawn(
        io,
        [&, seconds]() -> wisko_base::Task<void> {
          co_await clock.sleep_for(std::chrono::seconds(seconds));
          order.push_back(seconds);
        },
        asio::detached);
  }
  settle(io);
  clock.advance(1min);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(clock.wall_now(), Clock::WallTime(1060s));
  clock.set_wall(Clock::WallTime(5s));
  EXPECT_EQ(clock.wall_now(), Clock::WallTime(5s));
}

TEST(ManualClock, ACancelledSleepEndsAtOnceAndLeavesNoSleeper) {
  asio::io_context io;
  ManualClock clock;
  wisko_base::CancellationToken token;
  std::optional<int> winner;
  asio::co_spawn(
      io,
      [&]() -> wisko_base::Task<void> {
        // The || finishes with the first side that is done and cancels the other; index 0 is the
        // sleep, index 1 the token.
        auto which = co_await (clock.sleep_for(1h) || token.wait());
        winner = static_cast<int>(which.index());
      },
      asio::detached);
  settle(io);
  EXPECT_EQ(clock.sleepers(), 1u);
  token.cancel();
  settle(io);
  EXPECT_EQ(winner, 1);
  // The losing sleep must take itself off the clock's list when it is cancelled.
  EXPECT_EQ(clock.sleepers(), 0u);

  std::optional<bool> zero;
  asio::co_spawn(
      io, [&]() -> wisko_base::Task<void> { zero = co_await clock.sleep_until(clock.now() - 5s); },
      asio::detached);
  settle(io);
  EXPECT_EQ(zero, true) << "a deadline passed already";
}

TEST(SystemClock, SleepsForRealAndCanBeCancelled) {
  asio::io_context io;
  SystemClock clock;
  auto start = clock.now();
  std::optional<bool> slept;
  std::optional<std::size_t> winner;
  wisko_base::CancellationToken token;
  asio::co_spawn(
      io,
      [&]() -> wisko_base::Task<void> {
        slept = co_await clock.sleep_for(50ms);
        auto which = co_await (clock.sleep_for(1h) || token.wait());
        winner = which.index();
      },
      asio::detached);
  // The token is cancelled from a second thread while io runs in this one. By 200 ms the 50 ms
  // sleep should be over, so the cancel meets the one-hour sleep.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  // run_for() returns as soon as no work is left, so the 10 s are spent only if the cancel fails
  // to end the long sleep.
  io.run_for(10s);
  canceller.join();
  EXPECT_EQ(slept, true);
  EXPECT_EQ(winner, 1u);
  // The lower bound shows that the 50 ms were really waited for, the upper one that the hour was
  // cut short.
  EXPECT_GE(clock.now() - start, 50ms);
  EXPECT_LT(clock.now() - start, 5s);
  EXPECT_LE(std::chrono::abs(clock.wall_now() - std::chrono::system_clock::now()), 1s);
}

}  // namespace
}  // namespace wisko_desktop::platform

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "wisko_base/async.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

template <class T>
T run(asio::io_context& io, wisko_base::Task<T> task) {
  std::future<T> f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

wisko_base::Task<bool> sleep_then_false(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return false;
}

TEST(CancellationTokenTest, WakesWaitersFromAnotherThreadAndStaysCancelled) {
  asio::io_context io;
  wisko_base::CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  auto waited = [&]() -> wisko_base::Task<bool> {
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
  wisko_base::CancellationToken token;
  auto race = [&]() -> wisko_base::Task<bool> {
    auto r = co_await (token.wait() || sleep_then_false(10ms));
    co_return r.index() == 0;
  };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run(io, race()));
  token.cancel();  // nobody left to wake
  EXPECT_TRUE(run(io, race()));
}

TEST(NotifyTest, KeepsOnePermit) {
  asio::io_context io;
  wisko_base::Notify wake;
  wake.notify_one();
  wake.notify_one();  // still one permit
  auto wait_or_time_out = [&]() -> wisko_base::Task<bool> {
    auto r = co_await (wake.wait() || sleep_then_false(20ms));
    co_return r.index() == 0;
  };
  EXPECT_TRUE(run(io, wait_or_time_out()));
  EXPECT_FALSE(run(io, wait_or_time_out()));
}

TEST(OneShotTest, DeliversOnceAndADroppedSenderGivesNothing) {
  asio::io_context io;
  {
    auto [tx, rx] = wisko_base::oneshot<int>();
    asio::thread_pool pool(1);
    asio::post(pool, [tx = std::move(tx)]() mutable { tx.send(7); });
    EXPECT_EQ(run(io, rx.receive()), 7);
    pool.join();
  }
  {
    auto [tx, rx] = wisko_base::oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(io, rx.receive()), std::nullopt);
  }
  {
    auto [tx, rx] = wisko_base::oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(OneShotTest, TheSenderLearnsThatTheReceiverWentAway) {
  asio::io_context io;
  // A wait that must end is given a minute, so that only a wait that never ends fails, however
  // late a busy machine runs the thread that drops the receiver; one that must not end is
  // watched for 50 ms, which a slow machine can only make pass.
  auto gone_within = [&](wisko_base::Task<void> gone,
                         std::chrono::milliseconds limit) -> wisko_base::Task<bool> {
    auto r = co_await (std::move(gone) || sleep_then_false(limit));
    co_return r.index() == 0;
  };
  auto [tx, rx] = wisko_base::oneshot<int>();
  EXPECT_FALSE(run(io, gone_within(tx.receiver_gone(), 50ms)));  // still listening
  // The wait outlives the sender object it was asked of.
  auto waiting = tx.receiver_gone();
  auto moved = std::move(tx);
  std::optional<wisko_base::OneShotReceiver<int>> receiver(std::move(rx));
  std::thread dropper([&] {
    std::this_thread::sleep_for(10ms);
    receiver.reset();
  });
  EXPECT_TRUE(run(io, gone_within(std::move(waiting), 60s)));
  dropper.join();
  EXPECT_FALSE(moved.send(1));
  EXPECT_TRUE(run(io, gone_within(moved.receiver_gone(), 60s)));  // an empty sender: at once
}

wisko_base::Task<int> value_after(std::chrono::milliseconds d, int v) {
  co_await wisko_base::sleep_for(d);
  co_return v;
}

wisko_base::Task<wisko_base::Result<int>> result_after(std::chrono::milliseconds d, int v) {
  co_await wisko_base::sleep_for(d);
  co_return v;
}

TEST(SleepTest, ACancelledSleepEndsEarlyAndNormally) {
  asio::io_context io;
  wisko_base::CancellationToken token;
  auto body = [&]() -> wisko_base::Task<std::chrono::steady_clock::duration> {
    auto start = std::chrono::steady_clock::now();
    token.cancel();
    auto r = co_await (wisko_base::sleep_for(10s) || token.wait());
    EXPECT_EQ(r.index(), 1u);
    co_return std::chrono::steady_clock::now() - start;
  };
  EXPECT_LT(run(io, body()), 1s);
  auto slept = [&]() -> wisko_base::Task<std::chrono::steady_clock::duration> {
    auto start = std::chrono::steady_clock::now();
    co_await wisko_base::sleep_until(start + 30ms);
    co_return std::chrono::steady_clock::now() - start;
  };
  EXPECT_GE(run(io, slept()), 30ms);
}

TEST(UntilTest, GivesTheResultOrNothingWhenTheTokenComesFirst) {
  asio::io_context io;
  wisko_base::CancellationToken token;
  EXPECT_EQ(run(io, wisko_base::until(value_after(1ms, 5), token)), 5);
  EXPECT_TRUE(run(io, wisko_base::until(wisko_base::sleep_for(1ms), token)));
  token.cancel();
  EXPECT_EQ(run(io, wisko_base::until(value_after(10s, 5), token)), std::nullopt);
  EXPECT_FALSE(run(io, wisko_base::until(wisko_base::sleep_for(10s), token)));
}

TEST(WithTimeoutTest, RacesTheTaskAgainstATimer) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::chrono::milliseconds task, limit;
    bool in_time;
  };
  for (const auto& c :
       {Case{"finishes first", 1ms, 5s, true}, Case{"times out", 10s, 20ms, false}}) {
    SCOPED_TRACE(c.name);
    auto got = run(io, wisko_base::with_timeout(value_after(c.task, 3), c.limit));
    EXPECT_EQ(got, c.in_time ? std::optional<int>(3) : std::nullopt);
    EXPECT_EQ(run(io, wisko_base::with_timeout(wisko_base::sleep_for(c.task), c.limit)), c.in_time);
    auto result = run(io, wisko_base::with_timeout(result_after(c.task, 4), c.limit, "reading"));
    if (c.in_time) {
      EXPECT_EQ(result, wisko_base::Result<int>(4));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "reading timed out");
    }
  }
}

// Asio's `||` cancels the losing branch from whichever thread the winner completed on, so the
// helpers that race run their branches on one strand, even for a caller on an executor that
// several threads run; a caller already on a strand keeps it.
TEST(StrandTest, TheRacingHelpersRunTheirTaskOnAStrand) {
  asio::thread_pool pool(4);
  auto on_strand_now = []() -> wisko_base::Task<bool> {
    co_return wisko_base::is_strand(co_await asio::this_coro::executor);
  };
  auto void_on_strand = [](bool& seen) -> wisko_base::Task<void> {
    seen = wisko_base::is_strand(co_await asio::this_coro::executor);
  };
  auto result_on_strand = []() -> wisko_base::Task<wisko_base::Result<bool>> {
    co_return wisko_base::is_strand(co_await asio::this_coro::executor);
  };
  struct Case {
    const char* name;
    std::function<wisko_base::Task<bool>()> check;
  };
  wisko_base::CancellationToken never;
  const std::vector<Case> cases = {
      {"until",
       [&]() -> wisko_base::Task<bool> {
         co_return (co_await wisko_base::until(on_strand_now(), never)).value_or(false);
       }},
      {"until_void",
       [&]() -> wisko_base::Task<bool> {
         bool seen = false;
         co_await wisko_base::until(void_on_strand(seen), never);
         co_return seen;
       }},
      {"with_timeout",
       [&]() -> wisko_base::Task<bool> {
         co_return (co_await wisko_base::with_timeout(on_strand_now(), 10s)).value_or(false);
       }},
      {"with_timeout_void",
       [&]() -> wisko_base::Task<bool> {
         bool seen = false;
         co_await wisko_base::with_timeout(void_on_strand(seen), 10s);
         co_return seen;
       }},
      {"with_timeout_result",
       [&]() -> wisko_base::Task<bool> {
         auto r = co_await wisko_base::with_timeout(result_on_strand(), 10s, "checking");
         co_return r&&* r;
       }},
      {"task_group",
       [&]() -> wisko_base::Task<bool> {
         wisko_base::TaskGroup group(co_await asio::this_coro::executor);
         bool seen = false;
         group.spawn(void_on_strand(seen));
         co_await group.wait_all();
         co_return seen;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = asio::co_spawn(pool, c.check(), asio::use_future);
    EXPECT_TRUE(plain.get());
    // Many at once, so that a race between the pool's threads has its chance.
    std::vector<std::future<bool>> many;
    for (int i = 0; i < 64; ++i) many.push_back(asio::co_spawn(pool, c.check(), asio::use_future));
    for (auto& f : many) EXPECT_TRUE(f.get());
  }
  // On a strand already: the same strand, no hop.
  auto strand = asio::make_strand(pool.get_executor());
  auto same = [&]() -> wisko_base::Task<bool> {
    auto outer = co_await asio::this_coro::executor;
    auto inner = [&]() -> wisko_base::Task<bool> {
      co_return co_await asio::this_coro::executor == outer;
    };
    co_return (co_await wisko_base::until(inner(), never)).value_or(false);
  };
  EXPECT_TRUE(asio::co_spawn(strand, same(), asio::use_future).get());
}

// A caller races on one strand; one branch awaits a task on another strand, the other branch
// ends at about the moment that task does, so the loser's cancellation crosses to the task's
// strand while the task is ending. The moment is swept over the rounds so that many land inside
// that window; none may touch what the finished task or the caller's race has freed.
TEST(RunOnTest, ACancelCrossingStrandsAsTheTaskEndsTouchesNothingFreed) {
  asio::thread_pool pool(4);
  auto caller = asio::make_strand(pool);
  auto other = asio::make_strand(pool);
  // Each side hops through its own strand a few times before it ends.
  auto hops = [](int n, int value) -> wisko_base::Task<int> {
    for (int i = 0; i < n; ++i) co_await asio::post(asio::use_awaitable);
    co_return value;
  };
  constexpr int kRounds = 4000;
  auto rounds = [&]() -> wisko_base::Task<std::array<int, 2>> {
    std::array<int, 2> won{};
    for (int round = 0; round < kRounds; ++round) {
      auto remote = hops(round % 4, 0);
      auto spawned = wisko_base::run_on(other, std::move(remote));
      auto local = hops(round / 4 % 4, 1);
      auto r = co_await (std::move(spawned) || std::move(local));
      ++won[r.index()];
    }
    co_return won;
  };
  auto won = asio::co_spawn(caller, rounds(), asio::use_future).get();
  EXPECT_EQ(won[0] + won[1], kRounds);
}

// A cancelled caller returns once the task, cancelled on its own strand, has stopped.
TEST(RunOnTest, ACancelledCallerStopsTheTaskOnItsOwnStrand) {
  asio::thread_pool pool(4);
  auto caller = asio::make_strand(pool);
  auto other = asio::make_strand(pool);
  bool stopped_on_its_strand = false;
  auto waits_long = [&]() -> wisko_base::Task<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    stopped_on_its_strand = ec == asio::error::operation_aborted && other.running_in_this_thread();
    co_return 1;
  };
  auto race = [&]() -> wisko_base::Task<std::size_t> {
    auto long_wait = waits_long();
    auto spawned = wisko_base::run_on(other, std::move(long_wait));
    auto soon = wisko_base::sleep_for(20ms);
    auto r = co_await (std::move(spawned) || std::move(soon));
    co_return r.index();
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(asio::co_spawn(caller, race(), asio::use_future).get(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1min);
  EXPECT_TRUE(stopped_on_its_strand);
}

TEST(TaskGroupTest, WaitsForEveryChild) {
  asio::io_context io;
  std::atomic<int> done{0};
  auto body = [&]() -> wisko_base::Task<std::size_t> {
    wisko_base::TaskGroup group(co_await asio::this_coro::executor);
    co_await group.wait_all();  // none yet: at once
    for (int i = 1; i <= 3; ++i) {
      auto child = [](std::atomic<int>& n, int ms) -> wisko_base::Task<void> {
        co_await wisko_base::sleep_for(std::chrono::milliseconds(ms));
        ++n;
      };
      group.spawn(child(done, 10 * i));
    }
    co_await group.wait_all();
    co_return group.running();
  };
  EXPECT_EQ(run(io, body()), 0u);
  EXPECT_EQ(done.load(), 3);
}

TEST(TaskGroupTest, CancelEndsChildrenAndStopsLaterOnes) {
  struct Case {
    const char* name;
    bool drop_instead;  // let the last copy go rather than cancel
  };
  for (const auto& c : {Case{"cancel", false}, Case{"last copy gone", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::atomic<int> ended{0};
    auto child = [](std::atomic<int>& end) -> wisko_base::Task<void> {
      auto count_end = wisko_base::on_exit([&end] { ++end; });
      co_await wisko_base::sleep_for(10s);
    };
    auto body = [&]() -> wisko_base::Task<void> {
      std::optional<wisko_base::TaskGroup> group(std::in_place, co_await asio::this_coro::executor);
      auto copy = *group;
      group->spawn(child(ended));
      group->spawn(child(ended));
      co_await wisko_base::sleep_for(10ms);
      if (c.drop_instead) {
        group.reset();
        co_await wisko_base::sleep_for(10ms);
        EXPECT_EQ(ended.load(), 0);                                        // a copy is left
        copy = wisko_base::TaskGroup(co_await asio::this_coro::executor);  // the last copy goes
        for (int i = 0; i < 200 && ended.load() < 2; ++i) co_await wisko_base::sleep_for(5ms);
      } else {
        copy.cancel();
        co_await group->wait_all();
        group->spawn(child(ended));  // after cancel: never starts
        EXPECT_EQ(group->running(), 0u);
      }
    };
    auto start = std::chrono::steady_clock::now();
    run(io, body());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(ended.load(), 2);
  }
}

TEST(ScopeGuardTest, RunsOnceUnlessDismissed) {
  int runs = 0;
  {
    auto guard = wisko_base::on_exit([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    auto guard = wisko_base::on_exit([&] { ++runs; });
    guard.dismiss();
  }
  EXPECT_EQ(runs, 1);
  {
    auto guard = wisko_base::on_exit([&] { ++runs; });
    guard.run_now();
    EXPECT_EQ(runs, 2);
    auto moved = std::move(guard);  // already run: neither runs again
  }
  EXPECT_EQ(runs, 2);
  {
    auto guard = wisko_base::on_exit([&] { ++runs; });
    auto moved = std::move(guard);
  }
  EXPECT_EQ(runs, 3);
}

TEST(WaitListTest, ListsSharingTheOwnersMutexWakeOnlyTheirOwnWaiters) {
  asio::io_context io;
  std::mutex mu;
  wisko_base::WaitList readers, writers;
  int readable = 0;
  auto body = [&]() -> wisko_base::Task<int> {
    auto reader = [&]() -> wisko_base::Task<bool> {
      co_return co_await readers.wait_until(mu, [&] { return readable >= 2; });
    };
    auto feeder = [&]() -> wisko_base::Task<void> {
      for (int i = 0; i < 2; ++i) {
        co_await wisko_base::sleep_for(5ms);
        std::lock_guard lock(mu);
        ++readable;
        readers.wake_all();  // the first wake finds too little: the reader waits again
      }
    };
    auto r = co_await (reader() && feeder());
    auto w = co_await (writers.wait_until(mu, [] { return false; }) || wisko_base::sleep_for(20ms));
    EXPECT_EQ(w.index(), 1u);  // cancelled by the race: withdrawn, not woken
    {
      std::lock_guard lock(mu);
      EXPECT_FALSE(writers.wake_one());
    }
    co_return r ? readable : -1;
  };
  EXPECT_EQ(run(io, body()), 2);
}

// A wait looks at its condition once, and once more just before it parks (a wake given between
// the two found nobody to wake); it parks only when both looks say no. After a wake, `wait_until`
// looks again and `wait` does not.
TEST(WaitListTest, AWaitParksOnlyWhenTheConditionIsFalseAtBothLooks) {
  struct Case {
    bool until;
    std::vector<bool> answers;  // the condition at each look; the last one repeats
    bool parks;
    std::size_t looks;
  } cases[] = {
      {true, {true}, false, 1},
      {true, {false, true}, false, 2},
      {true, {false, false, true}, true, 3},
      {false, {true}, false, 1},
      {false, {false, true}, false, 2},
      {false, {false}, true, 2},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::mutex mu;
    wisko_base::WaitList list;
    std::size_t looks = 0;
    std::optional<bool> result;
    auto ready = [&] { return c.answers[std::min(looks++, c.answers.size() - 1)]; };
    auto waiter = [&]() -> wisko_base::Task<void> {
      if (c.until) {
        result = co_await list.wait_until(mu, ready);
      } else {
        result = co_await list.wait(mu, ready);
      }
    };
    asio::co_spawn(io, waiter(), asio::detached);
    io.poll();
    bool parked;
    {
      std::lock_guard lock(mu);
      parked = list.wake_one();
    }
    io.poll();
    EXPECT_EQ(parked, c.parks) << c.until << " " << c.answers.size();
    EXPECT_EQ(result, std::optional<bool>(true)) << c.until << " " << c.answers.size();
    EXPECT_EQ(looks, c.looks) << c.until << " " << c.answers.size();
  }
}

// An io_context destroyed with a task still parked on a wait list, as at shutdown: the list forgets
// the waiter, so a later wake from outside touches nothing of the dead context.
TEST(WaitListTest, AWaiterWhoseContextWasDestroyedIsForgotten) {
  auto [tx, rx] = wisko_base::oneshot<int>();
  wisko_base::CancellationToken token;
  {
    asio::io_context io;
    asio::co_spawn(io, tx.receiver_gone(), asio::detached);
    asio::co_spawn(io, token.wait(), asio::detached);
    io.run_for(20ms);
  }
  token.cancel();
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

}  // namespace

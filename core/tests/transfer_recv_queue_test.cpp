// The disk queue of a receive session: every caller gets its own job's result on its own strand,
// no more lanes run than allowed, a cancelled caller goes only once its job has run, and a pool
// that goes away drops the callers still queued.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "transfer/recv_queue.hpp"

namespace wisko_core::transfer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wisko_base::Task;

// Runs `body` on a strand of an io_context that two threads run, until it ends; then the
// io_context goes as soon as its threads are out of work, as any owner's would.
void run_on_strand(std::function<Task<void>(asio::any_io_executor)> body) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto strand = asio::make_strand(io);
  auto done = asio::co_spawn(strand, body(strand), asio::use_future);
  std::thread a([&] { io.run(); });
  std::thread b([&] { io.run(); });
  const bool ended = done.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ended);
  work.reset();
  // Only a body that never ended is cut short: stopping cuts short work still owed to it too.
  if (!ended) io.stop();
  a.join();
  b.join();
  if (ended) done.get();
}

// Counts the jobs running at once and the most seen.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    int n = ++now;
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
  }
  void leave() { --now; }
};

TEST(JobQueue, EveryCallerGetsItsOwnResultOnItsOwnStrand) {
  asio::thread_pool pool(4);
  for (std::size_t lanes : {1u, 2u, 3u}) {
    JobQueue queue(pool.get_executor(), lanes, 5);
    Overlap overlap;
    run_on_strand([&](asio::any_io_executor strand) -> Task<void> {
      constexpr int kCallers = 300;
      std::atomic<int> ok{0}, thrown{0}, wrong_thread{0};
      wisko_base::TaskGroup callers(strand);
      for (int i = 0; i < kCallers; ++i) {
        callers.spawn([](JobQueue q, Overlap& o, int i, std::atomic<int>& ok,
                         std::atomic<int>& thrown, std::atomic<int>& wrong) -> Task<void> {
          auto ex = co_await asio::this_coro::executor;
          auto job = [&o, i] {
            o.enter();
            if (i % 3 == 0) std::this_thread::sleep_for(50us);
            o.leave();
            if (i % 7 == 0) throw std::runtime_error("job " + std::to_string(i));
            return 2 * i;
          };
          try {
            int got = co_await q.run(job);
            if (got == 2 * i) ++ok;
          } catch (const std::runtime_error& e) {
            if (e.what() == "job " + std::to_string(i)) ++thrown;
          }
          if (!ex.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread())
            ++wrong;
        }(queue, overlap, i, ok, thrown, wrong_thread));
      }
      co_await callers.wait_all();
      const int throwing = (kCallers + 6) / 7;
      EXPECT_EQ(ok.load(), kCallers - throwing) << lanes;
      EXPECT_EQ(thrown.load(), throwing) << lanes;
      EXPECT_EQ(wrong_thread.load(), 0) << lanes;
    });
    EXPECT_GE(overlap.most.load(), 1);
    EXPECT_LE(overlap.most.load(), static_cast<int>(lanes));
  }
}

// Callers on many short-lived io_contexts share one queue, and each io_context goes as soon as
// its callers are done: the queue must have let go of a caller's executor by then.
TEST(JobQueue, ACallersContextMayGoAsSoonAsItsCallersAreDone) {
  asio::thread_pool pool(4);
  JobQueue queue(pool.get_executor(), 3, 2);
  constexpr int kOwners = 4, kRounds = 150, kCallers = 4;
  std::atomic<int> ok{0};
  std::vector<std::thread> owners;
  for (int o = 0; o < kOwners; ++o) {
    owners.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        run_on_strand([&](asio::any_io_executor strand) -> Task<void> {
          wisko_base::TaskGroup callers(strand);
          for (int i = 0; i < kCallers; ++i) {
            callers.spawn([](JobQueue q, int i, std::atomic<int>& ok) -> Task<void> {
              auto job = [i] { return i; };
              if (co_await q.run(job) == i) ++ok;
            }(queue, i, ok));
          }
          co_await callers.wait_all();
        });
      }
    });
  }
  for (auto& t : owners) t.join();
  EXPECT_EQ(ok.load(), kOwners * kRounds * kCallers);
}

// A job cannot be stopped once queued: the caller, cancelled meanwhile, stays until it has run,
// so that the job never writes into a caller that is gone.
TEST(JobQueue, CancelledCallerLeavesOnlyOnceItsJobRan) {
  asio::thread_pool pool(2);
  JobQueue queue(pool.get_executor(), 1);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<int> ran{0}, resumed{0};
  run_on_strand([&](asio::any_io_executor strand) -> Task<void> {
    wisko_base::TaskGroup callers(strand);
    for (int i = 0; i < 20; ++i) {
      callers.spawn([](JobQueue q, std::shared_future<void> opened, std::atomic<int>& ran,
                       std::atomic<int>& resumed) -> Task<void> {
        int local = 0;
        auto job = [&] {
          opened.wait();
          local = 1;
          ++ran;
          return 0;
        };
        (void)co_await q.run(job);
        if (local == 1) ++resumed;
      }(queue, opened, ran, resumed));
    }
    co_await wisko_base::sleep_for(20ms);
    callers.cancel();
    co_await wisko_base::sleep_for(20ms);
    EXPECT_EQ(callers.running(), 20u);
    gate.set_value();
    co_await callers.wait_all();
  });
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(resumed.load(), 20);
}

// Callers whose jobs never ran go with the pool, as a pool's own jobs do; nothing keeps them.
TEST(JobQueue, PoolGoingAwayDropsTheCallersStillQueued) {
  struct Alive {
    std::atomic<int>& count;
    explicit Alive(std::atomic<int>& c) : count(c) { ++count; }
    ~Alive() { --count; }
  };
  std::atomic<int> alive{0}, ran{0};
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    auto pool = std::make_unique<asio::thread_pool>(1);
    JobQueue queue(pool->get_executor(), 1, 2);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    for (int i = 0; i < 10; ++i) {
      asio::co_spawn(
          io,
          [](JobQueue q, std::shared_future<void> opened, std::atomic<int>& alive,
             std::atomic<int>& ran) -> Task<void> {
            Alive here(alive);
            auto job = [&] {
              opened.wait();
              ++ran;
              return 0;
            };
            (void)co_await q.run(job);
          }(queue, opened, alive, ran),
          asio::detached);
    }
    for (int i = 0; i < 1000 && alive.load() < 10; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(alive.load(), 10);
    pool->stop();
    gate.set_value();
    pool->join();
    pool.reset();
  }
  work.reset();
  runner.join();
  EXPECT_LT(ran.load(), 10);
  EXPECT_EQ(alive.load(), 0);
}

}  // namespace
}  // namespace wisko_core::transfer

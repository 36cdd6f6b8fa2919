// Alternate signal stacks: every thread of a pool gets one before its first job, and keeps it.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "wisko_base/signal_stack.hpp"

namespace {

bool has_signal_stack() {
  stack_t now{};
  return ::sigaltstack(nullptr, &now) == 0 && (now.ss_flags & SS_DISABLE) == 0 && now.ss_size > 0;
}

TEST(SignalStack, EveryPoolThreadHasOneBeforeItsFirstJob) {
  for (std::size_t threads : {1u, 2u, 4u}) {
    boost::asio::thread_pool pool(threads);
    wisko_base::give_pool_threads_signal_stacks(pool, threads);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    bool all_had_one = true;
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < 64; ++i) {
      std::promise<void> done;
      jobs.push_back(done.get_future());
      boost::asio::post(pool, [&, done = std::move(done)]() mutable {
        {
          std::lock_guard lock(mutex);
          seen.insert(std::this_thread::get_id());
          all_had_one = all_had_one && has_signal_stack();
        }
        // Long enough that every thread takes some of the jobs.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done.set_value();
      });
    }
    for (auto& j : jobs) j.wait();
    EXPECT_TRUE(all_had_one) << threads << " threads";
    EXPECT_EQ(seen.size(), threads);
    pool.join();
  }
}

TEST(SignalStack, AThreadWithoutOneGetsOneOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer gives every thread a signal stack of its own";
#endif
  std::thread([] {
    EXPECT_FALSE(has_signal_stack()) << "threads start without one";
    wisko_base::give_this_thread_a_signal_stack();
    stack_t first{};
    ASSERT_EQ(::sigaltstack(nullptr, &first), 0);
    wisko_base::give_this_thread_a_signal_stack();
    stack_t second{};
    ASSERT_EQ(::sigaltstack(nullptr, &second), 0);
    EXPECT_TRUE(has_signal_stack());
    EXPECT_EQ(first.ss_sp, second.ss_sp) << "the same stack, not a second one";
  }).join();
}

// A pool stopped at once (a node whose start failed) still joins: the threads that took their
// job early do not wait for the others forever.
TEST(SignalStack, APoolStoppedBeforeEveryThreadStartedStillJoins) {
  for (int round = 0; round < 5; ++round) {
    boost::asio::thread_pool pool(4);
    wisko_base::give_pool_threads_signal_stacks(pool, 4);
    pool.stop();
    pool.join();
  }
}

}  // namespace

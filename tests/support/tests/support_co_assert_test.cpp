// Assertions that end a coroutine test body: a failure is recorded once and nothing after it runs.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "coro/co_assert.hpp"
#include "wisko_base/async.hpp"

namespace {

// Runs `body` to its end on a fresh io_context.
void run(wisko_base::Task<void> body) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.run();
  done.get();
}

// Each assertion's argument is counted as it is evaluated; `reached` says whether the body went
// on after it.
wisko_base::Task<void> assert_true(bool value, int& evaluated, bool& reached) {
  CO_ASSERT_TRUE((++evaluated, value));
  reached = true;
}

wisko_base::Task<void> assert_eq(int a, int b, int& evaluated, bool& reached) {
  CO_ASSERT_EQ((++evaluated, a), b);
  reached = true;
}

TEST(CoAssert, TrueGoesOnOnce) {
  int evaluated = 0;
  bool reached = false;
  run(assert_true(true, evaluated, reached));
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(reached);
}

TEST(CoAssert, FalseFailsAndEndsTheCoroutine) {
  int evaluated = 0;
  bool reached = false;
  EXPECT_NONFATAL_FAILURE(run(assert_true(false, evaluated, reached)), "Actual: false");
  EXPECT_EQ(evaluated, 1);
  EXPECT_FALSE(reached);
}

TEST(CoAssert, EqualGoesOnOnce) {
  int evaluated = 0;
  bool reached = false;
  run(assert_eq(3, 3, evaluated, reached));
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(reached);
}

TEST(CoAssert, UnequalFailsShowingBothValuesAndEndsTheCoroutine) {
  int evaluated = 0;
  bool reached = false;
  EXPECT_NONFATAL_FAILURE(run(assert_eq(3, 4, evaluated, reached)), "Which is: 3");
  EXPECT_EQ(evaluated, 1);
  EXPECT_FALSE(reached);
}

}  // namespace

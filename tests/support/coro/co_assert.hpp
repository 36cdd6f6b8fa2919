#pragma once
// Assertions for the bodies of coroutine tests. GoogleTest's ASSERT_* end a function with
// `return`, which a coroutine cannot use: these record the failure as EXPECT_* does and then end
// the coroutine with `co_return` (in a Task<void>). Each argument is evaluated once.

#include <gtest/gtest.h>

// Ends the coroutine when `condition` is false.
#define CO_ASSERT_TRUE(condition)                     \
  do {                                                \
    if (!static_cast<bool>(condition)) {              \
      GTEST_NONFATAL_FAILURE_("Value of: " #condition \
                              "\n  Actual: false\n"   \
                              "Expected: true");      \
      co_return;                                      \
    }                                                 \
  } while (false)

// Ends the coroutine unless `a == b`; the failure shows both values as EXPECT_EQ does.
#define CO_ASSERT_EQ(a, b)                                               \
  do {                                                                   \
    const ::testing::AssertionResult wisko_co_assert_result =            \
        ::testing::internal::EqHelper::Compare(#a, #b, a, b);            \
    if (!wisko_co_assert_result) {                                       \
      GTEST_NONFATAL_FAILURE_(wisko_co_assert_result.failure_message()); \
      co_return;                                                         \
    }                                                                    \
  } while (false)

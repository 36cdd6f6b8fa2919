// Child programs of tests: what reaches them (environment, input), what comes back (output, exit
// status), and the time limit.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "process/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using wisko_test::run_child;

// setenv changes this test process's own environment, which the child then inherits; the two
// variables stay set after the test returns.
TEST(RunChild, PassesInputEnvironmentAndExitStatus) {
  ::setenv("WISKO_CHILD_KEPT", "kept", 1);
  ::setenv("WISKO_CHILD_REPLACED", "old", 1);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    // Both nullopt and an empty string appear in the cases: with nullopt, cat must still see end
    // of input and exit 0 instead of waiting for the time limit.
    std::optional<std::string> input;
    std::vector<std::string> env;
    // A child ended by a signal is reported the way a shell does it: SIGTERM is 15, so that case
    // expects 128 + 15 = 143.
    int exit_status;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"input reaches standard input", {"cat"}, "line one\nline two", {}, 0, "line one\nline two"},
      {"no input reads as empty", {"cat"}, std::nullopt, {}, 0, ""},
      {"the exit code", {"sh", "-c", "exit 3"}, "", {}, 3, ""},
      {"a signal is 128 + its number", {"sh", "-c", "kill -TERM $$"}, "", {}, 128 + SIGTERM, ""},
      {"standard error is not the output",
       {"sh", "-c", "echo no >&2; echo yes"},
       "",
       {},
       0,
       "yes\n"},
      {"extra variables replace inherited ones of the same name",
       {"sh", "-c", "echo $WISKO_CHILD_KEPT $WISKO_CHILD_REPLACED $WISKO_CHILD_NEW"},
       "",
       {"WISKO_CHILD_REPLACED=new", "WISKO_CHILD_NEW=added"},
       0,
       "kept new added\n"},
      {"a program that is not there", {"wisko-no-such-program"}, "", {}, 127, ""},
  };
  for (const auto& c : cases) {
    auto run = run_child(c.argv, c.input, 10s, c.env);
    // A program that cannot be found still yields a result, with status 127, so an error here
    // means the run itself failed. The assertion ends the test before `run->` is used without a
    // value.
    ASSERT_TRUE(run) << c.name << ": " << run.error().chain();
    EXPECT_FALSE(run->timed_out) << c.name;
    EXPECT_EQ(run->exit_status, c.exit_status) << c.name;
    EXPECT_EQ(run->output, c.output) << c.name;
  }
}

TEST(RunChild, KillsAChildPastItsTimeLimit) {
  auto started = std::chrono::steady_clock::now();
  auto run = run_child({"sleep", "30"}, std::nullopt, 200ms);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_TRUE(run->timed_out);
  // The bound lies between the 200 ms limit and the 30 s sleep, so passing shows that the child
  // was cut short and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(MissingTools, NamesOnlyTheProgramsNotOnPath) {
  EXPECT_EQ(wisko_test::missing_tools({"sh", "cat"}), "");
  EXPECT_EQ(wisko_test::missing_tools({"sh", "wisko-no-such-a", "wisko-no-such-b"}),
            "not installed: wisko-no-such-a, wisko-no-such-b (scripts/install-deps adds them)");
}

}  // namespace

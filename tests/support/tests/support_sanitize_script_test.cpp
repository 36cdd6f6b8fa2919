// scripts/sanitize reads ctest's own output to tell a test that passed at once from one that
// needed another try, and a sanitizer's report files from a clean run. Here it runs from a copy of
// the tree with stand-ins for cmake and ctest: the stand-in ctest prints what a real one prints
// (each line as ctest 3.25 writes it) and may leave a report where the sanitizer would.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "files/files.hpp"
#include "process/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wisko_test::TempDir;
using wisko_test::write_file;

// A copy of scripts/ in a folder of its own, so that the script's build folder and logs land there
// and not in the tree under test; cmake and ctest are stand-ins on PATH.
class SanitizeScript {
 public:
  SanitizeScript() {
    fs::create_directories(dir_ / "tree");
    fs::copy(fs::path(WISKO_SOURCE_DIR) / "scripts", dir_ / "tree/scripts",
             fs::copy_options::recursive);
    tool("cmake", "while [ $# -gt 0 ]; do [ \"$1\" = -B ] && mkdir -p \"$2\"; shift; done\n");
    // Reads what to print and how to exit from the folder above its own; the sanitizers write to
    // log_path.<program>.<pid>, as log_exe_name=1 asks.
    tool("ctest", R"sh(here=$(dirname "$0")/..
cat "$here/ctest-output"
if [ -e "$here/report" ]; then
  logs=$(echo "$ASAN_OPTIONS" | sed -n 's/.*log_path=\([^:]*\).*/\1/p')
  cp "$here/report" "$logs.some_test.4242"
fi
exit "$(cat "$here/ctest-status")"
)sh");
  }

  // The script's exit status and everything it printed.
  struct Outcome {
    int status = -1;
    std::string printed;
  };
  Outcome run(const std::string& ctest_output, int ctest_status, bool leaves_report) {
    write_file(dir_ / "ctest-output", ctest_output);
    write_file(dir_ / "ctest-status", std::to_string(ctest_status));
    fs::remove(dir_ / "report");
    if (leaves_report) {
      write_file(dir_ / "report", "==1==ERROR: AddressSanitizer: heap-use-after-free\n");
    }
    auto script = (dir_ / "tree/scripts/sanitize").string();
    auto run = wisko_test::run_child({"sh", "-c", "\"$0\" address 2>&1", script}, std::nullopt, 60s,
                                     {"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin"});
    if (!run) {
      ADD_FAILURE() << run.error().chain();
      return {};
    }
    return {run->exit_status, run->output};
  }

 private:
  void tool(const std::string& name, const std::string& body) {
    write_file(dir_ / "bin" / name, "#!/bin/sh\n" + body);
    fs::permissions(dir_ / "bin" / name, fs::perms(0755));
  }

  TempDir dir_{"sanitize-script"};
};

const std::string kPassed =
    "  1/3 Test #1: Fine.One ............................   Passed    0.10 sec\n"
    "  2/3 Test #2: Fine.Two ............................   Passed    0.20 sec\n";

TEST(SanitizeScript, FailsOnEveryKindOfFailedTryAndOnAReportAndNamesTheTest) {
  struct Case {
    const char* name;
    std::string ctest_output;
    int ctest_status;
    bool leaves_report;
    bool fails;
    // Printed among the tests that failed a try; empty when none did.
    std::string named;
  };
  const std::vector<Case> cases = {
      {"every test passed at once", kPassed, 0, false, false, ""},
      {"a disabled test is not a failed try",
       kPassed + "  3/3 Test #3: Off.InAChild ........................***Not Run (Disabled)   "
                 "0.00 sec\n",
       0, false, false, ""},
      {"failed, then passed",
       kPassed + "  3/3 Test #3: Flaky.Once ..........................***Failed    0.20 sec\n"
                 "    Start 3: Flaky.Once\n"
                 "      Test #3: Flaky.Once ..........................   Passed    0.30 sec\n",
       0, false, true, "Flaky.Once"},
      {"timed out, then passed",
       kPassed + "  3/3 Test #3: Slow.Once ...........................***Timeout   1.37 sec\n"
                 "      Test #3: Slow.Once ...........................   Passed    0.04 sec\n",
       0, false, true, "Slow.Once"},
      {"crashed, then passed",
       kPassed + "  3/3 Test #3: Crash.Once ..........................***Exception: SegFault  "
                 "0.22 sec\n"
                 "      Test #3: Crash.Once ..........................   Passed    0.69 sec\n",
       0, false, true, "Crash.Once"},
      {"aborted, then passed",
       kPassed + "  3/3 Test #3: Abort.Once .........Subprocess aborted***Exception:   0.21 sec\n"
                 "      Test #3: Abort.Once ..........................   Passed    0.33 sec\n",
       0, false, true, "Abort.Once"},
      {"killed, then passed",
       kPassed + "  3/3 Test #3: Kill.Once ...........Subprocess killed***Exception:   0.46 sec\n"
                 "      Test #3: Kill.Once ...........................   Passed    0.42 sec\n",
       0, false, true, "Kill.Once"},
      {"a parameterised test failed, then passed",
       kPassed + "  3/3 Test #3: Ways/Crash.Dies/Abort  # GetParam() = Abort ....***Failed    "
                 "0.43 sec\n"
                 "      Test #3: Ways/Crash.Dies/Abort  # GetParam() = Abort ....   Passed    "
                 "0.40 sec\n",
       0, false, true, "Ways/Crash.Dies/Abort"},
      {"failed every try",
       kPassed + "  3/3 Test #3: Broken.Always .......................***Failed    0.20 sec\n"
                 "      Test #3: Broken.Always .......................***Failed    0.20 sec\n"
                 "      Test #3: Broken.Always .......................***Failed    0.20 sec\n",
       8, false, true, "Broken.Always"},
      {"every test passed but one left a report", kPassed, 0, true, true, ""},
  };
  SanitizeScript script;
  for (const auto& c : cases) {
    auto out = script.run(c.ctest_output, c.ctest_status, c.leaves_report);
    EXPECT_EQ(out.status != 0, c.fails) << c.name << "\n" << out.printed;
    EXPECT_EQ(out.printed.find("scripts/sanitize address: clean") != std::string::npos, !c.fails)
        << c.name << "\n"
        << out.printed;
    const std::string heading = "these tests failed at least one try";
    auto at = out.printed.find(heading);
    if (c.named.empty()) {
      EXPECT_EQ(at, std::string::npos) << c.name << "\n" << out.printed;
    } else {
      EXPECT_NE(at, std::string::npos) << c.name << "\n" << out.printed;
      EXPECT_NE(out.printed.find("\n  " + c.named + "\n", at), std::string::npos) << c.name << "\n"
                                                                                  << out.printed;
    }
    EXPECT_EQ(out.printed.find("AddressSanitizer: heap-use-after-free") != std::string::npos,
              c.leaves_report)
        << c.name << "\n"
        << out.printed;
  }
}

}  // namespace

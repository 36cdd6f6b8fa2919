// The crash recorder from outside: a child program dies in each way it can, and the report it
// leaves and the way it died are checked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "secret_service_session.hpp"
#include "wisko_desktop/platform/crash_recorder.hpp"

namespace wisko_desktop::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives a test a folder of its own and removes it with its contents when the test's scope ends,
// also after a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() writes the unique name over the X's, so the pattern must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/wisko-crash-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Returns the bytes unchanged; a file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The three parts of a report. All stay empty when the text does not have the expected form, so
// the comparisons in the test then fail.
struct Report {
  std::string where, message, backtrace;
};

// Splits "{where}\n{message}\n\n{backtrace}".
Report parse(const std::string& text) {
  Report r;
  auto first = text.find('\n');
  // The search starts after the first newline, so an empty message is still found: in "w\n\n\nb"
  // first is 1, blank is 2, the message has 2 - 1 - 1 = 0 characters and the backtrace starts at
  // 4.
  auto blank = text.find("\n\n", first == std::string::npos ? 0 : first + 1);
  if (first == std::string::npos || blank == std::string::npos) return r;
  r.where = text.substr(0, first);
  r.message = text.substr(first + 1, blank - first - 1);
  r.backtrace = text.substr(blank + 2);
  return r;
}

// One way to die and what the report must then say. The mode is handed to the child program as its
// first argument.
struct CrashCase {
  const char* name;
  const char* mode;
  int signal;
  const char* where;  // "" for a fatal check: the child prints it
  const char* message;
  const char* frame;  // a function that must appear in the backtrace, or ""
  // Set for stack overflows, where the faulting address after "0x" is not known in advance.
  bool message_is_prefix = false;
};
// GoogleTest finds this by its name and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class CrashRecorder : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashRecorder, LeavesTheReportAndDiesByTheSignal) {
  const CrashCase& c = GetParam();
  TempDir dir;
  auto report_file = dir.path() / "last-panic.txt";
  // The child runs twice in the same mode, with and without the recorder. Equal exit statuses show
  // that recording a crash does not change how the process ends.
  auto run = testing::run_command({WISKO_CRASH_CHILD, c.mode, report_file.string()}, "", 60000);
  ASSERT_TRUE(run) << run.error().chain();
  auto unrecorded = testing::run_command(
      {WISKO_CRASH_CHILD, c.mode, (dir.path() / "unused").string(), "--without-recorder"}, "",
      60000);
  ASSERT_TRUE(unrecorded) << unrecorded.error().chain();
  EXPECT_EQ(run->exit_status, unrecorded->exit_status) << "the process dies as it would have";
#if !defined(__SANITIZE_THREAD__)
  // (The thread sanitizer's own handler may turn a fault into an exit code.)
  EXPECT_EQ(run->exit_status, 128 + c.signal) << "by the signal";
#endif
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "unused"));

  ASSERT_TRUE(std::filesystem::exists(report_file));
  // The mask drops the "unknown" bits a status may carry; what is left must be exactly 0600.
  EXPECT_EQ(std::filesystem::status(report_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Report report = parse(read_all(report_file));
  std::string where = c.where;
  // The place of a fatal check is a source line that moves whenever the child is edited, so the
  // child prints it as its first line of output and the report is compared with that.
  if (where.empty()) {
    where = run->output.substr(0, run->output.find('\n'));
    EXPECT_THAT(where, HasSubstr("crash_child.cpp:"));
  }
  EXPECT_EQ(report.where, where);
  if (c.message_is_prefix) {
    EXPECT_THAT(report.message, StartsWith(c.message));
  } else {
    EXPECT_EQ(report.message, c.message);
  }
  EXPECT_THAT(report.backtrace, HasSubstr("\n")) << "one frame a line";
  // An empty frame means that no function name is required for this case.
  if (*c.frame) {
    EXPECT_THAT(report.backtrace, HasSubstr(c.frame));
  }
}

// An uncaught exception and a fatal check end in SIGABRT too, yet their reports must keep their
// own first line and not "signal SIGABRT", which is left for a plain abort. In "platform5fatal"
// the 5 is the length of the name after it, as mangled C++ names are written, so it matches a
// function fatal in a namespace platform.
INSTANTIATE_TEST_SUITE_P(
    EachWayToDie, CrashRecorder,
    ::testing::Values(
        CrashCase{"UncaughtException", "exception", SIGABRT,
                  "uncaught exception (std::runtime_error)", "the disk caught fire", ""},
        CrashCase{"UncaughtExceptionInAThread", "exception-in-thread", SIGABRT,
                  "uncaught exception (std::logic_error)", "queue drained twice", ""},
        CrashCase{"ExceptionWithoutText", "non-standard-exception", SIGABRT,
                  "uncaught exception (int)", "panic (non-string payload)", ""},
        CrashCase{"FailedFatalCheck", "fatal-check", SIGABRT, "",
                  "invariant broken: the send window is negative", "platform5fatal"},
        CrashCase{"FailedFatalCheckWithoutText", "fatal-check-without-text", SIGABRT, "",
                  "panic (non-string payload)", "platform5fatal"},
        CrashCase{"Segfault", "segfault", SIGSEGV, "signal SIGSEGV", "segmentation fault at 0x18",
                  "touch_address"},
        CrashCase{"StackOverflow", "stack-overflow", SIGSEGV, "signal SIGSEGV",
                  "segmentation fault at 0x", "", true},
        CrashCase{"StackOverflowInAThread", "stack-overflow-in-thread", SIGSEGV, "signal SIGSEGV",
                  "segmentation fault at 0x", "recurse_forever", true},
        CrashCase{"StackOverflowInAPoolThread", "stack-overflow-in-pool", SIGSEGV, "signal SIGSEGV",
                  "segmentation fault at 0x", "recurse_forever", true},
        CrashCase{"Abort", "abort", SIGABRT, "signal SIGABRT", "aborted", ""}),
    [](const auto& info) { return info.param.name; });

// The recorder does not create the folder for its report. Failing to open the file must neither
// hang the process nor change the signal it dies by.
TEST(CrashRecorderFolder, ACrashBeforeTheFolderExistsWritesNothingAndStillDies) {
  TempDir dir;
  auto report_file = dir.path() / "not-yet" / "last-panic.txt";
  auto run = testing::run_command({WISKO_CRASH_CHILD, "segfault", report_file.string()}, "", 60000);
  ASSERT_TRUE(run) << run.error().chain();
#if !defined(__SANITIZE_THREAD__)
  EXPECT_EQ(run->exit_status, 128 + SIGSEGV);
#endif
  EXPECT_FALSE(std::filesystem::exists(report_file.parent_path()));
}

TEST(CrashRecorderFolder, ALaterCrashReplacesTheEarlierReport) {
  TempDir dir;
  auto report_file = dir.path() / "last-panic.txt";
  ASSERT_TRUE(
      testing::run_command({WISKO_CRASH_CHILD, "exception", report_file.string()}, "", 60000));
  ASSERT_TRUE(testing::run_command({WISKO_CRASH_CHILD, "abort", report_file.string()}, "", 60000));
  // Appending would leave the exception's report at the start of the file, so checking the start
  // is enough to show that it was replaced.
  EXPECT_THAT(read_all(report_file), StartsWith("signal SIGABRT\naborted\n\n"));
}

TEST(LastPanic, IsReadAsTextAndRemoved) {
  TempDir dir;
  auto report_file = dir.path() / "last-panic.txt";
  EXPECT_EQ(read_last_panic(report_file), std::nullopt) << "no report";
  EXPECT_TRUE(remove_last_panic(report_file)) << "nothing to remove is fine";

  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before it is read. The spaces at both ends show that nothing is trimmed.
  std::ofstream(report_file) << "  main.cpp:3\nboom\n\nframe\n  ";
  EXPECT_EQ(read_last_panic(report_file), "  main.cpp:3\nboom\n\nframe\n  ") << "as stored";
  EXPECT_TRUE(remove_last_panic(report_file));
  EXPECT_FALSE(std::filesystem::exists(report_file));

  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8; such a report counts as none at all and
  // is not repaired.
  std::ofstream(report_file) << "main.cpp:3\n\xff\xfe\n";
  EXPECT_EQ(read_last_panic(report_file), std::nullopt) << "not UTF-8";
  std::filesystem::remove(report_file);
  // The folder is empty, so a plain std::filesystem::remove() would delete it; remove_last_panic()
  // has to refuse it.
  std::filesystem::create_directory(report_file);
  EXPECT_EQ(read_last_panic(report_file), std::nullopt) << "not a file";
  EXPECT_FALSE(remove_last_panic(report_file));
}

}  // namespace
}  // namespace wisko_desktop::platform

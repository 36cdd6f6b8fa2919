// The crash report an earlier run left: uploaded to the directory and deleted once taken; kept
// for a later start when the upload fails in any way.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "fake_directory/fake_directory.hpp"
#include "fake_directory/run_task.hpp"

namespace wisko_desktop::engine::testing {
namespace {

using wisko_test::FakeDirectory;
using wisko_test::Reply;

// The fake directory's account and the secret store are both given this token, so the engine signs
// in as that account and its uploads can be recognised by their Authorization header.
constexpr const char* kToken = "tok-fake-0001";

class PanicUpload : public EngineFixture {
 protected:
  void SetUp() override {
    fake_ = FakeDirectory::start();
    fake_->edit([](wisko_test::FakeAccount& a) { a.session_token = kToken; });
    // The token must be in the store before the engine is made: the engine reads the keychain as
    // it starts, and create() waits for that read.
    secrets_->set_token(SecretToken(kToken));
    engine_ = engine(fake_->base_url());
    ASSERT_TRUE(engine_);
  }

  void upload() { wisko_test::run_task(io_, engine_->report_last_panic()); }

  // Filters on the target, so other requests the engine may make do not disturb the counts. The
  // result is a copy and does not change when the fake's list is cleared.
  std::vector<wisko_test::RecordedRequest> panic_requests() const {
    std::vector<wisko_test::RecordedRequest> out;
    for (auto& r : fake_->requests()) {
      if (r.target == "/api/debug/panic") out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<FakeDirectory> fake_;
  std::shared_ptr<Engine> engine_;
};

// The two cases fix the trimming. The newline at the end goes while the blank line between message
// and backtrace stays, and a file of nothing but blanks is still sent, with an empty message, and
// deleted.
TEST_F(PanicUpload, TakenReportIsSentTrimmedAndDeleted) {
  struct Case {
    const char* name;
    std::string file;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"report", "src/x.cpp:12\nboom \"quoted\"\n\n#0 0x1 in f\n#1 0x2 in main\n",
       R"({"version":"0.2.16","message":"src/x.cpp:12\nboom \"quoted\"\n\n#0 0x1 in f\n#1 0x2 in main"})"},
      {"only_blanks", " \n\t \n", R"({"version":"0.2.16","message":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round expects exactly one request, so the previous round's must be gone.
    fake_->clear_requests();
    write_text(file("last-panic.txt"), c.file);
    upload();
    auto sent = panic_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_FALSE(fs::exists(file("last-panic.txt")));
  }
}

// A success status is not enough for the report to go: a 200 with an empty body or one that is not
// JSON counts as a failed upload, just like the 500 and the 401.
TEST_F(PanicUpload, FailedUploadKeepsTheReport) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"server_error", Reply::error(500, "boom")},
      {"success_without_body", Reply(200, "")},
      {"success_not_json", Reply(200, "no")},
      {"refused_session", Reply::error(401, "unauthorized")},
  };
  const std::string report = "src/x.cpp:1\nboom\n\nbt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, so that a round that lost or altered the file cannot affect
    // the next one.
    write_text(file("last-panic.txt"), report);
    // The scripted reply is used up by the upload that follows. That is why the upload after the
    // loop, for which nothing is scripted, gets the fake's normal answer and succeeds.
    fake_->script("POST", "/api/debug/panic", c.reply);
    upload();
    EXPECT_EQ(read_text(file("last-panic.txt")), report);
  }
  // The next start's upload sends it again, and then it goes.
  fake_->clear_requests();
  upload();
  EXPECT_EQ(panic_requests().size(), 1u);
  EXPECT_FALSE(fs::exists(file("last-panic.txt")));
}

TEST_F(PanicUpload, UnreachableDirectoryKeepsTheReport) {
  // Nothing normally listens on port 1 of the loopback address, so the connection is refused
  // before there is an HTTP reply. This engine uses the same data folder and secrets as engine_,
  // with a different directory.
  auto p = parts("http://127.0.0.1:1");
  auto made = Engine::create(std::move(p));
  ASSERT_TRUE(made);
  write_text(file("last-panic.txt"), "src/x.cpp:1\nboom\n\nbt");
  wisko_test::run_task(io_, made->engine->report_last_panic());
  EXPECT_TRUE(fs::exists(file("last-panic.txt")));
}

TEST_F(PanicUpload, NothingToSendSendsNothing) {
  upload();  // no file
  // The bytes ff fe are not valid UTF-8. The space after them matters, because a hex escape takes
  // in every hex digit that follows it.
  write_text(file("last-panic.txt"), "\xff\xfe not text");
  upload();
  EXPECT_TRUE(panic_requests().empty());
  // A file that cannot be read as text is neither sent nor deleted.
  EXPECT_TRUE(fs::exists(file("last-panic.txt")));
}

TEST_F(PanicUpload, WorkAfterStartUploadsFirst) {
  write_text(file("last-panic.txt"), "src/x.cpp:1\nboom\n\nbt");
  // The work after start ends by starting the presence link, which lives on: stop it, so that
  // the loop runs out of work.
  wisko_test::run_task(io_, [](Engine& engine) -> wisko_base::Task<void> {
    // The engine comes in as a parameter and not as a capture: parameters are kept in the
    // coroutine's frame, while captures live in the lambda object and end with it.
    co_await engine.work_after_start();
    engine.paused();
  }(*engine_));
  EXPECT_EQ(panic_requests().size(), 1u);
  EXPECT_FALSE(fs::exists(file("last-panic.txt")));
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

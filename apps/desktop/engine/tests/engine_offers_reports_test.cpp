// Reports of finished transfers: their body, once per transfer, start and final status, only
// while signed in, never again after a failure, and never holding the caller for long.

#include <gtest/gtest.h>

#include "engine_offers_fixture.hpp"

namespace wisko_desktop::engine::testing {
namespace {

using wisko_core::TransferSnapshot;
using wisko_core::TransferStatus;

class Reports : public OffersFixture {
 protected:
  // Done and total differ, 1200 of 5000 bytes and 2 of 5 files, so a report built from the wrong
  // pair cannot match. The id and the peer stay the same, which leaves status and start to tell
  // reports apart.
  TransferSnapshot snapshot(TransferStatus status, std::uint64_t started_at = 1'749'999'000) {
    TransferSnapshot s;
    s.id = "0123456789abcdef0123456789abcdef";
    s.direction = wisko_core::Direction::Receive;
    s.peer = bob_.to_hex();
    s.root_name = "Holiday";
    s.total_bytes = 5000;
    s.total_files = 5;
    s.bytes_done = 1200;
    s.files_done = 2;
    s.relayed_bytes = 300;
    s.status = std::move(status);
    s.started_at = started_at;
    return s;
  }
  std::vector<std::string> reported() const {
    std::vector<std::string> bodies;
    for (auto& r : requests_to("/api/transfers/report")) bodies.push_back(r.body);
    return bodies;
  }
  // Returns when the engine lets its caller go, which can be before the directory has answered.
  void report(TransferSnapshot s) { drive(engine_->report(std::move(s))); }
};

TEST_F(Reports, TheBody) {
  struct Case {
    const char* name;
    TransferStatus status;
    wisko_core::Direction direction;
    std::string status_text;
  };
  const std::vector<Case> cases = {
      {"completed", TransferStatus::completed(), wisko_core::Direction::Send, "completed"},
      {"cancelled", TransferStatus::cancelled(), wisko_core::Direction::Receive, "cancelled"},
      {"failed", TransferStatus::failed("disk full"), wisko_core::Direction::Receive, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    // The pointer difference is the case's index, so the starts are 1749999000, 1749999001 and
    // 1749999002, and no case can pass for a repeat of another.
    auto s = snapshot(c.status, 1'749'999'000 + (&c - cases.data()));
    s.direction = c.direction;
    report(s);
    // What was moved, not what was offered; finished now on the engine's wall clock.
    std::string want = R"({"transfer_id":"0123456789abcdef0123456789abcdef","direction":")" +
                       std::string(wisko_core::to_string(c.direction)) + R"(","peer_device":")" +
                       bob_.to_hex() +
                       R"(","bytes":1200,"relayed_bytes":300,"files":2,"status":")" +
                       c.status_text + R"(","started_at":)" + std::to_string(s.started_at) +
                       R"(,"finished_at":1750000000,"root_name":"Holiday"})";
    // Comparing whole strings also fixes the order of the fields and rules out extra ones; the
    // one-element vector rules out a second request.
    EXPECT_EQ(reported(), std::vector<std::string>{want});
  }
}

TEST_F(Reports, OncePerTransferStartAndStatus) {
  struct Case {
    const char* name;
    std::vector<TransferSnapshot> finished;
    std::size_t reports;
  };
  // The reason is part of a failed status: "a", "b", "a" makes two reports, as the last equals the
  // first.
  const std::vector<Case> cases = {
      {"completed_twice", {snapshot(TransferStatus::completed())}, 0},
      {"failed_then_completed",
       {snapshot(TransferStatus::failed("lost")), snapshot(TransferStatus::completed())},
       1},
      {"two_reasons",
       {snapshot(TransferStatus::failed("a")), snapshot(TransferStatus::failed("b")),
        snapshot(TransferStatus::failed("a"))},
       2},
      // The same files sent again later: the same id, a new start.
      {"sent_again", {snapshot(TransferStatus::completed(), 1'749'999'500)}, 1},
  };
  // The cases build on this report. It is why completed_twice expects none and
  // failed_then_completed expects only the failure.
  report(snapshot(TransferStatus::completed()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This empties the fake's record only; the engine still remembers what it has reported.
    fake_->clear_requests();
    for (const auto& s : c.finished) report(s);
    EXPECT_EQ(reported().size(), c.reports);
  }
}

TEST_F(Reports, SignedOutNothingIsSentOrRemembered) {
  sign_out();
  report(snapshot(TransferStatus::completed()));
  EXPECT_TRUE(reported().empty());
  engine_->write_settings([](Settings& s) { s.set_token(SecretToken(kOffersToken)); });
  // Had the signed-out call been remembered, this equal snapshot would count as a repeat and
  // nothing would be sent.
  report(snapshot(TransferStatus::completed()));
  EXPECT_EQ(reported().size(), 1u);
}

TEST_F(Reports, ARefusedReportIsLoggedAndNeverRetried) {
  LogCapture log;
  fake_->script("POST", "/api/transfers/report", Reply::error(500, "nope"));
  report(snapshot(TransferStatus::completed()));
  // The log line may come after report() has returned, so the tasks are run until it shows.
  ASSERT_TRUE(run_until([&] { return log.text().find("report: ") != std::string::npos; }));
  EXPECT_NE(log.text().find("report: 500 /api/transfers/report: nope"), std::string::npos)
      << log.text();
  report(snapshot(TransferStatus::completed()));
  // The one request is the refused one: a failed attempt uses up the report just as a successful
  // one does.
  EXPECT_EQ(reported().size(), 1u);
}

TEST_F(Reports, ASilentDirectoryHoldsTheCallerOnlyBriefly) {
  // The client's timeout of 6 s lies beyond the 5 s bound below, so returning in time shows that
  // the caller was let go while the request was still open.
  make_engine(fake_->base_url(), 6s);
  fake_->script("POST", "/api/transfers/report", Reply().stalled(Reply::Stall::BeforeStatus));
  auto started = std::chrono::steady_clock::now();
  report(snapshot(TransferStatus::completed()));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(reported().size(), 1u);
  // The next transfer's report goes out at once, beside the one still waiting.
  fake_->clear_requests();
  // The failed status makes this a new report; the completed one again would be dropped as a
  // repeat.
  report(snapshot(TransferStatus::failed("x")));
  EXPECT_EQ(reported().size(), 1u);
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

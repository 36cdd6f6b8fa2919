// The tray: the size text, the icon and summary for sets of transfers, the repeat guard under the
// test clock, the status entry, and the restart that installs a downloaded update.

#include <gtest/gtest.h>

#include <chrono>

#include "engine_state_fixture.hpp"
#include "wisko_desktop/engine/engine.hpp"
#include "wisko_desktop/engine/tray_texts.hpp"

namespace wisko_desktop::engine {
namespace testing {
namespace {

using namespace std::chrono_literals;
using wisko_core::Direction;
using wisko_core::TransferSnapshot;
using wisko_core::TransferStatus;

// The unit is picked from the raw byte count before rounding, so one byte short of a unit stays in
// the smaller one: 1'048'575 gives "1024 KB", not "1 MB". KB values are whole numbers. From MB up
// one decimal is possible, and a trailing ".0" is dropped. TB is the last unit, so larger counts
// just grow: 2^64 - 1 over 2^40 rounds to 16777216.
TEST(Human, EveryStepAndRounding) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},
      {2560, "3 KB"},  // 2.5: halves away from zero
      {1'048'575, "1024 KB"},
      {1'048'576, "1 MB"},
      {1'310'720, "1.2 MB"},  // 1.25 is exact: the tie goes to the even digit
      {1'363'149, "1.3 MB"},
      {1'572'864, "1.5 MB"},
      {2'097'152, "2 MB"},
      {10'433'332, "10 MB"},  // 9.95 and a little: "10.0 MB" loses its ".0"
      {10'433'331, "9.9 MB"},
      {104'805'171, "99.9 MB"},
      {104'805'172, "100 MB"},  // 99.95 and a little: one decimal gives 100.0, shown whole
      {104'815'656, "100 MB"},
      {104'857'600, "100 MB"},
      {105'381'888, "101 MB"},  // 100.5: halves away from zero
      {1'073'741'823, "1024 MB"},
      {1'073'741'824, "1 GB"},
      {5'368'709'120, "5 GB"},
      {1'099'511'627'775, "1024 GB"},
      {1'099'511'627'776, "1 TB"},
      {2'251'799'813'685'248, "2048 TB"},
      {18'446'744'073'709'551'615ull, "16777216 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human(c.bytes), c.text) << c.bytes;
}

// Sets only direction, status and speed. The other fields keep their defaults, so the expected
// texts below rest on these three values and the number of transfers.
TransferSnapshot transfer(Direction direction, TransferStatus status, std::uint64_t speed) {
  TransferSnapshot s;
  s.direction = direction;
  s.status = std::move(status);
  s.speed_bps = speed;
  return s;
}

// The icon follows the directions of the unfinished transfers, whatever their speed, while the
// text lists a direction only when its summed speed is above zero. That is why a sender at 0
// beside a receiver at 1024 gives the icon "both" with just "↓ 1 KB/s". When no direction moves,
// the text falls back to the number of unfinished transfers, and with none left to "idle".
TEST(TrayText, IconAndSummary) {
  auto send = [](std::uint64_t speed, TransferStatus st = TransferStatus::active()) {
    return transfer(Direction::Send, std::move(st), speed);
  };
  auto recv = [](std::uint64_t speed, TransferStatus st = TransferStatus::active()) {
    return transfer(Direction::Receive, std::move(st), speed);
  };
  struct Case {
    const char* name;
    std::vector<TransferSnapshot> transfers;
    TrayText look;
  };
  const std::vector<Case> cases = {
      {"none", {}, {"idle", "Wisko · idle"}},
      {"one sending", {send(1'572'864)}, {"up", "Wisko · ↑ 1.5 MB/s"}},
      {"both ways", {send(2'097'152), recv(307'200)}, {"both", "Wisko · ↑ 2 MB/s  ↓ 300 KB/s"}},
      {"two waiting",
       {recv(0, TransferStatus::waiting_for_peer("offline")),
        recv(0, TransferStatus::waiting_for_peer("offline"))},
       {"down", "Wisko · 2 transfers"}},
      {"one sending at 0", {send(0)}, {"up", "Wisko · 1 transfer"}},
      {"a still sender and a moving receiver",
       {send(0, TransferStatus::preparing()), recv(1024, TransferStatus::connecting())},
       {"both", "Wisko · ↓ 1 KB/s"}},
      {"speeds add up",
       {recv(1024), recv(1024), send(512)},
       {"both", "Wisko · ↑ 512 B/s  ↓ 2 KB/s"}},
      {"finished ones never count",
       {send(9999, TransferStatus::completed()), recv(9999, TransferStatus::failed("x")),
        send(9999, TransferStatus::cancelled())},
       {"idle", "Wisko · idle"}},
      {"finished ones leave the count",
       {recv(0), send(0, TransferStatus::completed()), recv(0, TransferStatus::cancelled())},
       {"down", "Wisko · 1 transfer"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_text(c.transfers), c.look) << c.name;
}

using Tray = StateFixture;

// An update downloaded and waiting for the restart.
void set_downloaded(Engine& e, std::string version, std::vector<std::uint8_t> package) {
  // Fills the update state directly, so a restart can be tested without a feed or a download. The
  // package bytes are arbitrary: the tests look only at whether the same bytes reach the updater.
  EngineTestAccess::update(e).set_downloaded(
      UpdateInfo::Downloaded{UpdateOffer{std::move(version), Json::object()}, std::move(package)});
}

TEST_F(Tray, TheSameLookIsAppliedAtMostOnceASecond) {
  auto entry = std::make_shared<RecordingStatusEntry>();
  engine_->set_status_item(entry);
  // TrayLook holds the text first and the icon second, the reverse of the TrayText rows above. An
  // empty icon means that the look was applied without passing an image.
  const TrayLook first{"Wisko · idle", "idle"};
  const TrayLook again{"Wisko · idle", std::nullopt};

  engine_->update_tray();  // node not started: idle, and the image is set the first time
  EXPECT_EQ(shell_->tray_looks(), std::vector<TrayLook>{first});
  EXPECT_EQ(entry->texts(), std::vector<std::string>{"Wisko · idle"});

  clock_->advance(999ms);
  engine_->update_tray();
  EXPECT_EQ(shell_->tray_looks().size(), 1u) << "same key within the second";
  EXPECT_EQ(entry->texts().size(), 1u);

  // This makes exactly 1000 ms since the first update. The skipped call at 999 ms must not restart
  // the interval: if it did, only 1 ms would have passed here and this call would be skipped too.
  clock_->advance(1ms);
  engine_->update_tray();
  // The outer parentheses keep the preprocessor from splitting the braced list at its comma into
  // extra macro arguments.
  EXPECT_EQ(shell_->tray_looks(), (std::vector<TrayLook>{first, again}))
      << "a second later it is applied again, without the image";
  EXPECT_EQ(entry->texts().size(), 2u);
}

TEST_F(Tray, TheImageChangesOnlyWithTheIcon) {
  auto entry = std::make_shared<RecordingStatusEntry>();
  engine_->set_status_item(entry);
  // A fatal failure inside start_node only returns from that function. This wrapper ends the test
  // as well, so the lines below do not go on to use a node that was not started.
  ASSERT_NO_FATAL_FAILURE(start_node());
  engine_->update_tray();
  // Sends to devices that never answer stay live, at no speed.
  send_to(0x21, "a.txt");
  // One millisecond is far below the repeat interval, yet the update goes through, because the
  // text has changed and the guard holds back only an unchanged look.
  clock_->advance(1ms);
  engine_->update_tray();
  send_to(0x22, "b.txt");
  clock_->advance(1ms);
  engine_->update_tray();
  EXPECT_EQ(shell_->tray_looks(), (std::vector<TrayLook>{{"Wisko · idle", "idle"},
                                                         {"Wisko · 1 transfer", "up"},
                                                         {"Wisko · 2 transfers", std::nullopt}}))
      << "a changed text with the same icon leaves the image alone";
  EXPECT_EQ(entry->texts(), (std::vector<std::string>{"Wisko · idle", "Wisko · 1 transfer",
                                                      "Wisko · 2 transfers"}));

  // Snapshots carry the id as text while cancel takes the parsed form. The dereference relies on
  // the node's own ids parsing.
  for (const auto& t : node_->transfers()) node_->cancel(*wisko_core::parse_hex16(t.id));
  // The wait is measured on the real steady clock, since the test clock stands still unless
  // advanced and this deadline would then never pass. If the transfers do not end in time, the
  // loop gives up and the idle check below fails instead of the test hanging.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto all = node_->transfers();
    if (std::all_of(all.begin(), all.end(), [](const auto& t) { return t.status.is_terminal(); }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  engine_->update_tray();
  // The image is passed again because the icon goes from "up" back to "idle". No clock step is
  // needed, as the text differs from the last one applied.
  EXPECT_EQ(shell_->tray_looks().back(), (TrayLook{"Wisko · idle", "idle"}))
      << "cancelled transfers leave the icon";
}

// The repeat guard and the remembered icon are updated even when the shell has no tray icon to
// change. The second call is therefore skipped within the same second, and the one after it
// carries the text without an image.
TEST_F(Tray, AMissingIconStillCountsAsApplied) {
  shell_->set_tray_missing(true);
  auto entry = std::make_shared<RecordingStatusEntry>();
  engine_->set_status_item(entry);
  engine_->update_tray();
  EXPECT_EQ(entry->texts().size(), 1u) << "the status entry is set anyway";
  shell_->set_tray_missing(false);
  engine_->update_tray();
  EXPECT_TRUE(shell_->tray_looks().empty()) << "the key was stored before the icon failed";
  clock_->advance(1s);
  engine_->update_tray();
  EXPECT_EQ(shell_->tray_looks(), (std::vector<TrayLook>{{"Wisko · idle", std::nullopt}}));
}

TEST_F(Tray, WithoutAStatusEntryTheIconStillChanges) {
  engine_->update_tray();
  EXPECT_EQ(shell_->tray_looks().size(), 1u);
  // A later entry replaces none; a second replaces the first.
  auto one = std::make_shared<RecordingStatusEntry>();
  auto two = std::make_shared<RecordingStatusEntry>();
  engine_->set_status_item(one);
  engine_->set_status_item(two);
  // The text is still "idle", so a full second has to pass before the guard lets an unchanged look
  // through. The replaced entry then stays empty because it is no longer attached, not because the
  // update was held back.
  clock_->advance(1s);
  engine_->update_tray();
  EXPECT_TRUE(one->texts().empty());
  EXPECT_EQ(two->texts(), std::vector<std::string>{"Wisko · idle"});
  engine_->set_status_item(nullptr);
  // The step past the interval matters here too: without it a skipped update would also leave the
  // count at 1 and prove nothing about detaching the entry.
  clock_->advance(1s);
  engine_->update_tray();
  EXPECT_EQ(two->texts().size(), 1u);
}

TEST_F(Tray, RestartWithoutADownloadFails) {
  auto done = engine_->restart_to_update();
  // ASSERT rather than EXPECT, because the error is read next and a successful result holds none.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "no update has been downloaded yet");
  EXPECT_TRUE(shell_->fake_updater()->installed().empty());
  EXPECT_EQ(shell_->restarts(), 0);
}

TEST_F(Tray, RestartInstallsTheDownloadAndRestarts) {
  set_downloaded(*engine_, "0.3.0", {1, 2, 3});
  ASSERT_TRUE(engine_->restart_to_update());
  // The outer list has one element per install call and the inner one holds the package bytes, so
  // this checks both that there was a single install and what it was given.
  EXPECT_EQ(shell_->fake_updater()->installed(),
            (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));
  EXPECT_EQ(shell_->restarts(), 1);
  EXPECT_FALSE(EngineTestAccess::update(*engine_).info().downloaded) << "taken";
}

TEST_F(Tray, AFailedInstallKeepsTheDownloadForAnotherTry) {
  set_downloaded(*engine_, "0.3.0", {1, 2, 3});
  // The fake keeps this outcome for each later install until it is set again, which is why both
  // tries below fail alike.
  shell_->fake_updater()->set_install(wisko_base::fail("installing: disk full"));
  auto first = engine_->restart_to_update();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "installing: disk full");
  EXPECT_EQ(shell_->restarts(), 0);

  auto second = engine_->restart_to_update();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "installing: disk full")
      << "tried again, not \"no update has been downloaded yet\"";
  // The fake records an attempt even when it fails. Two entries show that the second call really
  // reached the updater with a package still in hand.
  EXPECT_EQ(shell_->fake_updater()->installed().size(), 2u);

  shell_->fake_updater()->set_install({});
  ASSERT_TRUE(engine_->restart_to_update());
  EXPECT_EQ(shell_->restarts(), 1);
}

TEST_F(Tray, AnUpdaterThatCannotBeSetUpKeepsTheDownload) {
  set_downloaded(*engine_, "0.3.0", {1});
  // This failure comes before any install: the updater itself cannot be obtained. Its message is
  // handed to the caller unchanged, and the restart does not happen.
  shell_->fail_updater("no updater on this build");
  auto done = engine_->restart_to_update();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "no updater on this build");
  EXPECT_EQ(shell_->restarts(), 0);
}

}  // namespace
}  // namespace testing
}  // namespace wisko_desktop::engine

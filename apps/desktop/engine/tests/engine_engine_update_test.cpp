// The engine's update check against the recording shell and fake updaters: what it stores, what
// it emits, logs and notifies, and how two checks at once meet.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "fake_directory/run_task.hpp"

namespace wisko_desktop::engine::testing {
namespace {

using wisko_base::fail;

// The tail of the notification body when a tray icon is shown; the test puts "Wisko " and the
// version in front.
constexpr std::string_view kReadyText =
    " is downloaded. Click the system tray icon, then Restart to update.";

// The descriptor is derived from the version, so two offers of one version compare equal and the
// tests can build the expected offer again instead of keeping the first.
UpdateOffer offer(std::string version) {
  UpdateOffer o;
  o.version = std::move(version);
  o.descriptor = Json{{"version", o.version}};
  return o;
}

// The seed is the first byte, which tells packages apart: package(27) is {27, 1, 2, 3}. The tests
// use the last part of the version as the seed, so a stored package shows which download it came
// from.
std::vector<std::uint8_t> package(std::uint8_t seed) { return {seed, 1, 2, 3}; }

// The update fields of each "wisko://state" payload, in order: checking, ready, error.
struct Shown {
  bool checking = false;
  std::optional<std::string> ready;
  std::optional<std::string> error;
  // Lets a test compare the whole sequence of states in one EXPECT_EQ, which also fails on a
  // missing, extra or reordered state.
  bool operator==(const Shown&) const = default;
};
// GoogleTest uses this to print a mismatch; without it the failure would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{checking " << s.checking << ", ready " << s.ready.value_or("null") << ", error "
            << s.error.value_or("null") << "}";
}
// Null, or a value of another type, becomes nullopt, while an empty string stays a string, so a
// cleared error differs from an empty one.
std::optional<std::string> text_or_null(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

// An updater whose download waits until the test lets it go.
class HeldUpdater : public Updater {
 public:
  wisko_base::Task<Result<std::optional<UpdateOffer>>> check() override {
    std::optional<UpdateOffer> o = offer("0.2.28");
    co_return o;
  }
  // The flag is set before the wait, so once a test sees started it knows that the check is parked
  // inside its download. It goes on after release.notify_one() and another turn of the loop.
  wisko_base::Task<Result<std::vector<std::uint8_t>>> download(UpdateOffer) override {
    started = true;
    co_await release.wait();
    std::vector<std::uint8_t> bytes = package(28);
    co_return bytes;
  }
  Status install(const UpdateOffer&, const std::vector<std::uint8_t>&) override { return {}; }

  bool started = false;
  wisko_base::Notify release;
};

class HeldShell : public RecordingShell {
 public:
  using RecordingShell::RecordingShell;
  // Hands out the same updater on each call, so that the test can watch and release through held
  // the very download the engine is waiting in.
  Result<std::shared_ptr<Updater>> updater() override { return std::shared_ptr<Updater>(held); }
  std::shared_ptr<HeldUpdater> held = std::make_shared<HeldUpdater>();
};

class EngineUpdateTest : public EngineFixture {
 protected:
  // Runs one check to its end on the test's loop. With quiet false it is the periodic check, which
  // notifies; with quiet true it is the user's command, which downloads but shows no notification.
  Result<std::optional<std::string>> check(Engine& e, bool quiet) {
    return wisko_test::run_task(io_, e.check_updates(quiet));
  }
  // Turns the recorded payloads into comparable values, oldest first. It covers everything since
  // the shell was last cleared, so tests clear the shell just before the check they examine.
  std::vector<Shown> shown() const {
    std::vector<Shown> out;
    for (const auto& p : shell_->emitted("wisko://state")) {
      out.push_back(Shown{p.value("update_checking", false), text_or_null(p["update_ready"]),
                          text_or_null(p["update_error"])});
    }
    return out;
  }
  std::vector<Notification> ready_notifications() const {
    std::vector<Notification> out;
    for (const auto& n : shell_->notifications()) {
      if (n.title == "Update ready") out.push_back(n);
    }
    return out;
  }
  // This is the recording shell's own fake. A HeldShell gives the engine a different updater, so
  // the test that uses one goes through held instead.
  FakeUpdater& updater() { return *shell_->fake_updater(); }
};

TEST_F(EngineUpdateTest, UpToDateShowsTheCheckAndNothingElse) {
  LogCapture logs;
  auto e = engine();
  ASSERT_TRUE(e);
  // Forgets what the start recorded, so the exact counts below belong to the check alone.
  shell_->clear();
  auto r = check(*e, false);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(*r);
  EXPECT_EQ(shown(), (std::vector<Shown>{{true, {}, {}}, {false, {}, {}}}));
  // Counts events of every name: the two states, checking on and checking off, are all that the
  // check emits.
  EXPECT_EQ(shell_->emitted().size(), 2u);
  EXPECT_TRUE(shell_->notifications().empty());
  EXPECT_EQ(updater().downloads(), 0);
  EXPECT_NE(logs.text().find("update check: up to date"), std::string::npos) << logs.text();
  auto info = e->update_info();
  EXPECT_FALSE(info.checking);
  EXPECT_FALSE(info.ready);
  EXPECT_FALSE(info.downloaded);
}

// Three checks run on one engine, and each relies on what the one before left: the first
// downloads, the second finds the package already there, and the third changes only the tray.
TEST_F(EngineUpdateTest, ANewVersionIsDownloadedOnceAndNotifiedFromThePeriodicCheck) {
  LogCapture logs;
  auto e = engine();
  ASSERT_TRUE(e);
  shell_->clear();
  updater().set_check(std::optional<UpdateOffer>(offer("0.2.27")));
  updater().set_download(package(27));

  auto r = check(*e, false);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, std::optional<std::string>("0.2.27"));
  EXPECT_EQ(updater().downloads(), 1);
  // The version appears in the same state that ends the check, so the window never shows it as
  // ready while the download is still running.
  EXPECT_EQ(shown(), (std::vector<Shown>{{true, {}, {}}, {false, "0.2.27", {}}}));
  auto info = e->update_info();
  EXPECT_EQ(info.ready, std::optional<std::string>("0.2.27"));
  ASSERT_TRUE(info.downloaded);
  EXPECT_EQ(info.downloaded->offer, offer("0.2.27"));
  EXPECT_EQ(info.downloaded->package, package(27));
  auto notes = ready_notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].body, "Wisko 0.2.27" + std::string(kReadyText));
  EXPECT_NE(logs.text().find("update check: 0.2.27"), std::string::npos) << logs.text();

  // Six hours later the same version, not yet installed: no second download, notified again.
  r = check(*e, false);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, std::optional<std::string>("0.2.27"));
  // The count stays at 1 because the version on offer equals the one already downloaded; the
  // stored package is kept and just the notification is repeated.
  EXPECT_EQ(updater().downloads(), 1);
  EXPECT_EQ(ready_notifications().size(), 2u);

  // Without a tray there is no icon to click: the notice points at the menu instead.
  shell_->set_tray_shown(false);
  r = check(*e, false);
  ASSERT_TRUE(r) << r.error().chain();
  notes = ready_notifications();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2].body,
            "Wisko 0.2.27 is downloaded. Open Wisko from your applications menu, then Restart to "
            "update.");
}

TEST_F(EngineUpdateTest, TheCommandDownloadsWithoutANotification) {
  auto e = engine();
  ASSERT_TRUE(e);
  updater().set_check(std::optional<UpdateOffer>(offer("0.2.27")));
  updater().set_download(package(27));
  auto r = check(*e, true);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, std::optional<std::string>("0.2.27"));
  EXPECT_EQ(updater().downloads(), 1);
  EXPECT_TRUE(ready_notifications().empty());
}

TEST_F(EngineUpdateTest, NotificationsSwitchedOffAreNotShown) {
  auto e = engine();
  ASSERT_TRUE(e);
  // Changed on the running engine, so the switch counts at the time of the notification. The check
  // itself still succeeds.
  e->write_settings([](Settings& s) { s.notifications = false; });
  updater().set_check(std::optional<UpdateOffer>(offer("0.2.27")));
  updater().set_download(package(27));
  auto r = check(*e, false);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(ready_notifications().empty());
}

TEST_F(EngineUpdateTest, AFailedCheckKeepsWhatWasReadyAndTheNextCheckClearsTheError) {
  LogCapture logs;
  auto e = engine();
  ASSERT_TRUE(e);
  updater().set_check(std::optional<UpdateOffer>(offer("0.2.27")));
  updater().set_download(package(27));
  // Puts 0.2.27 in place first, quietly; every case below must leave that version and its package
  // untouched.
  ASSERT_TRUE(check(*e, true));

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string expected;
  };
  // The cases fail at different steps: the first finds 0.2.28 and fails in its download, the
  // second fails in the check itself. They run in order on one engine, so the second starts with
  // the first one's error still set.
  const std::vector<Case> cases = {
      {"a signature that does not verify",
       [&] {
         updater().set_check(std::optional<UpdateOffer>(offer("0.2.28")));
         updater().set_download(fail("the update's signature does not verify"));
       },
       "the update's signature does not verify"},
      {"an unreadable feed",
       [&] { updater().set_check(fail("couldn't read the update feed: 404 https://x/feed")); },
       "couldn't read the update feed: 404 https://x/feed"},
  };
  for (const auto& c : cases) {
    c.arrange();
    shell_->clear();
    auto r = check(*e, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.expected) << c.name;
    // The first state already has no error, though the case before left one. 0.2.27 stays ready in
    // both states, even where 0.2.28 was found but could not be downloaded.
    EXPECT_EQ(shown(), (std::vector<Shown>{{true, "0.2.27", {}}, {false, "0.2.27", c.expected}}))
        << c.name;
    auto info = e->update_info();
    EXPECT_EQ(info.error, std::optional<std::string>(c.expected)) << c.name;
    ASSERT_TRUE(info.downloaded) << c.name;
    EXPECT_EQ(info.downloaded->offer, offer("0.2.27")) << c.name;
    EXPECT_EQ(info.downloaded->package, package(27)) << c.name;
    // A failed periodic check is stored, shown and logged, but the user gets no notification.
    EXPECT_TRUE(shell_->notifications().empty()) << c.name;
    // The captured log grows over the cases, so the search includes this case's own text; an
    // earlier case's line cannot satisfy it.
    EXPECT_NE(logs.text().find("update check failed: " + c.expected), std::string::npos)
        << c.name << "\n"
        << logs.text();
  }

  // The next check clears the error as it starts, before its own outcome is known.
  shell_->clear();
  // An empty offer means that the feed has nothing new. That is a success, and it does not take
  // back the version that is already waiting.
  updater().set_check(std::optional<UpdateOffer>());
  ASSERT_TRUE(check(*e, false));
  EXPECT_EQ(shown(), (std::vector<Shown>{{true, "0.2.27", {}}, {false, "0.2.27", {}}}));
  EXPECT_FALSE(e->update_info().error);
}

// An updater that refuses for good makes that refusal the state: the first check shows and logs
// it once, as news rather than a failure, and the checks after it (every 6 h, or the user's) end
// at once with the same text, asking the updater nothing and showing nothing new.
TEST_F(EngineUpdateTest, ARefusalForGoodIsAStateToldOnce) {
  // Each text needs an engine of its own, because the refusal sticks to the engine that met it and
  // a second text would never be asked for.
  for (const std::string text : {"updates are turned off in this build",
                                 "updates come from the package manager that installed Wisko: it "
                                 "cannot write in /usr/bin"}) {
    // Declared before the engine, so it is destroyed after it and still captures what is logged
    // while the engine goes away.
    LogCapture logs;
    auto e = engine();
    ASSERT_TRUE(e);
    updater().set_check(fail(wisko_base::Error::Kind::Permanent, text));
    // The updater belongs to the shell and lives through both rounds, so its count carries on. The
    // test compares with this starting value and expects one more, whatever the round before
    // added.
    const int asked = updater().checks();
    shell_->clear();
    auto first = check(*e, false);
    ASSERT_FALSE(first) << text;
    EXPECT_EQ(first.error().message(), text);
    EXPECT_EQ(shown(), (std::vector<Shown>{{true, {}, {}}, {false, {}, text}})) << text;
    // Both kinds of check are tried, since the user's command must meet the same stored refusal as
    // the periodic check.
    for (bool quiet : {false, true, false}) {
      auto later = check(*e, quiet);
      ASSERT_FALSE(later) << text;
      EXPECT_EQ(later.error().message(), text);
    }
    EXPECT_EQ(updater().checks(), asked + 1) << text;
    EXPECT_EQ(shown().size(), 2u) << text;
    // The payload has a flag of its own for this state, so the window can tell updates that are
    // off from a check that failed.
    EXPECT_TRUE(shell_->emitted("wisko://state").back().value("update_off", false)) << text;
    EXPECT_EQ(e->update_info().error, std::optional<std::string>(text));
    EXPECT_TRUE(shell_->notifications().empty()) << text;
    const std::string log = logs.text();
    EXPECT_EQ(log.find("update check failed"), std::string::npos) << log;
    auto told = log.find(text);
    ASSERT_NE(told, std::string::npos) << log;
    // Searching again from one character past the first hit finds a second copy if there is one;
    // npos proves the text was logged once.
    EXPECT_EQ(log.find(text, told + 1), std::string::npos) << "told once\n" << log;
  }
}

TEST_F(EngineUpdateTest, AnUpdaterThatCannotBeObtainedFailsTheCheck) {
  const std::string text = "updates are turned off: this build carries no update signing key";
  // Set before the engine is made. The engine still starts; the missing updater comes out as the
  // check's error, shown and stored like one from a check that ran.
  shell_->fail_updater(text);
  auto e = engine();
  ASSERT_TRUE(e);
  shell_->clear();
  auto r = check(*e, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), text);
  EXPECT_EQ(shown(), (std::vector<Shown>{{true, {}, {}}, {false, {}, text}}));
  EXPECT_EQ(e->update_info().error, std::optional<std::string>(text));
}

TEST_F(EngineUpdateTest, ANewerVersionReplacesAnOlderDownload) {
  auto e = engine();
  ASSERT_TRUE(e);
  updater().set_check(std::optional<UpdateOffer>(offer("0.2.27")));
  updater().set_download(package(27));
  ASSERT_TRUE(check(*e, true));
  updater().set_check(std::optional<UpdateOffer>(offer("0.2.28")));
  updater().set_download(package(28));
  auto r = check(*e, true);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, std::optional<std::string>("0.2.28"));
  auto info = e->update_info();
  EXPECT_EQ(info.ready, std::optional<std::string>("0.2.28"));
  ASSERT_TRUE(info.downloaded);
  EXPECT_EQ(info.downloaded->offer, offer("0.2.28"));
  EXPECT_EQ(info.downloaded->package, package(28));
  // One download for each version: the older package did not stop the newer one from being
  // fetched.
  EXPECT_EQ(updater().downloads(), 2);

  // A later check that finds nothing new leaves them.
  updater().set_check(std::optional<UpdateOffer>());
  ASSERT_TRUE(check(*e, true));
  EXPECT_EQ(e->update_info().ready, std::optional<std::string>("0.2.28"));
  EXPECT_TRUE(e->update_info().downloaded);
}

TEST_F(EngineUpdateTest, ACheckDuringAnotherReturnsAtOnceWithWhatIsReady) {
  auto held_shell = std::make_shared<HeldShell>(data_dir_);
  // The shell must be swapped before engine() is called, because parts() hands over whatever
  // shell_ points to then. held_shell keeps the derived type, through which the test reaches the
  // updater.
  shell_ = held_shell;
  LogCapture logs;
  auto e = engine();
  ASSERT_TRUE(e);
  shell_->clear();

  std::optional<Result<std::optional<std::string>>> first;
  // An io_context that has run out of work stays stopped, and run_one() then returns at once
  // without doing anything. The waiting loops below would spin for ever without this.
  io_.restart();
  boost::asio::co_spawn(
      io_, [&]() -> wisko_base::Task<void> { first = co_await e->check_updates(false); },
      boost::asio::detached);
  while (!held_shell->held->started) io_.run_one();
  EXPECT_TRUE(e->update_info().checking);
  // Measured while the first check is held, so a later difference could come only from the second
  // one.
  const auto emitted_before = shell_->emitted().size();

  // The command while the periodic check downloads: nothing is ready yet.
  std::optional<Result<std::optional<std::string>>> second;
  boost::asio::co_spawn(
      io_, [&]() -> wisko_base::Task<void> { second = co_await e->check_updates(true); },
      boost::asio::detached);
  while (!second) io_.run_one();
  ASSERT_TRUE(*second);
  // The outer value is a success and the inner one is empty: a check that meets another is no
  // error, it just has no version to report yet.
  EXPECT_FALSE(**second);
  EXPECT_EQ(shell_->emitted().size(), emitted_before);
  // An empty answer normally means up to date, but here nobody has asked the feed to the end, so
  // that line must not be logged.
  EXPECT_EQ(logs.text().find("update check: up to date"), std::string::npos);

  // Lets the held download finish. The run below then goes on until the loop has no work left,
  // which completes the first check.
  held_shell->held->release.notify_one();
  io_.restart();
  io_.run();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, std::optional<std::string>("0.2.28"));
  EXPECT_FALSE(e->update_info().checking);
  // The one notification comes from the first, periodic check; the command that met it adds none.
  EXPECT_EQ(ready_notifications().size(), 1u);
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

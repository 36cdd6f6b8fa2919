// Notifications against the recording shell: which switch lets which notification through, the
// ids derived from transfer ids, the actionable form of an offer, the switch setup and the
// notice at the first start.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "wisko_desktop/engine/engine.hpp"
#include "wisko_desktop/engine/settings.hpp"

namespace wisko_desktop::engine::testing {
namespace {

// The first eight hex digits give the notification id, here 0x0123abcd. Every transfer
// notification made by show() uses this id.
constexpr std::string_view kTransferId = "0123abcd00000000000000000000ffff";
// Has the length of an endpoint id in hex. It comes back as "from_device" in the extra data of an
// offer.
const std::string kPeer(64, 'e');

// Everything is on by default, so {} in the tables below means all on. The tables fill the fields
// by position: master, incoming, results, requests.
struct Switches {
  bool notifications = true;
  bool incoming = true;
  bool results = true;
  bool requests = true;
};

// Each notification the engine shows, as its callers show it.
enum class Shown { Offer, Reminder, Received, Sent, Failure, Request, Notice, SignedIn, Update };

struct Event {
  const char* name;
  Shown kind;
};

// The matrix test walks this list, so a new kind of notification has to be added here as well as
// to the enum, to kAll and to show(); a kind left out here is not tested.
const std::vector<Event> kEvents = {
    {"offer", Shown::Offer},   {"reminder", Shown::Reminder},  {"received", Shown::Received},
    {"sent", Shown::Sent},     {"failure", Shown::Failure},    {"request", Shown::Request},
    {"notice", Shown::Notice}, {"signed_in", Shown::SignedIn}, {"update", Shown::Update},
};

// Makes the call that belongs to each kind. No category is passed to notify_transfer: received,
// sent and failure differ only in title and body, yet the matrix expects different switches to
// stop them, so these texts matter to the outcome and are not free to change.
void show(Engine& e, Shown kind) {
  switch (kind) {
    case Shown::Offer:
      e.notify_transfer(kTransferId, kPeer, "Incoming files",
                        "Ann wants to send you photos (2 MB) — tap to accept", true);
      break;
    // Goes through the plain notify(), so the incoming switch does not stop it although it is
    // about an incoming transfer.
    case Shown::Reminder:
      e.notify("Still waiting for you",
               "Ann is trying to send you photos — 5 minutes left to accept.");
      break;
    case Shown::Received:
      e.notify_transfer(kTransferId, kPeer, "Received", "photos from Ann", false);
      break;
    case Shown::Sent:
      e.notify_transfer(kTransferId, kPeer, "Sent", "photos to Ann", false);
      break;
    case Shown::Failure:
      e.notify_transfer(kTransferId, kPeer, "Wisko", "Couldn't receive photos from Ann: failed",
                        false);
      break;
    case Shown::Request:
      // The presence consumer asks for the category first.
      if (e.notif_allowed("requests")) e.notify("Contact request", "Bob wants to send you files");
      break;
    case Shown::Notice:
      e.notify("Wisko", "Maintenance tonight");
      break;
    case Shown::SignedIn:
      e.notify("Signed in", "This device is now part of your Wisko account.");
      break;
    case Shown::Update:
      e.notify("Update ready", "Wisko 0.3.0 is downloaded.");
      break;
  }
}

// Kinds missing from the set are expected to stay silent under these switches.
struct MatrixCase {
  const char* name;
  Switches switches;
  std::set<Shown> shown;
};

// Has to stand above kMatrix, whose rows copy it through all_but() while the file's constants are
// being initialised.
const std::set<Shown> kAll = {Shown::Offer,  Shown::Reminder, Shown::Received,
                              Shown::Sent,   Shown::Failure,  Shown::Request,
                              Shown::Notice, Shown::SignedIn, Shown::Update};

std::set<Shown> all_but(std::initializer_list<Shown> left_out) {
  std::set<Shown> out = kAll;
  for (auto s : left_out) out.erase(s);
  return out;
}

// A failure hangs on the incoming switch, not on results, so with results off it still shows. With
// only the master on, four kinds remain: reminder, notice, signed in and update, which belong to
// no category. With the master off nothing passes, whatever the other switches say.
const std::vector<MatrixCase> kMatrix = {
    {"all_on", {}, kAll},
    {"master_off", {false, true, true, true}, {}},
    {"incoming_off", {true, false, true, true}, all_but({Shown::Offer, Shown::Failure})},
    {"results_off", {true, true, false, true}, all_but({Shown::Received, Shown::Sent})},
    {"requests_off", {true, true, true, false}, all_but({Shown::Request})},
    {"only_master",
     {true, false, false, false},
     {Shown::Reminder, Shown::Notice, Shown::SignedIn, Shown::Update}},
};

class Notifications : public EngineFixture {
 protected:
  void SetUp() override {
    engine_ = engine();
    ASSERT_TRUE(engine_);
  }
  // Writes all four switches together, so nothing remains of the row before.
  void set(Switches sw) {
    engine_->write_settings([&](Settings& s) {
      s.notifications = sw.notifications;
      s.notif_incoming = sw.incoming;
      s.notif_results = sw.results;
      s.notif_requests = sw.requests;
    });
  }
  std::shared_ptr<Engine> engine_;
};

TEST_F(Notifications, EachSwitchLetsThroughItsOwnNotifications) {
  for (const auto& c : kMatrix) {
    set(c.switches);
    for (const auto& event : kEvents) {
      // Cleared before each event, so the number of notifications, 1 or 0, belongs to that event
      // alone. The 6 rows and 9 events give 54 checks.
      shell_->clear();
      show(*engine_, event.kind);
      bool expected = c.shown.contains(event.kind);
      EXPECT_EQ(shell_->notifications().size(), expected ? 1u : 0u) << c.name << ": " << event.name;
    }
  }
}

// A category the engine does not know passes whenever the master is on, even with all three
// categories off, and is blocked once the master is off.
TEST_F(Notifications, CategoriesFollowTheirSwitchesAndUnknownOnesTheMaster) {
  struct Case {
    Switches switches;
    std::string_view category;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{}, "incoming", true},
      {{}, "results", true},
      {{}, "requests", true},
      {{}, "other", true},
      {{false, true, true, true}, "incoming", false},
      {{false, true, true, true}, "other", false},
      {{true, false, true, true}, "incoming", false},
      {{true, true, false, true}, "results", false},
      {{true, true, true, false}, "requests", false},
      {{true, false, false, false}, "other", true},
  };
  for (const auto& c : cases) {
    set(c.switches);
    EXPECT_EQ(engine_->notif_allowed(c.category), c.allowed) << c.category;
  }
}

// The id is the first eight hex digits with the top two bits cleared: ffffffff becomes 0x3FFFFFFF
// and c0000001 becomes 1. Upper case counts as hex, and exactly eight digits are enough. Fewer
// than eight, or a character that is no hex digit, gives 1; the case with "+" matters because many
// number parsers accept a leading sign.
TEST_F(Notifications, TransferIdsGiveNotificationIds) {
  struct Case {
    std::string transfer_id;
    std::uint32_t id;
  };
  const std::vector<Case> cases = {
      {"0123abcd00000000000000000000ffff", 0x0123abcd},
      {"ffffffff00000000000000000000ffff", 0x3FFFFFFF},
      {"c0000001000000000000000000000000", 1},
      {"0123ABCD000000000000000000000000", 0x0123abcd},
      {"0123abcd", 0x0123abcd},
      {"0123abc", 1},
      {"", 1},
      {"0123abcg000000000000000000000000", 1},
      {"+123abcd000000000000000000000000", 1},
  };
  for (const auto& c : cases) {
    shell_->clear();
    engine_->notify_transfer(c.transfer_id, kPeer, "Received", "x from y", false);
    auto shown = shell_->notifications();
    // Ends the test when nothing was shown, as the next line reads the first element.
    ASSERT_EQ(shown.size(), 1u) << c.transfer_id;
    EXPECT_EQ(shown[0].id, std::optional<std::uint32_t>(c.id)) << c.transfer_id;
  }
}

// Shows an offer, a result and a reminder in turn and compares the three: the offer has an id, an
// action type and extra data, the result for the same transfer has the id alone, and the reminder
// has neither id nor action type.
TEST_F(Notifications, AnOfferIsActionableWithItsSenderAndTransfer) {
  show(*engine_, Shown::Offer);
  show(*engine_, Shown::Received);
  show(*engine_, Shown::Reminder);
  auto shown = shell_->notifications();
  ASSERT_EQ(shown.size(), 3u);

  // Built in full so that one comparison covers every field, including the action type.
  Notification offer;
  offer.title = "Incoming files";
  offer.body = "Ann wants to send you photos (2 MB) — tap to accept";
  offer.id = 0x0123abcd;
  offer.action_type = "wisko.incoming";
  offer.extra =
      Json::parse(R"({"wisko":{"from_device":")" + kPeer +
                  R"(","kind":"approval","transfer_id":"0123abcd00000000000000000000ffff"}})");
  EXPECT_EQ(shown[0], offer);
  // Compares the text as well, which fixes the order from_device, kind, transfer_id.
  EXPECT_EQ(wisko_base::json::dump(*shown[0].extra),
            R"({"wisko":{"from_device":")" + kPeer +
                R"(","kind":"approval","transfer_id":"0123abcd00000000000000000000ffff"}})")
      << "key order";

  // The result carries the same id as the offer of its transfer, as both are derived from
  // kTransferId.
  EXPECT_EQ(shown[1].id, std::optional<std::uint32_t>(0x0123abcd));
  EXPECT_FALSE(shown[1].action_type);
  EXPECT_FALSE(shown[1].extra);

  EXPECT_FALSE(shown[2].id) << "plain notifications leave the id to the facility";
  EXPECT_FALSE(shown[2].action_type);
}

// The recording shell notes a notification even when it is told to fail, so the count of 2 shows
// that the second call was still made after the first had failed.
TEST_F(Notifications, AFailureToShowIsIgnored) {
  shell_->fail_notify(true);
  show(*engine_, Shown::Offer);
  show(*engine_, Shown::Notice);
  EXPECT_EQ(shell_->notifications().size(), 2u);
}

// The master switch follows from the answers: it is on when at least one category is. Results
// alone turn it on; three refusals turn it off, and the prompt still counts as answered.
TEST_F(Notifications, SetupSetsTheCategoriesAndTheMasterSwitch) {
  struct Case {
    bool incoming, results, requests;
    bool master;
  };
  const std::vector<Case> cases = {
      {false, false, false, false}, {true, false, false, true}, {false, true, false, true},
      {false, false, true, true},   {true, true, true, true},
  };
  // The cases run on one engine, so each also has to overwrite what the one before had set; the
  // second, for example, turns the master on again.
  for (const auto& c : cases) {
    shell_->clear();
    engine_->notification_setup(c.incoming, c.results, c.requests);
    Settings s = engine_->settings();
    EXPECT_EQ(s.notif_incoming, c.incoming);
    EXPECT_EQ(s.notif_results, c.results);
    EXPECT_EQ(s.notif_requests, c.requests);
    EXPECT_EQ(s.notifications, c.master);
    EXPECT_TRUE(s.notif_prompted);

    // The file is read back next, so pending saves must have finished; otherwise the old content
    // could be compared.
    engine_->wait_for_saves();
    auto saved = parse_settings(read_text(file("settings.json")), s);
    ASSERT_TRUE(saved) << saved.error().chain();
    EXPECT_EQ(saved->settings.notifications, c.master) << "saved at once";
    EXPECT_EQ(saved->settings.notif_incoming, c.incoming);
    EXPECT_TRUE(saved->settings.notif_prompted);

    auto states = shell_->emitted("wisko://state");
    // One setup emits one state, although it changes several settings. The list was cleared at the
    // start of the case.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["notifications"], c.master);
    EXPECT_EQ(states[0]["notif_prompted"], true);
  }
}

// Has no id, action type or extra data, so the comparison also fails if the notice gains one of
// them.
const Notification kFirstLaunch{
    "Wisko is in your system tray",
    "Click the boat in the system tray to send files. It keeps receiving in the background.",
    std::nullopt, std::nullopt, std::nullopt};

// All switches are off, and the notice still appears. The second call adds nothing, because the
// first has set hide_notice_shown.
TEST_F(Notifications, TheFirstStartNoticeComesOnceWhateverTheSwitches) {
  set({false, false, false, false});
  engine_->notify_first_launch();
  engine_->notify_first_launch();
  EXPECT_EQ(shell_->notifications(), std::vector<Notification>{kFirstLaunch});
  EXPECT_TRUE(engine_->settings().hide_notice_shown);

  // And not at the next start either.
  engine_.reset();
  shell_->clear();
  // This engine starts from the same folder, so it stays silent only if the flag has reached the
  // settings file.
  auto again = engine();
  ASSERT_TRUE(again);
  again->notify_first_launch();
  EXPECT_TRUE(shell_->notifications().empty());
}

// Where no tray shows the icon, the notice names the way that is there: the applications menu.
TEST_F(Notifications, TheFirstStartNoticeWithoutATrayPointsAtTheMenu) {
  // Set before the call, as the text depends on whether the tray icon is shown. The flag is the
  // same for both texts, so one start gives only one of them.
  shell_->set_tray_shown(false);
  engine_->notify_first_launch();
  const Notification trayless{
      "Wisko is running",
      "Open Wisko from your applications menu to send files. It keeps receiving in the background.",
      std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(shell_->notifications(), std::vector<Notification>{trayless});
  EXPECT_TRUE(engine_->settings().hide_notice_shown);
}

// The failed save must neither hold back the notice nor count as done: the first engine shows it,
// and the next one, which finds no saved flag, shows it again.
TEST_F(Notifications, TheFirstStartNoticeComesAgainWhenItsSaveFailed) {
  // A folder where the settings file should go makes every save fail.
  fs::create_directories(file("settings.json"));
  engine_->notify_first_launch();
  EXPECT_EQ(shell_->notifications(), std::vector<Notification>{kFirstLaunch});

  // Drops the first engine and with it the flag in memory, so the second has only the folder to go
  // by.
  engine_.reset();
  shell_->clear();
  auto again = engine();
  ASSERT_TRUE(again);
  again->notify_first_launch();
  EXPECT_EQ(shell_->notifications(), std::vector<Notification>{kFirstLaunch});
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

// Two engines with real nodes on loopback, each signed in to an account of its own at a fake
// directory of its own, the two users contacts of each other: an offer from a contact waits for
// the receiving user (holding folder, actionable notification, the approval in the state) until
// approved, declined or expired; a send to a contact goes to the contact's preferred device.

#include <gtest/gtest.h>

#include "engine_road_fixture.hpp"
#include "engine_test_access.hpp"
#include "fake_directory/fake_directory.hpp"
#include "wisko_desktop/engine/tray_texts.hpp"
#include "wisko_desktop/engine/ui_state.hpp"

namespace wisko_desktop::engine::testing::road {
namespace {

using wisko_core::TransferStatus;
using wisko_test::FakeAccount;
using wisko_test::FakeDirectory;

constexpr const char* kAnnToken = "tok-ann-0001";
constexpr const char* kBobToken = "tok-bob-0001";

Json ann() { return user_record("u1", "ann@example.com", "Ann"); }
Json bob() { return user_record("u2", "bob@example.com", "Bob"); }

// An endpoint id no node answers for.
std::string nobody_id() { return wisko_p2p::SecretKey::generate().public_key().to_hex(); }

// Ann's laptop is device A at Ann's directory; Bob's desk is device B at Bob's.
class ContactRoad {
 public:
  ContactRoad() : ann_dir_(FakeDirectory::start()), bob_dir_(FakeDirectory::start()) {
    ann_dir_->edit([](FakeAccount& a) {
      a.session_token = kAnnToken;
      a.user = ann();
      a.relays = Json::array();
    });
    bob_dir_->edit([](FakeAccount& a) {
      a.session_token = kBobToken;
      a.user = bob();
      a.relays = Json::array();
    });
    a_.emplace(rt_, root_.path() / "a", ann_dir_->base_url(), std::string(kAnnToken));
    b_.emplace(rt_, root_.path() / "b", bob_dir_->base_url(), std::string(kBobToken));
    src_ = root_.path() / "src";
  }

  // Starts both engines and waits until each has published its address and reached the last
  // step of the work after start.
  void start_both() {
    ASSERT_TRUE(a_->start());
    ASSERT_TRUE(b_->start());
    ASSERT_TRUE(eventually(
        [&] { return published_at(*ann_dir_, a_->id()) && published_at(*bob_dir_, b_->id()); }));
    ASSERT_TRUE(eventually(
        [&] { return presence_links(*ann_dir_) >= 1 && presence_links(*bob_dir_) >= 1; }));
  }

  Json laptop() {
    return device_record(a_->id(), "Ann's laptop", true, *published_at(*ann_dir_, a_->id()));
  }
  Json desk(bool online = true) {
    return device_record(b_->id(), "Bob's desk", online, *published_at(*bob_dir_, b_->id()));
  }

  // Ann lists her laptop and Bob, with `bob_devices`, as an accepted contact; Bob lists his desk
  // and Ann, with her laptop. Both refresh.
  void befriend(std::vector<Json> bob_devices) {
    Json mine = laptop();
    Json his = desk();
    Json hers = laptop();
    ann_dir_->edit([&](FakeAccount& a) {
      a.devices = Json::array({mine});
      a.contacts = Json::array({contact_record(bob(), "accepted", std::move(bob_devices))});
    });
    bob_dir_->edit([&](FakeAccount& a) {
      a.devices = Json::array({his});
      a.contacts = Json::array({contact_record(ann(), "accepted", {hers})});
    });
    rt_.run(a_->engine().refresh());
    rt_.run(b_->engine().refresh());
  }

  Result<std::string> send(const fs::path& path) {
    return rt_.run(a_->engine().send_files({path.string()}, b_->id()));
  }

  // The approval of `id` in the state Bob's desk shows, once there is one.
  std::optional<UiApproval> approval_on_desk(const std::string& id) {
    std::optional<UiApproval> out;
    eventually([&] {
      for (auto& a : b_->engine().ui_state().approvals) {
        if (a.id == id) out = a;
      }
      return out.has_value();
    });
    return out;
  }

  fs::path holding_folder(const std::string& id) const {
    return b_->downloads() / "Wisko" / ".wisko-pending" / id;
  }

  bool auto_accepts(const std::string& user_id) {
    return b_->engine().read_settings(
        [&](const Settings& s) { return s.auto_accept.contains(user_id); });
  }

  Runtime rt_;
  TempRoot root_;
  std::unique_ptr<FakeDirectory> ann_dir_, bob_dir_;
  std::optional<Device> a_, b_;
  fs::path src_;
};

class EngineRoadContacts : public ::testing::Test, public ContactRoad {};

TEST_F(EngineRoadContacts, ContactOfferWaitsInTheHoldingFolderUntilApproved) {
  write_file(src_ / "note.txt", "hello bob");
  start_both();
  befriend({desk()});

  auto id = send(src_ / "note.txt");
  ASSERT_TRUE(id) << id.error().chain();
  auto waiting = approval_on_desk(*id);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, (UiApproval{*id, "u1", "Ann", "Ann's laptop", "note.txt", 9, 1}));
  // The notification and the drop window follow the approval's entry in the state.
  ASSERT_TRUE(eventually([&] { return !b_->shell().drop_windows().empty(); }));
  EXPECT_TRUE(fs::is_directory(holding_folder(*id)));
  EXPECT_FALSE(fs::exists(b_->downloads() / "Wisko" / "note.txt"));

  auto asked = b_->notified("Incoming files");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, "Ann wants to send you note.txt (" + human(9) + ") — tap to accept");
  EXPECT_EQ(asked[0].action_type, "wisko.incoming");
  ASSERT_TRUE(asked[0].extra);
  EXPECT_EQ(asked[0].extra->at("wisko").at("transfer_id"), *id);
  EXPECT_EQ(asked[0].extra->at("wisko").at("from_device"), a_->id());
  auto windows = b_->shell().drop_windows();
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows[0], (OpenedDropWindow{"contact:u1", "Ann", true}));
  // The approval is in the state the windows were sent too.
  bool emitted = false;
  for (auto& state : b_->shell().emitted("wisko://state")) {
    for (auto& a : state.at("approvals")) emitted = emitted || a.at("id") == *id;
  }
  EXPECT_TRUE(emitted);

  EXPECT_TRUE(b_->engine().resolve_approval(*id, wisko_core::Verdict::Accept));
  auto got = final_snapshot(*b_, *id);
  auto sent = final_snapshot(*a_, *id);
  ASSERT_TRUE(got && sent);
  EXPECT_EQ(got->status, TransferStatus::completed());
  EXPECT_EQ(sent->status, TransferStatus::completed());
  EXPECT_EQ(file_text(b_->downloads() / "Wisko" / "note.txt"), "hello bob");
  EXPECT_FALSE(fs::exists(holding_folder(*id)));
  EXPECT_TRUE(b_->engine().ui_state().approvals.empty());
  ASSERT_TRUE(eventually([&] { return !b_->notified("Received").empty(); }));
  EXPECT_EQ(b_->notified("Received")[0].body, "note.txt from Ann");
  ASSERT_TRUE(eventually([&] { return !a_->notified("Sent").empty(); }));
  EXPECT_EQ(a_->notified("Sent")[0].body, "note.txt to Bob");

  // Approving once lets Ann's later offers in without asking; Bob's directory hears of it.
  EXPECT_TRUE(auto_accepts("u1"));
  ASSERT_TRUE(eventually([&] {
    auto told = request_bodies(*bob_dir_, "/api/contacts/u1/auto-accept");
    return told.size() == 1 && told[0].at("enabled") == true;
  }));
  write_file(src_ / "again.txt", "and again");
  auto second = send(src_ / "again.txt");
  ASSERT_TRUE(second);
  auto again = final_snapshot(*b_, *second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, TransferStatus::completed());
  EXPECT_EQ(file_text(b_->downloads() / "Wisko" / "again.txt"), "and again");
  EXPECT_EQ(b_->notified("Incoming files").size(), 1u);
}

TEST_F(EngineRoadContacts, DeclinedOfferLeavesNothingAndTheSenderSeesDeclined) {
  write_file(src_ / "note.txt", "hello bob");
  start_both();
  befriend({desk()});

  auto id = send(src_ / "note.txt");
  ASSERT_TRUE(id) << id.error().chain();
  ASSERT_TRUE(approval_on_desk(*id));
  ASSERT_TRUE(fs::is_directory(holding_folder(*id)));

  EXPECT_TRUE(b_->engine().resolve_approval(*id, wisko_core::Verdict::Decline));
  auto sent = final_snapshot(*a_, *id);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, TransferStatus::failed("declined"));
  ASSERT_TRUE(eventually([&] { return !a_->notified("Wisko").empty(); }));
  EXPECT_EQ(a_->notified("Wisko")[0].body, "Couldn't send note.txt to Bob: declined");

  auto got = final_snapshot(*b_, *id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, TransferStatus::cancelled());
  EXPECT_FALSE(fs::exists(holding_folder(*id)));
  EXPECT_FALSE(fs::exists(b_->downloads() / "Wisko" / "note.txt"));
  EXPECT_TRUE(b_->engine().ui_state().approvals.empty());
  EXPECT_FALSE(auto_accepts("u1"));
  EXPECT_TRUE(b_->notified("Received").empty());
  EXPECT_TRUE(request_bodies(*bob_dir_, "/api/contacts/u1/auto-accept").empty());
  // A second answer finds nothing waiting.
  EXPECT_FALSE(b_->engine().resolve_approval(*id, wisko_core::Verdict::Accept));
}

TEST_F(EngineRoadContacts, UnansweredOfferIsRemindedOnceThenExpires) {
  write_file(src_ / "note.txt", "hello bob");
  start_both();
  befriend({desk()});

  auto id = send(src_ / "note.txt");
  ASSERT_TRUE(id) << id.error().chain();
  ASSERT_TRUE(approval_on_desk(*id));
  ASSERT_TRUE(eventually([&] { return b_->clock().sleepers() >= 1; }));

  b_->clock().advance(std::chrono::seconds(3299));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(b_->notified("Still waiting for you").empty());
  b_->clock().advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return !b_->notified("Still waiting for you").empty(); }));
  EXPECT_EQ(b_->notified("Still waiting for you")[0].body,
            "Ann is trying to send you note.txt — 5 minutes left to accept.");
  EXPECT_EQ(b_->engine().ui_state().approvals.size(), 1u);
  EXPECT_TRUE(fs::is_directory(holding_folder(*id)));

  ASSERT_TRUE(eventually([&] { return b_->clock().sleepers() >= 1; }));
  b_->clock().advance(std::chrono::seconds(300));
  auto sent = final_snapshot(*a_, *id);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status,
            TransferStatus::failed("peer rejected the transfer: not accepted within an hour"));
  ASSERT_TRUE(eventually([&] { return b_->engine().ui_state().approvals.empty(); }));
  ASSERT_TRUE(eventually([&] { return !fs::exists(holding_folder(*id)); }));
  EXPECT_FALSE(fs::exists(b_->downloads() / "Wisko" / "note.txt"));
  EXPECT_FALSE(auto_accepts("u1"));
  EXPECT_EQ(b_->notified("Still waiting for you").size(), 1u);
  EXPECT_FALSE(b_->engine().resolve_approval(*id, wisko_core::Verdict::Accept));
}

// A send to a contact (a target naming the user) goes to the contact's first online device, or
// to its first device when none is online.
struct PreferredCase {
  std::string name;
  // Bob's devices as Ann's directory lists them: "desk" (online), "desk-offline", "nobody"
  // (offline) or "nobody-online".
  std::vector<std::string> devices;
};

// Names the case in test listings.
void PrintTo(const PreferredCase& c, std::ostream* os) { *os << c.name; }

class EngineRoadContactTarget : public ::testing::TestWithParam<PreferredCase>,
                                public ContactRoad {};

TEST_P(EngineRoadContactTarget, SendToTheContactReachesItsPreferredDevice) {
  write_file(src_ / "share-1" / "photo.jpg", "pixels");
  start_both();
  std::vector<Json> listed;
  for (const auto& d : GetParam().devices) {
    if (d == "desk") listed.push_back(desk(true));
    if (d == "desk-offline") listed.push_back(desk(false));
    if (d == "nobody") listed.push_back(device_record(nobody_id(), "Bob's old phone", false));
  }
  befriend(std::move(listed));
  b_->engine().write_settings([](Settings& s) { s.auto_accept.insert("u1"); });
  ASSERT_EQ(a_->engine().device_for_target("user:u2"), b_->id());

  EngineTestAccess::outbox(a_->engine())
      .hand_over(SharePending{src_ / "share-1", {src_ / "share-1" / "photo.jpg"}});
  auto shared = rt_.run(a_->engine().share_send("user:u2"));
  ASSERT_TRUE(shared) << shared.error().chain();
  ASSERT_TRUE(eventually([&] { return !b_->notified("Received").empty(); }));
  EXPECT_EQ(file_text(b_->downloads() / "Wisko" / "photo.jpg"), "pixels");
  EXPECT_EQ(b_->notified("Received")[0].body, "photo.jpg from Ann");
  auto windows = a_->shell().drop_windows();
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows.back(), (OpenedDropWindow{"contact:u2", "Bob", false}));
  // The handed-over folder goes once its transfer has ended.
  EXPECT_TRUE(eventually([&] { return !fs::exists(src_ / "share-1"); }));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, EngineRoadContactTarget,
    ::testing::Values(PreferredCase{"OnlineDeviceAfterAnOfflineOne", {"nobody", "desk"}},
                      PreferredCase{"FirstDeviceWhenNoneIsOnline", {"desk-offline", "nobody"}}),
    [](const ::testing::TestParamInfo<PreferredCase>& info) { return info.param.name; });

}  // namespace
}  // namespace wisko_desktop::engine::testing::road

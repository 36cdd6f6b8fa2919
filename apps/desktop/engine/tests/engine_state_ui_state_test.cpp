// The state the windows show, against golden files: a signed-in engine with its own devices,
// contacts in every status, a waiting offer, handed-over files, receipts and transfers of a real
// node; and a signed-out one. Then the rules behind single values: the current device, the 30
// receipts looked at, waiting offers hidden from the transfers, and the names of peers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "engine_state_fixture.hpp"
#include "wisko_desktop/engine/engine.hpp"
#include "wisko_desktop/engine/ui_state.hpp"

namespace wisko_desktop::engine {

namespace testing {
namespace {

using namespace std::chrono_literals;
using wisko_core::directory::ContactInfo;
using wisko_core::directory::DeviceInfo;
using wisko_core::directory::Limits;
using wisko_core::directory::MeResponse;
using wisko_core::directory::Usage;
using wisko_core::directory::UserInfo;

const fs::path kGolden = WISKO_ENGINE_GOLDEN;

// The keys of each record as the windows expect them, in order.
const std::vector<std::string> kUiStateKeys = {
    "version",         "platform",       "node_ready",       "endpoint_id",
    "logged_in",       "user",           "device_id",        "device_name",
    "download_dir",    "api_base",       "autostart",        "tray_shown",
    "notifications",   "notif_incoming", "notif_results",    "notif_requests",
    "notif_prompted",  "own_devices",    "contacts",         "requests_in",
    "requests_out",    "blocked",        "limits",           "usage",
    "relay_blocked",   "relays",         "directory_online", "transfers",
    "approvals",       "share_pending",  "received",         "update_ready",
    "update_checking", "update_error",   "update_off",       "keychain_locked",
    "keychain",        "revision"};
const std::vector<std::string> kUiDeviceKeys = {"id",     "name",       "platform",
                                                "online", "is_current", "last_seen"};
const std::vector<std::string> kUiContactKeys = {"user",   "status", "note",       "devices",
                                                 "folder", "online", "auto_accept"};
const std::vector<std::string> kUiApprovalKeys = {
    "id", "peer_user_id", "peer_name", "peer_device", "root_name", "total_bytes", "total_files"};
const std::vector<std::string> kUiTransferKeys = {"id",
                                                  "direction",
                                                  "peer",
                                                  "root_name",
                                                  "total_bytes",
                                                  "total_files",
                                                  "bytes_done",
                                                  "files_done",
                                                  "relayed_bytes",
                                                  "path",
                                                  "speed_bps",
                                                  "status",
                                                  "started_at",
                                                  "dest_dir",
                                                  "dest_paths",
                                                  "pending_approval",
                                                  "peer_name",
                                                  "peer_device"};
const std::vector<std::string> kReceivedKeys = {"path", "paths", "root_name", "from",
                                                "at",   "bytes", "files"};

// The results are compared as ordered lists, so a key that has moved fails just like a missing
// one. This depends on Json keeping insertion order: the expected lists are not alphabetical, so a
// sorting object type would break every comparison.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Tests call sign_in to put an account straight into the settings and the cache, without a
// directory server. The golden helpers then compare a state with its stored file after removing
// what differs between runs.
class UiStateTest : public StateFixture {
 protected:
  // The account of the golden file: two own devices, contacts in every status and one the
  // directory may add later ("muted", in no list).
  void sign_in() {
    // The folder and the relay are test values, and "u-nobody" in auto_accept matches no contact
    // below. The download folder lies under root_, so it appears in the golden file as $ROOT.
    engine_->write_settings([&](Settings& s) {
      s.set_token(SecretToken("tok-ann"));
      s.user = UserInfo{"u-ann", "ann@example.com", "Ann", false};
      s.device_id = me_;
      s.device_name = "Ann's laptop";
      s.download_dir = (root_ / "In").string();
      s.contact_folders = {{"u-bob", "/srv/from-bob"}};
      s.auto_accept = {"u-bob", "u-nobody"};
      s.autostart = true;
      s.relays = {"https://relay.test/"};
      s.notif_results = false;
      s.notif_prompted = true;
    });
    MeResponse me;
    me.user = UserInfo{"u-ann", "ann@example.com", "Ann", false};
    me.device_id = me_;
    me.devices = {
        DeviceInfo{me_, "Ann's laptop", "linux", true, std::nullopt, 1'750'000'000},
        DeviceInfo{id_of(0x22), "Ann's desktop", "macos", false, std::nullopt, std::nullopt}};
    // These limits and the usage numbers below are all different from each other, so two fields
    // swapped on the way to JSON would change the golden text.
    me.limits = Limits{10'000'000'000, 5, 3, 2, 0};
    me.usage = Usage{"2026-12", 1234, 7, 99'000};
    // One contact for each status, some with devices and some without. The last one's "Accepted"
    // has a capital letter and is a different string from Bob's "accepted", so the golden file
    // pins how an unfamiliar status is treated.
    std::vector<ContactInfo> contacts = {
        ContactInfo{
            UserInfo{"u-bob", "bob@example.com", "Bob", false},
            "accepted",
            std::nullopt,
            {DeviceInfo{id_of(0x33), "Bob's phone", "ios", false, std::nullopt, 1'749'000'000},
             DeviceInfo{id_of(0x34), "Bob's mac", "macos", true, std::nullopt, std::nullopt}}},
        ContactInfo{UserInfo{"u-cara", "cara@example.com", "Cara", false},
                    "pending_in",
                    "hi, it's Cara",
                    {}},
        ContactInfo{
            UserInfo{"u-dan", "dan@example.com", "Dan", true}, "pending_out", std::nullopt, {}},
        ContactInfo{
            UserInfo{"u-eve", "eve@example.com", "Eve", false},
            "blocked",
            std::nullopt,
            {DeviceInfo{id_of(0x55), "Eve's pc", "windows", false, std::nullopt, std::nullopt}}},
        ContactInfo{
            UserInfo{"u-fay", "fay@example.com", "Fay", false}, "Accepted", std::nullopt, {}},
    };
    engine_->write_cache([&](Cache& c) {
      c.me = me;
      c.contacts = contacts;
      // This has to follow the two assignments above: the peer map is built from the cache's own
      // copies, and built earlier it would miss the devices of this account and its contacts.
      c.peers = build_peers(c.me, c.contacts);
      c.relay_blocked = true;
      c.directory_online = true;
    });
  }

  // What changes from run to run: the temporary folder, what the network and the clock decide
  // of a live transfer (its status and its start second), and how often the state was read.
  std::string normalised(Json state) {
    // Takes either a whole state or a bare transfer list. Only the whole state has a revision, and
    // an array cannot be indexed by a key. The argument is a copy, so the caller's JSON keeps its
    // real values.
    if (state.is_object()) state["revision"] = 0;
    // Both branches are existing values, so the reference points into the local copy and the edits
    // in the loop show up in the dump below.
    Json& transfers = state.is_array() ? state : state["transfers"];
    for (auto& t : transfers) {
      t["started_at"] = 0;
      t["status"] = Json::object({{"state", "<live>"}});
    }
    std::string text = state.dump(2);
    std::string root = root_.string();
    // Each search starts again from the beginning, which ends only because "$ROOT" does not
    // contain the folder's path and the path is not empty. The search runs on dumped JSON, so it
    // finds the path only if it has no characters that JSON escapes.
    for (std::size_t at; (at = text.find(root)) != std::string::npos;) {
      text.replace(at, root.size(), "$ROOT");
    }
    return text;
  }

  std::string golden(std::string_view name) {
    fs::path path = kGolden / name;
    // In write mode the file may not exist yet, so it is not read.
    if (std::getenv("WISKO_WRITE_GOLDEN")) return {};
    auto text = read_text(path);
    auto parsed = Json::parse(text);
    // Parsing and dumping again gives the file the same indentation as the actual text. Its
    // whitespace and final newline therefore do not matter, while its values and key order do.
    return parsed.dump(2);
  }

  void expect_golden(std::string_view name, const std::string& actual) {
    // With this variable set, the expected file is overwritten by whatever the engine produced and
    // nothing is compared. The golden check then passes for any output, so changes have to be
    // judged from the difference in the files.
    if (std::getenv("WISKO_WRITE_GOLDEN")) {
      write_text(kGolden / name, actual + "\n");
      return;
    }
    EXPECT_EQ(actual, golden(name)) << name;
  }
};

TEST_F(UiStateTest, SignedInWithEverything) {
  sign_in();
  ASSERT_NO_FATAL_FAILURE(start_node());
  std::string to_bob = send_to(0x34, "notes.txt");
  std::string to_desk = send_to(0x22, "photo.jpg");
  std::string to_stranger = send_to(0x77, "song.ogg");
  // This send plays the part of an incoming offer. The approval added below carries the same id,
  // and the match between the two ids is what keeps the transfer out of the list.
  std::string waiting = send_to(0x33, "held.bin");
  // The receiver stands for the waiting receive session.
  auto [tx, rx] = wisko_base::oneshot<wisko_core::Verdict>();
  EngineTestAccess::approvals(*engine_).add(
      UiApproval{waiting, "u-bob", "Bob", "Bob's phone", "held.bin", 4096, 2}, {}, std::move(tx));

  auto& outbox = EngineTestAccess::outbox(*engine_);
  // The two shares differ in shape: three files plus a path that ends in a slash and so has no
  // file name, against five plain files. The golden file fixes how each is presented.
  outbox.hand_over(SharePending{
      "/tmp/share-1",
      {"/tmp/share-1/a.txt", "/tmp/share-1/b.txt", "/tmp/share-1/c.txt", "/tmp/share-1/"}});
  outbox.hand_over(SharePending{"/tmp/share-2",
                                {"/tmp/share-2/d.txt", "/tmp/share-2/e.txt", "/tmp/share-2/f.txt",
                                 "/tmp/share-2/g.txt", "/tmp/share-2/h.txt"}});
  EngineTestAccess::update(*engine_).set("0.3.0", true, "feed unreachable");

  // Two receipts; the older one's file is gone by now.
  fs::path kept = root_ / "In" / "report.pdf";
  fs::path gone = root_ / "In" / "old.zip";
  write_text(kept, "pdf");
  write_text(gone, "zip");
  wisko_core::TransferSnapshot received;
  received.id = std::string(32, 'a');
  received.direction = wisko_core::Direction::Receive;
  received.peer = id_of(0x33);
  received.total_bytes = 3;
  received.total_files = 1;
  received.root_name = "old.zip";
  received.dest_dir = (root_ / "In").string();
  received.dest_paths = {gone.string()};
  engine_->record_receipt(received);
  // The same snapshot is changed and recorded again, so the two receipts differ only in name, peer
  // and path. The first comes from Bob's phone and the second from the account's own desktop.
  received.root_name = "report.pdf";
  received.peer = id_of(0x22);
  received.dest_paths = {kept.string()};
  engine_->record_receipt(received);
  // The file is removed only after its receipt was recorded. The receipt itself remains, so
  // leaving it out has to happen when the state is read, not when a transfer is recorded.
  fs::remove(gone);

  Json state = engine_->ui_state().to_json();
  // A fatal check, because the lines below index the state by key, and on a mutable JSON object a
  // missing key would be added as null instead of being reported.
  ASSERT_EQ(keys_of(state), kUiStateKeys);
  EXPECT_EQ(keys_of(state["own_devices"][0]), kUiDeviceKeys);
  EXPECT_EQ(keys_of(state["contacts"][0]), kUiContactKeys);
  EXPECT_EQ(keys_of(state["approvals"][0]), kUiApprovalKeys);
  // Four sends were started and one is held back by its approval, which leaves three. The sort
  // below needs their names to be distinct, which they are.
  ASSERT_EQ(state["transfers"].size(), 3u) << "the waiting offer shows only as an approval";
  EXPECT_EQ(keys_of(state["transfers"][0]), kUiTransferKeys);
  EXPECT_EQ(keys_of(state["received"][0]), kReceivedKeys);

  // The node orders transfers by their start second, which the test does not control.
  std::sort(state["transfers"].begin(), state["transfers"].end(),
            [](const Json& a, const Json& b) { return a["root_name"] < b["root_name"]; });
  expect_golden("ui_state_signed_in.json", normalised(state));
  (void)to_bob;
  (void)to_desk;
  (void)to_stranger;

  // The transfer list on its own is the same list.
  Json transfers = transfers_to_json(engine_->ui_transfers());
  std::sort(transfers.begin(), transfers.end(),
            [](const Json& a, const Json& b) { return a["root_name"] < b["root_name"]; });
  // The two lists were read at different moments, so live values may have moved on between them.
  // Normalising both sides leaves only what has to agree.
  EXPECT_EQ(normalised(transfers), normalised(state["transfers"]));

  // Once the offer is answered, its transfer is listed.
  EngineTestAccess::approvals(*engine_).clear();
  // Emptying the queue stands for the answer. The node still has all four transfers, and the
  // filter is applied afresh on each read, so the held one reappears without any further step.
  auto after = engine_->ui_transfers();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_TRUE(std::any_of(after.begin(), after.end(),
                          [&](const UiTransfer& t) { return t.snapshot.id == waiting; }));
  EXPECT_TRUE(engine_->ui_state().approvals.empty());
}

TEST_F(UiStateTest, SignedOut) {
  // A sign-out empties the cache; the relay flag keeps its last value.
  engine_->write_cache([](Cache& c) { c.relay_blocked = true; });
  UiState state = engine_->ui_state();
  EXPECT_FALSE(state.node_ready);
  EXPECT_EQ(state.endpoint_id, me_) << "known before the node starts";
  expect_golden("ui_state_signed_out.json", normalised(state.to_json()));
  // Whether a tray shows the icon is the shell's answer.
  EXPECT_TRUE(state.tray_shown);
  // The state read earlier is a snapshot and keeps its old value. Only a new read asks the shell
  // again, so the flag is not remembered from before.
  shell_->set_tray_shown(false);
  EXPECT_FALSE(engine_->ui_state().tray_shown);
}

// A non-empty device_id in the settings decides alone, even when it matches nothing: "d-unknown"
// marks neither device and does not fall back. Only a missing or empty one falls back to this
// endpoint's id, which is the first device.
TEST_F(UiStateTest, TheCurrentDeviceIsTheDeviceIdElseThisEndpoint) {
  sign_in();
  struct Case {
    const char* name;
    std::optional<std::string> device_id;
    std::vector<bool> current;  // of the two own devices
  };
  const std::vector<Case> cases = {
      {"device_id of the other device", id_of(0x22), {false, true}},
      {"no device_id", std::nullopt, {true, false}},
      {"empty device_id", std::string(), {true, false}},
      {"device_id of no device", std::string("d-unknown"), {false, false}},
  };
  for (const auto& c : cases) {
    // Only the settings change between cases. The cached account response keeps naming the first
    // device throughout, so the first case also shows that the setting wins over the cache.
    engine_->write_settings([&](Settings& s) { s.device_id = c.device_id; });
    UiState state = engine_->ui_state();
    ASSERT_EQ(state.own_devices.size(), 2u);
    EXPECT_EQ(state.own_devices[0].is_current, c.current[0]) << c.name;
    EXPECT_EQ(state.own_devices[1].is_current, c.current[1]) << c.name;
    // The stored value is reported as it is. An empty string stays an empty string, even though
    // the choice of the current device treats it like a missing one.
    EXPECT_EQ(state.device_id, c.device_id) << c.name;
    EXPECT_FALSE(state.contacts[0].devices[0].is_current) << c.name;
  }
}

TEST_F(UiStateTest, OnlyTheFirst30ReceiptsAreLookedAtAndOnlyExistingOnesShown) {
  wisko_core::TransferSnapshot s;
  s.direction = wisko_core::Direction::Receive;
  s.peer = id_of(0x33);
  std::vector<fs::path> paths;
  // Counts down because the newest receipt goes to the front: item-1 is recorded last and so comes
  // first.
  for (int i = 40; i >= 1; --i) {
    fs::path p = root_ / "In" / ("item-" + std::to_string(i));
    write_text(p, "x");
    s.root_name = p.filename().string();
    s.dest_paths = {p.string()};
    engine_->record_receipt(s);
  }
  // Newest first: item-1 .. item-40. The second one goes.
  fs::remove(root_ / "In" / "item-2");
  // A link to a deleted file counts as gone; one to a folder as there.
  fs::create_symlink(root_ / "In" / "nothing", root_ / "In" / "link-dead");
  fs::create_directories(root_ / "In" / "folder");
  fs::create_symlink(root_ / "In" / "folder", root_ / "In" / "link-folder");
  UiState state = engine_->ui_state();
  // The limit applies before the check for existing files. Of item-1 to item-30 only item-2 is
  // gone, which gives 29, and item-31 does not move up to fill the gap.
  ASSERT_EQ(state.received.size(), 29u);
  EXPECT_EQ(state.received.front().root_name, "item-1");
  EXPECT_EQ(state.received[1].root_name, "item-3");
  EXPECT_EQ(state.received.back().root_name, "item-30");

  // The order counts: link-folder is recorded last and therefore heads the list.
  for (auto name : {"link-dead", "link-folder"}) {
    s.root_name = name;
    s.dest_paths = {(root_ / "In" / name).string()};
    engine_->record_receipt(s);
  }
  state = engine_->ui_state();
  // Looked at: link-folder, link-dead, item-1 .. item-28; the dead link and item-2 are gone.
  ASSERT_EQ(state.received.size(), 28u);
  EXPECT_EQ(state.received[0].root_name, "link-folder");
  EXPECT_EQ(state.received[1].root_name, "item-1");
  EXPECT_EQ(state.received[2].root_name, "item-3");
  // The two new receipts pushed item-29 and item-30 beyond the thirtieth place, although their
  // files still exist.
  EXPECT_EQ(state.received.back().root_name, "item-28");
}

// An own device is named "You" and displayed by its device name, or as "your device" when that is
// empty. A contact is displayed by name, blocked ones included. An unknown id is cut to its first
// 8 characters plus an ellipsis, and a shorter one such as "abc" is kept whole.
TEST_F(UiStateTest, PeersAreNamedByTheirOwnerAndDevice) {
  sign_in();
  engine_->write_cache([&](Cache& c) {
    // A contact who calls themselves "You", and an own device without a name.
    c.peers[id_of(0x66)] = PeerEntry{"u-you", "You", "Their phone", false, true};
    // Both entries go straight into the peer map and belong to no contact or account device. They
    // have to be added after sign_in, which replaces the whole map.
    c.peers[id_of(0x67)] = PeerEntry{"u-ann", "Ann", "", true, true};
  });
  struct Case {
    std::string peer;
    std::string name, device, display;
  };
  const std::vector<Case> cases = {
      {id_of(0x22), "You", "Ann's desktop", "Ann's desktop"},
      {id_of(0x67), "You", "", "your device"},
      {id_of(0x34), "Bob", "Bob's mac", "Bob"},
      {id_of(0x66), "You", "Their phone", "Their phone"},
      {id_of(0x55), "Eve", "Eve's pc", "Eve"},
      {id_of(0x77), id_of(0x77).substr(0, 8) + "…", "", id_of(0x77).substr(0, 8) + "…"},
      {"abc", "abc…", "", "abc…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_->peer_names(c.peer), std::make_pair(c.name, c.device)) << c.peer;
    // The pair alone cannot tell a contact called "You" from an own device, since both have the
    // name "You". The display text falls back to the device name there, so the contact is not
    // shown as the user.
    EXPECT_EQ(engine_->peer_display(c.peer), c.display) << c.peer;
  }
}

TEST_F(UiStateTest, ReceiptsNameOwnDevicesByTheirName) {
  sign_in();
  engine_->write_cache([&](Cache& c) {
    c.peers[id_of(0x66)] = PeerEntry{"u-you", "You", "Their phone", false, true};
  });
  wisko_core::TransferSnapshot s;
  s.direction = wisko_core::Direction::Receive;
  s.dest_dir = (root_ / "In").string();
  fs::create_directories(root_ / "In");
  struct Case {
    std::string peer, from;
  };
  const std::vector<Case> cases = {{id_of(0x22), "Ann's desktop"},
                                   {id_of(0x34), "Bob"},
                                   {id_of(0x66), "Their phone"},
                                   {id_of(0x77), id_of(0x77).substr(0, 8) + "…"}};
  for (const auto& c : cases) {
    s.peer = c.peer;
    engine_->record_receipt(s);
    // New receipts go to the front, so this is the one just recorded and the list need not be
    // cleared between cases.
    EXPECT_EQ(engine_->receipts().front().from, c.from) << c.peer;
  }
}

TEST_F(UiStateTest, StateAndTransfersAreEmittedAsTheirJson) {
  sign_in();
  shell_->clear();  // what the start's keychain read emitted
  engine_->emit_state();
  engine_->emit_transfers();
  auto states = shell_->emitted("wisko://state");
  ASSERT_EQ(states.size(), 1u);
  // Every state read is numbered above the one before; the rest is the same.
  Json later = engine_->ui_state().to_json();
  // Emitting reads the state once and so uses up a revision, which makes this later read's number
  // higher. The number is then copied over so that the rest can be compared as a whole.
  EXPECT_GT(later["revision"].get<std::uint64_t>(), states[0]["revision"].get<std::uint64_t>());
  later["revision"] = states[0]["revision"];
  EXPECT_EQ(states[0], later);
  auto transfers = shell_->emitted("wisko://transfers");
  ASSERT_EQ(transfers.size(), 1u);
  // With no node the payload is an empty array, not null, so a listener can treat it as a list in
  // either case.
  EXPECT_EQ(transfers[0], Json::array()) << "no node yet: no transfers";

  shell_->fail_emit(true);
  engine_->emit_state();  // ignored
  // The fake shell records the attempt even when it fails, so a count of 2 shows that the emit was
  // tried and that its failure did not reach the caller.
  EXPECT_EQ(shell_->emitted("wisko://state").size(), 2u);
}

}  // namespace
}  // namespace testing
}  // namespace wisko_desktop::engine

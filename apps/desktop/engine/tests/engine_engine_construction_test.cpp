// Building the engine on temporary data folders: what it reads, what it writes and what it
// leaves alone.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "engine_fixture.hpp"
#include "wisko_core/events.hpp"

namespace wisko_desktop::engine::testing {
namespace {

constexpr std::string_view kSavedAfterAutostart = R"({
  "api_base": "https://dir.test",
  "user": null,
  "device_id": null,
  "device_name": null,
  "download_dir": null,
  "contact_folders": {},
  "auto_accept": [],
  "autostart": true,
  "relays": [],
  "allow_public_relays": true,
  "notifications": true,
  "notif_incoming": true,
  "notif_results": true,
  "notif_requests": true,
  "notif_prompted": false,
  "hide_notice_shown": false
})";

using EngineConstruction = EngineFixture;

TEST_F(EngineConstruction, FreshFolderGetsAnIdentityAndNothingElse) {
  LogCapture log;
  auto e = engine();
  ASSERT_TRUE(e);
  EXPECT_EQ(log.text(), "");
  // Settings, cache and receipts get no file at the first start; only the key has to exist from
  // then on.
  EXPECT_EQ(names_in(data_dir_), std::set<std::string>{"identity.key"});
  EXPECT_EQ(mode_of(data_dir_), 0700u);
  EXPECT_EQ(mode_of(file("identity.key")), 0600u);
  // The crash recorder is given its path at the start, but the listing above shows that the file
  // itself is not created yet.
  EXPECT_EQ(recorder_files_, std::vector<fs::path>{file("last-panic.txt")});
  EXPECT_EQ(e->endpoint_id().size(), 64u);
  EXPECT_EQ(e->settings(), Settings::defaults(std::string("https://dir.test")));
  EXPECT_TRUE(e->receipts().empty());
  e->read_cache([](const Cache& c) {
    EXPECT_FALSE(c.me);
    EXPECT_TRUE(c.contacts.empty());
    EXPECT_TRUE(c.peers.empty());
  });
  EXPECT_TRUE(shell_->emitted().empty());
  EXPECT_TRUE(shell_->notifications().empty());

  // The first change writes the whole file, private, with nothing left beside it.
  e->write_settings([](Settings& s) { s.autostart = true; });
  // Without the wait that follows, the test could read settings.json before the save thread has
  // written it.
  e->save_settings();
  e->wait_for_saves();
  EXPECT_EQ(read_text(file("settings.json")), kSavedAfterAutostart);
  EXPECT_EQ(mode_of(file("settings.json")), 0600u);
  EXPECT_EQ(names_in(data_dir_), (std::set<std::string>{"identity.key", "settings.json"}));

  // The same identity comes back at the next start.
  std::string id = e->endpoint_id();
  // The first engine is still in scope, so this start must also work while another engine has the
  // same folder open.
  auto again = engine();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->endpoint_id(), id);
  EXPECT_TRUE(again->settings().autostart);
}

TEST_F(EngineConstruction, TokenInSettingsFileMovesToTheSecretStore) {
  LogCapture log;
  write_text(file("settings.json"),
             R"({"api_base":"https://dir.test","token":"tok-from-file","device_id":"d1",)"
             R"("future_key":{"kept":"nowhere"},"notifications":false})");
  auto e = engine();
  ASSERT_TRUE(e);
  // No save was asked for: creating the engine is enough to move the token and rewrite the file.
  ASSERT_TRUE(secrets_->token());
  EXPECT_EQ(secrets_->token()->reveal(), "tok-from-file");
  Settings s = e->settings();
  ASSERT_TRUE(s.token);
  EXPECT_EQ(s.token->reveal(), "tok-from-file");
  EXPECT_EQ(s.device_id, "d1");
  EXPECT_FALSE(s.notifications);
  // The client must hold the token as well, or its requests would go out signed out although the
  // settings have one.
  ASSERT_TRUE(e->client()->token());
  EXPECT_EQ(e->client()->token()->reveal(), "tok-from-file");

  std::string text = read_text(file("settings.json"));
  EXPECT_EQ(text.find("tok-from-file"), std::string::npos);
  EXPECT_EQ(text.find("token"), std::string::npos);
  // The file is rebuilt from the known settings, so a key the engine does not know is lost in the
  // move.
  EXPECT_EQ(text.find("future_key"), std::string::npos);
  EXPECT_NE(text.find(R"("notifications": false)"), std::string::npos);
  EXPECT_EQ(mode_of(file("settings.json")), 0600u);
  EXPECT_EQ(log.text().find("tok-from-file"), std::string::npos);
}

TEST_F(EngineConstruction, TokenStaysInTheFileWhenTheStoreRefusesIt) {
  const std::string original = R"({"token":"tok-1","autostart":true})";
  write_text(file("settings.json"), original);
  secrets_->fail_store("the keychain is locked");
  auto e = engine();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->settings().token);
  EXPECT_EQ(e->settings().token->reveal(), "tok-1");
  // The file is the only lasting copy once the store has refused, so it must stay byte for byte.
  // Rewriting it without the token would sign the user out at the next start.
  EXPECT_EQ(read_text(file("settings.json")), original);
}

TEST_F(EngineConstruction, StoredTokenIsReadWithAValidFileAndWithAnInvalidOne) {
  secrets_->set_token(SecretToken("tok-stored"));
  // The second text is cut off after the colon and does not parse. The token must load all the
  // same, since the store is read whether or not the file is usable.
  for (std::string text : {"{\"autostart\":true}", "{\"autostart\":"}) {
    SCOPED_TRACE(text);
    write_text(file("settings.json"), text);
    auto e = engine();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->settings().token);
    EXPECT_EQ(e->settings().token->reveal(), "tok-stored");
  }
}

TEST_F(EngineConstruction, UnreadableSecretStoreNeverDeletesTheToken) {
  secrets_->set_token(SecretToken("tok-stored"));
  secrets_->fail_load("the keychain is locked");
  auto e = engine();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->settings().token);
  EXPECT_FALSE(e->client()->token());
  // The settings hold no token because loading failed, not because the user signed out. A save
  // that simply copied this empty state to the store would delete a good token.
  e->save_settings();
  e->wait_for_saves();
  EXPECT_EQ(secrets_->removes(), 0);
  ASSERT_TRUE(secrets_->token());
  EXPECT_EQ(secrets_->token()->reveal(), "tok-stored");

  // Once a token is set or cleared on purpose, saves follow it again.
  e->write_settings([](Settings& s) { s.set_token(std::nullopt); });
  e->save_settings();
  e->wait_for_saves();
  // The token was already empty before set_token, yet the earlier save removed nothing and this
  // one does. What counts is therefore the call to set_token, not a change of value.
  EXPECT_EQ(secrets_->removes(), 1);
  EXPECT_FALSE(secrets_->token());
}

// The copy of a settings file that does not parse is a plain file: a sign-in token it still
// holds is blanked there, however broken the rest is; everything else stays for the user.
TEST_F(EngineConstruction, TheCopyOfABrokenSettingsFileKeepsNoToken) {
  struct Case {
    const char* name;
    std::string text;
    std::string kept;  // a part of the file that the copy still holds
  };
  // Blanking cannot rely on a parser or on a plain search for the key: one case spells a letter of
  // it as an escape, others lack a closing quote or have no quotes at all. wrong_type is valid
  // JSON, but one field of the wrong type makes the whole file count as broken.
  const std::vector<Case> cases = {
      {"wrong_type", R"({"token":"tok-secret-1","autostart":"yes"})", R"("autostart":"yes")"},
      {"cut_short", R"({"autostart":true,"token" : "tok-secret-1",)", R"("autostart":true)"},
      {"unterminated", R"({"download_dir":"/in","token":"tok-secret-1)", R"("download_dir":"/in")"},
      {"escaped_key", R"({"tok\u0065n":"tok-secret-1","notifications":})", R"("notifications":})"},
      {"escaped_quotes", R"({"token":"tok-\"secret-1\"","relays":[})", R"("relays":[})"},
      {"unquoted", "{\"token\": tok-secret-1\n, \"autostart\": 2}", R"("autostart": 2)"},
      {"nested_twice", R"([{"token":"tok-secret-1"},{"token":"tok-secret-1b"}])", "[{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to produce its own copy; one left by the previous case could otherwise be read
    // in its place.
    fs::remove(file("settings.json.bad"));
    write_text(file("settings.json"), c.text);
    auto e = engine();
    ASSERT_TRUE(e);
    // The token is not rescued from a broken file, so the engine starts signed out.
    EXPECT_FALSE(e->settings().token);
    std::string copy = read_text(file("settings.json.bad"));
    // Searching for the shared part also catches the second token of nested_twice, secret-1b, and
    // the text between the escaped quotes.
    EXPECT_EQ(copy.find("secret-1"), std::string::npos) << copy;
    EXPECT_NE(copy.find(c.kept), std::string::npos) << copy;
  }
}

TEST_F(EngineConstruction, MalformedFilesGiveDefaultsAndAreKeptAside) {
  LogCapture log;
  // The settings text stops after a comma, while the other two are valid JSON that lacks required
  // fields. Both kinds of damage take the same path.
  const std::string bad_settings = R"({"download_dir":"/home/ann/In","autostart":true,)";
  const std::string bad_cache = R"([null,[{"user":{"id":"u2"}}]])";
  const std::string bad_receipts = R"([{"path":"/a"}])";
  write_text(file("settings.json"), bad_settings);
  write_text(file("cache.json"), bad_cache);
  write_text(file("receipts.json"), bad_receipts);

  auto e = engine();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->settings(), Settings::defaults(std::string("https://dir.test")));
  EXPECT_TRUE(e->receipts().empty());
  e->read_cache([](const Cache& c) {
    EXPECT_FALSE(c.me);
    EXPECT_TRUE(c.contacts.empty());
  });
  // The files stay as they were, and a copy of each is kept for the next write to spare.
  EXPECT_EQ(read_text(file("settings.json")), bad_settings);
  EXPECT_EQ(read_text(file("cache.json")), bad_cache);
  EXPECT_EQ(read_text(file("receipts.json")), bad_receipts);
  // This text holds no token, so nothing is blanked and the copy equals the original.
  EXPECT_EQ(read_text(file("settings.json.bad")), bad_settings);
  EXPECT_EQ(read_text(file("cache.json.bad")), bad_cache);
  EXPECT_EQ(read_text(file("receipts.json.bad")), bad_receipts);
  EXPECT_NE(log.text().find(file("settings.json.bad").string()), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(file("cache.json.bad").string()), std::string::npos);
  EXPECT_NE(log.text().find(file("receipts.json.bad").string()), std::string::npos);

  // This save replaces the broken settings.json with good text, and the copy made at the start
  // must outlive it.
  e->save_settings();
  e->wait_for_saves();
  e->save_contact_cache();
  EXPECT_EQ(read_text(file("settings.json.bad")), bad_settings);
  // With neither a profile nor contacts the cache is still written as its two-element array.
  EXPECT_EQ(read_text(file("cache.json")), "[null,[]]");
  EXPECT_EQ(read_text(file("cache.json.bad")), bad_cache);
}

TEST_F(EngineConstruction, HostileFilesGiveDefaults) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The size case is 20 << 20, or 20,971,520, spaces inside a pair of brackets, so it is
  // well-formed and only its length is unusual. The binary case passes its length of 4 because the
  // text contains a zero byte, at which a plain C string would end after two bytes.
  const std::vector<Case> cases = {
      {"deep", std::string(200000, '[')},
      {"huge", "[" + std::string(20 << 20, ' ') + "]"},
      {"duplicate", R"({"autostart":true,"autostart":false})"},
      {"binary", std::string("\xff\xfe\x00\x01", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"settings.json", "cache.json", "receipts.json"}) {
      // The same text goes into all three files, so each reader meets each case within one start.
      write_text(file(name), c.text);
    }
    auto e = engine();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->settings(), Settings::defaults(std::string("https://dir.test")));
    EXPECT_TRUE(e->receipts().empty());
    e->read_cache([](const Cache& cache) { EXPECT_FALSE(cache.me); });
  }
}

TEST_F(EngineConstruction, MalformedIdentityStopsTheStartAndStaysAsItIs) {
  const std::string bad_key = "not a key at all\n";
  write_text(file("identity.key"), bad_key);
  // create hands back the result itself, so the error can be examined. Unlike the other files, a
  // bad key gets no default: a fresh identity would give this device a different endpoint id.
  auto made = create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "identity.key is malformed");
  EXPECT_EQ(read_text(file("identity.key")), bad_key);
  // No copy is set aside either, because the original is left where it is.
  EXPECT_EQ(names_in(data_dir_), std::set<std::string>{"identity.key"});
}

TEST_F(EngineConstruction, NoDataFolderStopsTheStart) {
  shell_->fail_app_data_dir("no home folder");
  auto made = create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "app data dir");
  // message gives only the outermost text, while chain joins it to its cause with a colon.
  EXPECT_EQ(made.error().chain(), "app data dir: no home folder");

  // A data folder that cannot be made: a file stands where it should be.
  auto blocked = std::make_shared<RecordingShell>(root_ / "plain-file" / "app");
  write_text(root_ / "plain-file", "x");
  // Only the shell is swapped. Its data folder lies below a regular file, so the folder cannot be
  // created even with full permissions.
  auto p = parts();
  p.shell = blocked;
  auto made2 = Engine::create(std::move(p));
  ASSERT_FALSE(made2);
  // A single text means that this error arrives without an outer context, unlike the one above.
  EXPECT_EQ(made2.error().texts().size(), 1u) << made2.error().chain();
}

TEST_F(EngineConstruction, ApiBaseFromTheEnvironmentOnlyWhenTheFileHasNone) {
  // The argument plays the part of the environment's value, and there is no settings file yet to
  // overrule it.
  auto e = engine(std::string("http://127.0.0.1:9/"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->settings().api_base, "http://127.0.0.1:9/");
  // The settings keep the address as it was given, while the client drops trailing slashes; the
  // double slash further down goes as well.
  EXPECT_EQ(e->client()->base_url(), "http://127.0.0.1:9");

  write_text(file("settings.json"), R"({"api_base":"https://from-file.test//"})");
  auto f = engine(std::string("https://env.test"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->settings().api_base, "https://from-file.test//");
  EXPECT_EQ(f->client()->base_url(), "https://from-file.test");

  // With no value from the environment the file still decides.
  auto g = engine(std::nullopt);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->settings().api_base, "https://from-file.test//");
}

TEST_F(EngineConstruction, CachedDevicesStartOffline) {
  const std::string own(64, 'a');
  const std::string theirs(64, 'b');
  auto device = [](const std::string& id, const char* name) {
    return R"({"id":")" + id + R"(","name":")" + name +
           R"(","platform":"linux","online":true,"addr":null,"last_seen":5})";
  };
  // The device is stored as online and the relay as blocked, so the false values expected below
  // show that both are reset on loading. last_seen is kept.
  write_text(file("cache.json"),
             R"([{"user":{"id":"me","email":"m@x","name":"Me","is_admin":false},"device_id":"d1",)"
             R"("devices":[)" +
                 device(own, "Laptop") +
                 R"(],"limits":{"relay_bytes_month":0,"max_devices":5,"invites":3,)"
                 R"("max_concurrent_transfers":0,"max_transfer_bytes":0},"usage":{"month":"m",)"
                 R"("relay_bytes_used":0,"transfers":0,"bytes_total":0},"relays":[],)"
                 R"("relay_blocked":true},[{"user":{"id":"u2","email":"b@x","name":"Bob",)"
                 R"("is_admin":false},"status":"accepted","note":null,"devices":[)" +
                 device(theirs, "Phone") + "]}]]");
  auto e = engine();
  ASSERT_TRUE(e);
  e->read_cache([&](const Cache& c) {
    ASSERT_TRUE(c.me);
    ASSERT_EQ(c.me->devices.size(), 1u);
    EXPECT_FALSE(c.me->devices[0].online);
    EXPECT_EQ(c.me->devices[0].last_seen, 5u);
    ASSERT_EQ(c.contacts.size(), 1u);
    EXPECT_FALSE(c.contacts[0].devices[0].online);
    EXPECT_FALSE(c.relay_blocked);
    EXPECT_FALSE(c.directory_online);
    EXPECT_EQ(c.peers.at(own), (PeerEntry{"me", "Me", "Laptop", true, true}));
    // An accepted contact's device is not an own one, but its second flag is true, unlike that of
    // a pending or blocked contact.
    EXPECT_EQ(c.peers.at(theirs), (PeerEntry{"u2", "Bob", "Phone", false, true}));
  });

  // Written back, the cache says the devices are offline.
  e->save_contact_cache();
  // The file is read with no wait in between, so save_contact_cache must have finished writing
  // when it returns.
  std::string text = read_text(file("cache.json"));
  EXPECT_EQ(text.find(R"("online":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("online":false)"), std::string::npos);
}

// Makes a completed incoming transfer in which only the sender and the places it was saved to
// vary. No time is set here, so the one expected in a receipt comes from elsewhere.
wisko_core::TransferSnapshot received(std::string peer, std::vector<std::string> dest_paths,
                                      std::optional<std::string> dest_dir) {
  wisko_core::TransferSnapshot s;
  s.id = std::string(32, '1');
  s.direction = wisko_core::Direction::Receive;
  s.peer = std::move(peer);
  s.root_name = "photos";
  s.total_bytes = 4096;
  s.total_files = 3;
  s.status = wisko_core::TransferStatus::completed();
  s.dest_dir = std::move(dest_dir);
  s.dest_paths = std::move(dest_paths);
  return s;
}

TEST_F(EngineConstruction, ReceiptsAtAndOverTheirLimit) {
  // 100 entries written by hand: all load; the next recording keeps the newest 59 and itself.
  std::vector<ReceivedItem> hundred;
  for (int i = 0; i < 100; ++i) {
    // The times fall from 1000 to 901, so /in/0 is the newest and the list is already newest
    // first.
    hundred.push_back({"/in/" + std::to_string(i), {}, "r", "Bob", 1000u - i, 1, 1});
  }
  write_text(file("receipts.json"), receipts_to_text(hundred));
  auto e = engine();
  ASSERT_TRUE(e);
  // Loading does not trim: the limit of 60 is applied only when a receipt is recorded.
  EXPECT_EQ(e->receipts().size(), 100u);

  fs::path in = root_ / "in";
  fs::create_directories(in / "photos");
  const std::string stranger(64, 'e');
  e->record_receipt(
      received(stranger, {(in / "photos").string(), (in / "gone").string()}, in.string()));
  auto items = e->receipts();
  // The new receipt takes index 0 and 59 old ones follow, /in/0 to /in/58, so index 59 holds
  // /in/58.
  ASSERT_EQ(items.size(), 60u);
  EXPECT_EQ(items[0].path, (in / "photos").string());
  // The path named gone was never created, so it is left out of the receipt.
  EXPECT_EQ(items[0].paths, std::vector<std::string>{(in / "photos").string()});
  // A sender missing from the peers map is shown by the first eight characters of its id and an
  // ellipsis.
  EXPECT_EQ(items[0].from, "eeeeeeee…");
  EXPECT_EQ(items[0].at, 1'750'000'000u);
  EXPECT_EQ(items[0].bytes, 4096u);
  EXPECT_EQ(items[0].files, 3u);
  EXPECT_EQ(items[1].path, "/in/0");
  EXPECT_EQ(items[59].path, "/in/58");
  auto on_disk = parse_receipts(read_text(file("receipts.json")));
  ASSERT_TRUE(on_disk);
  // The file already matches the list in memory, so record_receipt writes before it returns.
  EXPECT_EQ(*on_disk, items);

  // At the limit already: still 60, the oldest goes.
  e->record_receipt(received(stranger, {}, (in / "elsewhere").string()));
  items = e->receipts();
  ASSERT_EQ(items.size(), 60u);
  // With no paths given, the destination folder itself becomes the receipt's path, although this
  // one was never created.
  EXPECT_EQ(items[0].path, (in / "elsewhere").string());
  // Two new receipts now stand in front, so /in/0 has moved to index 2 and index 59 holds /in/57.
  EXPECT_EQ(items[59].path, "/in/57");
  EXPECT_EQ(parse_receipts(read_text(file("receipts.json")))->size(), 60u);

  // Nothing on disk and no folder: no receipt, no write.
  e->record_receipt(received(stranger, {(in / "gone").string()}, std::nullopt));
  EXPECT_EQ(e->receipts().size(), 60u);
  EXPECT_EQ(e->receipts()[0].path, (in / "elsewhere").string());
}

TEST_F(EngineConstruction, ReceiptFromAnOwnDeviceNamesTheDevice) {
  const std::string own(64, 'a');
  auto e = engine();
  ASSERT_TRUE(e);
  e->write_cache([&](Cache& c) {
    // The map key must equal the sender id in the snapshot, since that is how the name is found.
    // For an own device the receipt shows the device's name, not the user's.
    c.peers[own] = PeerEntry{"me", "Me", "Work laptop", true, true};
  });
  fs::create_directories(root_ / "in");
  e->record_receipt(received(own, {}, (root_ / "in").string()));
  ASSERT_EQ(e->receipts().size(), 1u);
  EXPECT_EQ(e->receipts()[0].from, "Work laptop");
}

TEST_F(EngineConstruction, DeviceNameAndDownloadFolderAreNeverEmptyOrRelative) {
  auto e = engine();
  ASSERT_TRUE(e);
  // The name changes after the engine was created and is still picked up, so it is not fixed at
  // the start.
  host_->name = "Ann's desk";
  EXPECT_EQ(e->device_name(), "Ann's desk");
  // An empty name counts as not set and falls back to the host's name.
  e->write_settings([](Settings& s) { s.device_name = ""; });
  EXPECT_EQ(e->device_name(), "Ann's desk");
  e->write_settings([](Settings& s) { s.device_name = "Mine"; });
  EXPECT_EQ(e->device_name(), "Mine");

  struct Case {
    std::optional<std::string> setting;
    fs::path want;
  };
  // Only an absolute path without a zero byte is used as it stands. The last case gives its
  // length, 8, so that the zero byte and the b after it are kept; without the length it would
  // shrink to /srv/a, a usable path, and test nothing.
  const std::vector<Case> cases = {
      {std::nullopt, root_ / "Downloads" / "Wisko"},
      {"/srv/in", "/srv/in"},
      {"relative/in", root_ / "Downloads" / "Wisko"},
      {"", root_ / "Downloads" / "Wisko"},
      {std::string("/srv/a\0b", 8), root_ / "Downloads" / "Wisko"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.string());
    e->write_settings([&](Settings& s) { s.download_dir = c.setting; });
    auto dir = e->download_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, c.want);
  }
}

TEST_F(EngineConstruction, FailedSaveIsLoggedAndTheChangeStays) {
  LogCapture log;
  auto e = engine();
  ASSERT_TRUE(e);
  // The failure is switched on after the start, so it affects only the save below.
  secrets_->fail_store("the keychain is locked");
  e->write_settings([](Settings& s) {
    s.set_token(SecretToken("tok-new"));
    s.autostart = true;
  });
  e->save_settings();  // the file is written, the token step fails
  e->wait_for_saves();
  // A failed save does not roll back the settings in memory.
  EXPECT_TRUE(e->settings().autostart);
  EXPECT_NE(read_text(file("settings.json")).find(R"("autostart": true)"), std::string::npos);
  EXPECT_EQ(read_text(file("settings.json")).find("tok-new"), std::string::npos);
  // The failure happens on the save thread, after the caller has moved on, so the log is where it
  // shows, with each outer step before its cause.
  EXPECT_NE(log.text().find("saving settings: writing settings: the keychain is locked"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("tok-new"), std::string::npos);
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

namespace wisko_desktop::engine::testing {
namespace {

// Records whether the thread of each keychain write has an alternate signal stack.
class StackCheckingStore final : public platform::SecretStore {
 public:
  // Reports success with no token, so the engine starts normally and signed out.
  wisko_base::Result<std::optional<SecretToken>> load(platform::Unlock) override {
    return std::optional<SecretToken>();
  }
  wisko_base::Status store(const SecretToken&, platform::Unlock) override {
    stack_t now{};
    // A null first argument makes sigaltstack report the current stack without changing it. The
    // answer concerns the calling thread only, so the question has to be asked here, inside the
    // write. SS_DISABLE means that the thread has no alternate stack.
    on_a_signal_stack = ::sigaltstack(nullptr, &now) == 0 && (now.ss_flags & SS_DISABLE) == 0;
    ++writes;
    return {};
  }
  wisko_base::Status remove() override { return {}; }
  // Both fields are atomic because the save thread writes them and the test thread reads them.
  std::atomic<bool> on_a_signal_stack{false};
  std::atomic<int> writes{0};
};

// The save thread, where a keychain call may run deep into libsecret, has a stack of its own for
// the crash recorder: a stack overflow there is recorded too.
TEST_F(EngineConstruction, TheSaveThreadHasAnAlternateSignalStack) {
  auto store = std::make_shared<StackCheckingStore>();
  auto p = parts();
  p.secrets = store;
  auto made = Engine::create(std::move(p));
  ASSERT_TRUE(made) << made.error().chain();
  // The reference is valid only while made, which holds the engine, is in scope.
  auto& e = *made->engine;
  // A token has to be set first, since that is what makes the save call store.
  e.write_settings([](Settings& s) { s.set_token(SecretToken("tok-stack")); });
  e.save_settings();
  e.wait_for_saves();
  // The count shows that store really ran; the flag starts as false, so on its own it could not
  // tell a missing stack from a write that did not happen.
  EXPECT_EQ(store->writes.load(), 1);
  EXPECT_TRUE(store->on_a_signal_stack.load());
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

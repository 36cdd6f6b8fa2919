// The engine's stored records read and written on their own: settings.json, receipts.json,
// cache.json, and the paths the user interface hands over.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "wisko_desktop/contact_cache.hpp"
#include "wisko_desktop/paths.hpp"
#include "wisko_desktop/receipts.hpp"
#include "wisko_desktop/settings.hpp"

namespace wisko_desktop {
namespace {

// Checks that the stored records survive being written and read, and that malformed files are
// refused whole. Settings are parsed on top of a set of defaults, and a token found in the file
// comes back beside the settings instead of inside them. Receipts form a list with the newest
// first, cut to its limit on recording. The account cache is parsed first and then turned into
// live state, where presence is reset and the peer map is built from the device lists. The last
// test turns the interface's path text into file paths.
const Settings kDefaults = Settings::defaults(std::string("https://dir.test"));

// The exact text the writer must produce, including key order, two-space indent and no final
// newline. Other tests insert a key after its opening brace or cut it short, so it has to stay
// valid JSON that starts with the brace.
constexpr std::string_view kDefaultFile = R"({
  "api_base": "https://dir.test",
  "user": null,
  "device_id": null,
  "device_name": null,
  "download_dir": null,
  "contact_folders": {},
  "auto_accept": [],
  "autostart": false,
  "relays": [],
  "allow_public_relays": true,
  "notifications": true,
  "notif_incoming": true,
  "notif_results": true,
  "notif_requests": true,
  "notif_prompted": false,
  "hide_notice_shown": false
})";

TEST(SettingsFile, DefaultsAreWrittenInTheirOrderWithoutToken) {
  Settings s = kDefaults;
  // The token is set in memory, yet the text must equal the default file, which has no token key.
  s.token = SecretToken("tok-secret");
  EXPECT_EQ(s.to_file_text(), kDefaultFile);
}

TEST(SettingsFile, EveryFieldRoundTrips) {
  Settings s = kDefaults;
  s.user = UserInfo{"u1", "ann@example.com", "Ann", true};
  s.device_id = "d1";
  s.device_name = "Ann's laptop";
  s.download_dir = "/home/ann/In";
  s.contact_folders = {{"u2", "/home/ann/Bob"}};
  s.auto_accept = {"u2", "u3"};
  s.autostart = true;
  s.relays = {"https://relay.test/"};
  s.allow_public_relays = false;
  s.notifications = false;
  s.notif_incoming = false;
  s.notif_results = false;
  s.notif_requests = false;
  s.notif_prompted = true;
  s.hide_notice_shown = true;
  // The fallback has a different API base, so the comparison fails if that value is taken from the
  // defaults and not from the file.
  auto back = parse_settings(s.to_file_text(), Settings::defaults(std::string("other")));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->settings, s);
  EXPECT_FALSE(back->token);
}

TEST(SettingsFile, DefaultApiBaseComesFromTheEnvironmentEvenWhenEmpty) {
  // An empty string counts as a given value and is kept; only an absent one selects the built-in
  // address.
  EXPECT_EQ(Settings::defaults(std::string("")).api_base, "");
  EXPECT_EQ(Settings::defaults(std::nullopt).api_base, kBuiltInApiBase);

  ::setenv("WISKO_API_BASE", "", 1);
  EXPECT_EQ(api_base_from_environment(), "");
  ::setenv("WISKO_API_BASE", "http://127.0.0.1:8080", 1);
  EXPECT_EQ(api_base_from_environment(), "http://127.0.0.1:8080");
  ::setenv("WISKO_API_BASE", "https://\xff.test", 1);
  // The byte 0xff cannot occur in UTF-8, and such a value is treated like an unset variable.
  EXPECT_EQ(api_base_from_environment(), std::nullopt);
  ::unsetenv("WISKO_API_BASE");
  EXPECT_EQ(api_base_from_environment(), std::nullopt);
}

// One accepted file with its own check. The check is a plain function pointer, so the lambdas in
// the table cannot capture anything and use only their argument and globals.
struct ValidCase {
  const char* name;
  std::string text;
  void (*check)(const SettingsFile&);
};

TEST(SettingsFile, ValidFiles) {
  // Keys missing from the file take the value of the defaults passed to the parser, and unknown
  // keys are ignored whatever they contain.
  const std::vector<ValidCase> cases = {
      {"only_notifications_off", R"({"notifications": false})",
       [](const SettingsFile& f) {
         Settings want = kDefaults;
         want.notifications = false;
         EXPECT_EQ(f.settings, want);
       }},
      {"unknown_key_beside_known_ones",
       std::string(kDefaultFile).replace(1, 0, "\n  \"future_option\": [1, {\"a\": 2}],"),
       [](const SettingsFile& f) { EXPECT_EQ(f.settings, kDefaults); }},
      {"keys_in_another_order", R"({"autostart": true, "api_base": "https://x.test"})",
       [](const SettingsFile& f) {
         EXPECT_TRUE(f.settings.autostart);
         EXPECT_EQ(f.settings.api_base, "https://x.test");
       }},
      {"token_in_file", R"({"token": "tok-1", "device_id": "d1"})",
       [](const SettingsFile& f) {
         ASSERT_TRUE(f.token);
         EXPECT_EQ(f.token->reveal(), "tok-1");
         // The settings themselves must stay without a token; the caller gets it only through the
         // separate field.
         EXPECT_FALSE(f.settings.token);
         EXPECT_EQ(f.settings.device_id, "d1");
       }},
      {"null_token_and_null_optionals",
       R"({"token": null, "user": null, "device_name": null, "download_dir": null})",
       [](const SettingsFile& f) {
         EXPECT_FALSE(f.token);
         // Null for an optional field gives the same result as leaving the key out.
         EXPECT_EQ(f.settings, kDefaults);
       }},
      {"user_without_is_admin", R"({"user": {"id": "u1", "email": "a@b", "name": "A"}})",
       [](const SettingsFile& f) {
         ASSERT_TRUE(f.settings.user);
         EXPECT_FALSE(f.settings.user->is_admin);
       }},
      {"whitespace_after_the_object", "{}\n\t ",
       [](const SettingsFile& f) { EXPECT_EQ(f.settings, kDefaults); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parse_settings(c.text, kDefaults);
    ASSERT_TRUE(f) << f.error().chain();
    c.check(*f);
  }
}

TEST(SettingsFile, InvalidFilesFailWhole) {
  struct Case {
    const char* name;
    std::string text;
  };
  // One bad field refuses the whole file, so no half-read settings reach the caller. Null is
  // allowed for the optional fields but not for flags or the API base. The nested case sits under
  // an unknown key, which would otherwise be ignored, and the huge case is well-formed JSON with a
  // relay text of 2,097,152 characters.
  const std::vector<Case> cases = {
      {"api_base_twice", R"({"api_base": "https://a.test", "api_base": "https://b.test"})"},
      {"null_flag", R"({"notifications": null})"},
      {"null_api_base", R"({"api_base": null})"},
      {"number_for_text", R"({"device_name": 5})"},
      {"text_for_flag", R"({"autostart": "yes"})"},
      {"relay_not_a_text", R"({"relays": ["https://r.test", 1]})"},
      {"folder_not_a_text", R"({"contact_folders": {"u1": ["x"]}})"},
      {"auto_accept_object", R"({"auto_accept": {"u1": true}})"},
      {"user_without_id", R"({"user": {"email": "a@b", "name": "A"}})"},
      {"token_number", R"({"token": 7})"},
      {"text_after_object", R"({} {})"},
      {"truncated", std::string(kDefaultFile).substr(0, 200)},
      {"not_json", "\x01\x02 not json"},
      {"not_an_object", R"(["api_base"])"},
      {"empty", ""},
      {"deeply_nested", R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"huge", R"({"relays": [")" + std::string(2 << 20, 'r') + R"("]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_settings(c.text, kDefaults));
  }
}

TEST(SettingsFile, EmptyDeviceIdCountsAsNone) {
  Settings s = kDefaults;
  EXPECT_EQ(s.current_device_id(), std::nullopt);
  s.device_id = "";
  // An empty id must read as no device, so callers have one case to handle and not two.
  EXPECT_EQ(s.current_device_id(), std::nullopt);
  s.device_id = "d1";
  EXPECT_EQ(s.current_device_id(), "d1");
}

// Builds an item whose path list holds just its own path. Path and time vary; the other values are
// fixed because the list rules tested here do not depend on them.
ReceivedItem receipt(std::string path, std::uint64_t at) {
  return ReceivedItem{path, {path}, "root", "Bob", at, 10, 1};
}

TEST(Receipts, FileTextIsCompactInKeyOrder) {
  std::vector<ReceivedItem> items = {
      ReceivedItem{"/in/a", {"/in/a", "/in/b"}, "a", "Bob \"B\"", 7, 1024, 2}};
  // The text has no spaces or line breaks, unlike the settings file, and keys keep a fixed order.
  EXPECT_EQ(receipts_to_text(items),
            R"([{"path":"/in/a","paths":["/in/a","/in/b"],"root_name":"a","from":"Bob \"B\"",)"
            R"("at":7,"bytes":1024,"files":2}])");
  auto back = parse_receipts(receipts_to_text(items));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, items);
}

TEST(Receipts, LoadRules) {
  struct Case {
    const char* name;
    std::string text;
    int size;  // -1: refused
  };
  // Sizes are compared only for accepted texts. The list of paths may be absent, but each number
  // must fit its type: a negative byte count and a file count of 2 to the power of 32 both refuse
  // the file.
  const std::vector<Case> cases = {
      {"empty_list", "[]", 0},
      {"without_paths", R"([{"path":"/a","root_name":"a","from":"B","at":1,"bytes":2,"files":3}])",
       1},
      {"element_without_from",
       R"([{"path":"/a","paths":[],"root_name":"a","from":"B","at":1,"bytes":2,"files":3},)"
       R"({"path":"/b","paths":[],"root_name":"b","at":1,"bytes":2,"files":3}])",
       -1},
      {"files_over_32_bits",
       R"([{"path":"/a","root_name":"a","from":"B","at":1,"bytes":2,"files":4294967296}])", -1},
      {"negative_bytes",
       R"([{"path":"/a","root_name":"a","from":"B","at":1,"bytes":-2,"files":3}])", -1},
      {"duplicate_key",
       R"([{"path":"/a","path":"/b","root_name":"a","from":"B","at":1,"bytes":2,"files":3}])", -1},
      {"text_after_array", "[] x", -1},
      {"object", "{}", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_receipts(c.text);
    if (c.size < 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(static_cast<int>(r->size()), c.size);
    }
  }
}

TEST(Receipts, RecordingKeepsTheNewestSixty) {
  std::vector<ReceivedItem> items;
  for (int i = 0; i < 60; ++i) add_receipt(items, receipt("/in/" + std::to_string(i), i));
  ASSERT_EQ(items.size(), 60u);
  // The item at time 60 is the sixty-first, so the one at time 0 drops off the end.
  add_receipt(items, receipt("/in/60", 60));
  ASSERT_EQ(items.size(), 60u);
  EXPECT_EQ(items.front().path, "/in/60");
  EXPECT_EQ(items.back().path, "/in/1");  // the oldest went

  // A file of 100 written by hand loads whole; the next recording keeps 59 of them.
  std::vector<ReceivedItem> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(receipt("/h/" + std::to_string(i), 100 - i));
  auto loaded = parse_receipts(receipts_to_text(hundred));
  ASSERT_TRUE(loaded);
  // Loading does not shorten the list; all 100 entries must still be here before the next
  // recording.
  ASSERT_EQ(loaded->size(), 100u);
  add_receipt(*loaded, receipt("/new", 200));
  ASSERT_EQ(loaded->size(), 60u);
  EXPECT_EQ((*loaded)[0].path, "/new");
  EXPECT_EQ((*loaded)[1].path, "/h/0");
  // Places 1 to 59 hold /h/0 to /h/58, and the 41 older entries from /h/59 on are gone.
  EXPECT_EQ((*loaded)[59].path, "/h/58");
}

TEST(Receipts, SamePathTwiceKeepsTheNewerFirst) {
  std::vector<ReceivedItem> items;
  add_receipt(items, receipt("/in/a", 1));
  add_receipt(items, receipt("/in/b", 2));
  add_receipt(items, receipt("/in/a", 3));
  ASSERT_EQ(items.size(), 2u);
  // Recording a path again does not add a third entry; the one from time 1 is replaced by the one
  // from time 3.
  EXPECT_EQ(items[0].path, "/in/a");
  EXPECT_EQ(items[0].at, 3u);
  EXPECT_EQ(items[1].path, "/in/b");
}

// Device ids are 64 hex characters, so each repeated letter gives a well-formed id that is easy to
// tell apart.
const std::string kDevA(64, 'a');
const std::string kDevB(64, 'b');
const std::string kDevC(64, 'c');

// Builds one device in the writer's own key order, since the round-trip test compares text. Values
// are inserted without escaping and must not contain quotes or backslashes.
std::string device_json(const std::string& id, const std::string& name, bool online) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","platform":"linux","online":)" +
         (online ? "true" : "false") + R"(,"addr":null,"last_seen":null})";
}

// The devices argument is the inside of a JSON array: objects already joined by commas, or an
// empty string for no devices.
std::string contact_json(const std::string& uid, const std::string& name, const std::string& status,
                         const std::string& devices) {
  return R"({"user":{"id":")" + uid + R"(","email":")" + uid + R"(@x","name":")" + name +
         R"(","is_admin":false},"status":")" + status + R"(","note":null,"devices":[)" + devices +
         "]}";
}

// The device id is inserted as raw JSON. A text value therefore brings its own quotes, as the
// default does, and a caller can pass null instead.
std::string profile_json(const std::string& devices, const char* device_id = R"("d1")") {
  return R"({"user":{"id":"me","email":"me@x","name":"Me","is_admin":false},"device_id":)" +
         std::string(device_id) + R"(,"devices":[)" + devices +
         R"(],"limits":{"relay_bytes_month":1,"max_devices":2,"invites":3,)"
         R"("max_concurrent_transfers":4,"max_transfer_bytes":5},)"
         R"("usage":{"month":"2026-01","relay_bytes_used":1,"transfers":2,"bytes_total":3},)"
         R"("relays":["https://r.test/"],"relay_blocked":true})";
}

TEST(ContactCache, FileTextRoundTripsCompact) {
  std::string text = "[" + profile_json(device_json(kDevA, "Laptop", false)) + ",[" +
                     contact_json("u2", "Bob", "accepted", device_json(kDevB, "Phone", false)) +
                     "]]";
  auto account = parse_cache(text);
  ASSERT_TRUE(account) << account.error().chain();
  // The file is a pair of profile and contact list. Comparing with the input text, and not only
  // the parsed data, also fixes key order and spacing.
  EXPECT_EQ(cache_to_text(account->me, account->contacts), text);
  EXPECT_EQ(cache_to_text(std::nullopt, {}), "[null,[]]");
}

TEST(ContactCache, DevicesStartOfflineAndPeersFollowTheLists) {
  std::string text =
      "[" +
      profile_json(device_json(kDevA, "Laptop", true) + "," + device_json(kDevC, "Desk", true)) +
      ",[" + contact_json("u2", "Bob", "accepted", device_json(kDevB, "Phone", true)) + "," +
      contact_json("u3", "Cat", "pending_in", device_json(kDevB, "Tablet", true)) + "," +
      contact_json("u4", "Dan", "blocked", device_json(kDevC, "Old", true)) + "]]";
  auto account = parse_cache(text);
  ASSERT_TRUE(account) << account.error().chain();
  // The parsed account is moved into the cache, so only the cache may be read after this.
  Cache cache = cache_from(std::move(*account));
  // The file marks the devices online, but that was true only when it was written; each must start
  // offline.
  for (const auto& d : cache.me->devices) EXPECT_FALSE(d.online) << d.id;
  for (const auto& c : cache.contacts) {
    for (const auto& d : c.devices) EXPECT_FALSE(d.online) << d.id;
  }
  EXPECT_FALSE(cache.directory_online);
  EXPECT_FALSE(cache.relay_blocked);  // whatever the file says
  // Own devices are entered first and then the contacts in file order, a later entry replacing an
  // earlier one with the same id. Device B therefore ends up with u3 and not u2, and device C with
  // u4 and not the own account.
  PeerMap want = {
      {kDevA, {"me", "Me", "Laptop", true, true}},
      // Listed under two contacts: the later one's entry, which may not send while pending.
      {kDevB, {"u3", "Cat", "Tablet", false, false}},
      // Own and then a blocked contact's: the contact's entry, never trusted.
      {kDevC, {"u4", "Dan", "Old", false, false}},
  };
  EXPECT_EQ(cache.peers, want);
}

TEST(ContactCache, MalformedFilesAreRefused) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The outer array must have exactly two elements. The last case inserts a second "usage" key
  // after the profile's opening brace, so the repeated key is refused although the profile has a
  // complete one too.
  const std::vector<Case> cases = {
      {"null_alone", "null"},
      {"one_element", "[null]"},
      {"three_elements", "[null,[],[]]"},
      {"profile_without_limits",
       R"([{"user":{"id":"me","email":"e","name":"n"},"devices":[],"usage":{"month":"m",)"
       R"("relay_bytes_used":1,"transfers":2,"bytes_total":3}},[]])"},
      {"contact_without_status", R"([null,[{"user":{"id":"u","email":"e","name":"n"}}]])"},
      {"text_after_array", "[null,[]] x"},
      {"deeply_nested", "[null," + std::string(5000, '[') + std::string(5000, ']') + "]"},
      {"duplicate_key", "[" + profile_json("").replace(1, 0, R"("usage":{},)") + ",[]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_cache(c.text));
  }
}

TEST(ContactCache, NullDeviceIdAndMissingDefaultsRead) {
  // Extra whitespace is accepted, and the contact leaves out its admin flag, note and devices.
  auto a = parse_cache(" [ " + profile_json("", "null") + " ,\n[" +
                       R"({"user":{"id":"u","email":"e","name":"n"},"status":"accepted"}]] )");
  ASSERT_TRUE(a) << a.error().chain();
  // A null id becomes an empty string, so code reading the profile has to treat empty as no id.
  EXPECT_EQ(a->me->device_id, "");
  EXPECT_TRUE(a->contacts[0].devices.empty());
}

TEST(NormalizePath, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> path;
  };
  // Percent signs are decoded only in file URLs, so a plain path containing "%20" keeps it. The
  // host "localhost" is dropped in upper or lower case, while a URL naming another host comes back
  // unchanged as text.
  const std::vector<Case> cases = {
      {"file:///home/ann/My%20File.txt", "/home/ann/My File.txt"},
      {"file://localhost/tmp/a%2Fb", "/tmp/a/b"},
      {"file://LOCALHOST/tmp/x", "/tmp/x"},
      {"file:///tmp/100%", "/tmp/100%"},
      {"file:///tmp/a?query#frag", "/tmp/a"},
      {"file://server/share/a", "file://server/share/a"},
      {"/home/ann/plain%20name", "/home/ann/plain%20name"},
      {"relative/path", "relative/path"},
      {"", ""},
      {"file:///", "/"},
      {"file://", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = normalize_path(c.text);
    // An absent path means the text is refused. That differs from empty text, which is accepted
    // and gives an empty path.
    if (!c.path) {
      EXPECT_FALSE(p);
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(p->string(), *c.path);
    }
  }
  // The length is given because a view made from the literal alone would end at the zero byte: six
  // characters, the zero and the "b" make 8.
  EXPECT_FALSE(normalize_path(std::string_view("/tmp/a\0b", 8)));
}

}  // namespace
}  // namespace wisko_desktop

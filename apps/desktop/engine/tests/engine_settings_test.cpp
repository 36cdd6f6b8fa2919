// settings.json read and written on its own: key order, defaults, and files that fail whole.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "wisko_desktop/engine/settings.hpp"

namespace wisko_desktop::engine {
namespace {

// Checks the text form of the settings in both directions: to_file_text turns Settings into JSON,
// and parse_settings turns JSON back into settings or fails. The second argument of parse_settings
// supplies the fields the text leaves out, so several cases simply compare the result with
// kDefaults. The token travels apart from the settings: the writer leaves it out, and the parser
// hands it back beside them.
const Settings kDefaults = Settings::defaults(std::string("https://dir.test"));

// Compared byte for byte, so key order, indentation and the missing final newline all count. The
// tables below also build texts from it, by inserting a key after the brace and by cutting it at
// 200 characters.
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
  // Set so that the comparison fails if the writer ever puts the token in the file.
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
  // The defaults hold another api_base on purpose: were the key not read from the text, "other"
  // would come back and the comparison would fail.
  auto back = parse_settings(s.to_file_text(), Settings::defaults(std::string("other")));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->settings, s);
  EXPECT_FALSE(back->token);
}

TEST(SettingsFile, DefaultApiBaseComesFromTheEnvironmentEvenWhenEmpty) {
  // An empty text is a value and is kept; only nullopt falls back to the built-in base.
  EXPECT_EQ(Settings::defaults(std::string("")).api_base, "");
  EXPECT_EQ(Settings::defaults(std::nullopt).api_base, kBuiltInApiBase);

  ::setenv("WISKO_API_BASE", "", 1);
  EXPECT_EQ(api_base_from_environment(), "");
  ::setenv("WISKO_API_BASE", "http://127.0.0.1:8080", 1);
  EXPECT_EQ(api_base_from_environment(), "http://127.0.0.1:8080");
  ::setenv("WISKO_API_BASE", "https://\xff.test", 1);
  // The byte 0xff never occurs in valid UTF-8, and such a value gives the same result as an unset
  // variable.
  EXPECT_EQ(api_base_from_environment(), std::nullopt);
  ::unsetenv("WISKO_API_BASE");
  EXPECT_EQ(api_base_from_environment(), std::nullopt);
}

struct ValidCase {
  const char* name;
  std::string text;
  // A plain function pointer, so the lambdas in the table can capture nothing; kDefaults is within
  // reach because it lives at namespace scope.
  void (*check)(const SettingsFile&);
};

TEST(SettingsFile, ValidFiles) {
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
         // The token from the file is found only beside the settings, never inside them.
         EXPECT_FALSE(f.settings.token);
         EXPECT_EQ(f.settings.device_id, "d1");
       }},
      {"null_token_and_null_optionals",
       R"({"token": null, "user": null, "device_name": null, "download_dir": null})",
       [](const SettingsFile& f) {
         EXPECT_FALSE(f.token);
         // For these keys null means the same as a missing key; for flags and api_base it is an
         // error, as the next table shows.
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
    // Ends the whole test at the first text that fails to parse, since the check below
    // dereferences the result.
    ASSERT_TRUE(f) << f.error().chain();
    c.check(*f);
  }
}

TEST(SettingsFile, InvalidFilesFailWhole) {
  struct Case {
    const char* name;
    std::string text;
  };
  // One bad value refuses the whole file, and a repeated key is an error rather than the last one
  // winning. The last two texts are well-formed JSON: 100,000 nested arrays under an unknown key,
  // and a single relay text of 2 << 20 = 2,097,152 characters.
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
  // The empty text stays in device_id; only current_device_id reads it as none, so that is the one
  // to ask whether there is a device.
  EXPECT_EQ(s.current_device_id(), std::nullopt);
  s.device_id = "d1";
  EXPECT_EQ(s.current_device_id(), "d1");
}

}  // namespace
}  // namespace wisko_desktop::engine

// cache.json read and written on its own: devices offline at start, who owns each device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wisko_desktop/engine/contact_cache.hpp"

namespace wisko_desktop::engine {
namespace {

// Builds cache text from small JSON helpers and checks what parse_cache accepts, what
// cache_to_text writes and what cache_from derives. The text is an array of exactly two elements:
// the profile or null, then the contact list. parse_cache turns it into me and contacts, and
// cache_from moves those into a Cache with its peers map. The helpers' key order and spacing
// matter, because one test compares written text with theirs byte for byte.
const std::string kDevA(64, 'a');
const std::string kDevB(64, 'b');
const std::string kDevC(64, 'c');

std::string device_json(const std::string& id, const std::string& name, bool online) {
  // The arguments are pasted in unescaped, so a quote or backslash in one would break the JSON.
  return R"({"id":")" + id + R"(","name":")" + name + R"(","platform":"linux","online":)" +
         (online ? "true" : "false") + R"(,"addr":null,"last_seen":null})";
}

std::string contact_json(const std::string& uid, const std::string& name, const std::string& status,
                         const std::string& devices) {
  return R"({"user":{"id":")" + uid + R"(","email":")" + uid + R"(@x","name":")" + name +
         R"(","is_admin":false},"status":")" + status + R"(","note":null,"devices":[)" + devices +
         "]}";
}

// device_id is raw JSON: the default carries its own quotes, so a caller can also pass a bare
// null.
std::string profile_json(const std::string& devices, const char* device_id = R"("d1")") {
  return R"({"user":{"id":"me","email":"me@x","name":"Me","is_admin":false},"device_id":)" +
         std::string(device_id) + R"(,"devices":[)" + devices +
         R"(],"limits":{"relay_bytes_month":1,"max_devices":2,"invites":3,)"
         R"("max_concurrent_transfers":4,"max_transfer_bytes":5},)"
         R"("usage":{"month":"2026-01","relay_bytes_used":1,"transfers":2,"bytes_total":3},)"
         R"("relays":["https://r.test/"],"relay_blocked":true})";
}

TEST(ContactCache, FileTextRoundTripsCompact) {
  std::string text = std::string("[") + profile_json(device_json(kDevA, "Laptop", false)) + ",[" +
                     contact_json("u2", "Bob", "accepted", device_json(kDevB, "Phone", false)) +
                     "]]";
  auto account = parse_cache(text);
  ASSERT_TRUE(account) << account.error().chain();
  // Comparing text also pins the key order, the explicit nulls and the lack of whitespace, which
  // comparing fields would miss.
  EXPECT_EQ(cache_to_text(account->me, account->contacts), text);
  EXPECT_EQ(cache_to_text(std::nullopt, {}), "[null,[]]");
}

TEST(ContactCache, DevicesStartOfflineAndPeersFollowTheLists) {
  std::string text =
      std::string("[") +
      profile_json(device_json(kDevA, "Laptop", true) + "," + device_json(kDevC, "Desk", true)) +
      ",[" + contact_json("u2", "Bob", "accepted", device_json(kDevB, "Phone", true)) + "," +
      contact_json("u3", "Cat", "pending_in", device_json(kDevB, "Tablet", true)) + "," +
      contact_json("u4", "Dan", "blocked", device_json(kDevC, "Old", true)) + "]]";
  auto account = parse_cache(text);
  ASSERT_TRUE(account) << account.error().chain();
  Cache cache = cache_from(std::move(*account));
  // The text says online for each of these devices, so false can only come from the loading.
  for (const auto& d : cache.me->devices) EXPECT_FALSE(d.online) << d.id;
  for (const auto& c : cache.contacts) {
    for (const auto& d : c.devices) EXPECT_FALSE(d.online) << d.id;
  }
  EXPECT_FALSE(cache.directory_online);
  EXPECT_FALSE(cache.relay_blocked);  // whatever the file says
  // The first flag marks an own device; the second is true for an own device but false under a
  // pending or blocked contact.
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
  // The cases include valid JSON of the wrong shape as well as broken text. The 5000 nested
  // brackets must end in an error, not an exhausted stack. duplicate_key inserts an empty usage
  // right after the profile's opening brace, so the real one further on is the second.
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
  // The spaces and the newline show that hand-edited spacing is accepted. The contact leaves out
  // is_admin, note and devices, which are optional here, unlike status.
  auto a = parse_cache(" [ " + profile_json("", "null") + " ,\n[" +
                       R"({"user":{"id":"u","email":"e","name":"n"},"status":"accepted"}]] )");
  ASSERT_TRUE(a) << a.error().chain();
  // A null id reads as an empty string, not as a missing value.
  EXPECT_EQ(a->me->device_id, "");
  EXPECT_TRUE(a->contacts[0].devices.empty());
}

}  // namespace
}  // namespace wisko_desktop::engine

/*
 * Pins which texts parse_directory_event turns into an event and which it refuses. A table pairs
 * each text with the event expected, or with nothing, and one test walks through it. Two more
 * tests probe the limits on nesting and size from both sides, with texts that are built so that
 * only the limit decides. Events come in two forms, an object with a type key and an array led by
 * the tag, and the two differ in how strict they are about extra and missing parts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wisko_core/directory/events.hpp"

namespace {

using wisko_core::directory::DirectoryEvent;
using wisko_core::directory::kMaxEventBytes;
using wisko_core::directory::parse_directory_event;
using wisko_core::directory::UserInfo;
using E = DirectoryEvent;

// One row of the table; the name is used only to point out the row in a failure.
struct Case {
  const char* name;
  std::string text;
  std::optional<DirectoryEvent> expected;  // nothing: the text is dropped
};

// The user expected wherever the text leaves is_admin out, hence the false at the end.
const UserInfo kAnn{"u1", "ann@example.com", "Ann", false};

// In the object form, members that are not fields of the event are ignored, even if another event
// uses that name: devices_changed accepts a user_id of 5. In the array form position decides, so a
// surplus element fails, and a note that an object may omit must be given as null.
std::vector<Case> cases() {
  // Ends right before the number, so each row adds its own total_bytes and the closing brace.
  const std::string knock_head =
      R"({"type":"knock","from_device":"d1","from_user":"Ann","root_name":"Photos","total_bytes":)";
  return {
      // Every variant, object form.
      {"connected", R"({"type":"connected"})", E{E::Connected{}}},
      {"disconnected", R"({"type":"disconnected"})", E{E::Disconnected{}}},
      {"presence", R"({"type":"presence","user_id":"u1","device_id":"d1","online":true})",
       E{E::Presence{"u1", "d1", true}}},
      {"contact request with note",
       R"({"type":"contact_request","from":{"id":"u1","email":"ann@example.com","name":"Ann",
           "is_admin":true},"note":"hi"})",
       E{E::ContactRequest{UserInfo{"u1", "ann@example.com", "Ann", true}, "hi"}}},
      {"contact updated", R"({"type":"contact_updated","user_id":"u2","status":"accepted"})",
       E{E::ContactUpdated{"u2", "accepted"}}},
      {"devices changed", R"({"type":"devices_changed"})", E{E::DevicesChanged{}}},
      {"limits changed", R"({"type":"limits_changed"})", E{E::LimitsChanged{}}},
      {"notice", R"({"type":"notice","text":"caf\u00e9"})", E{E::Notice{"caf\xC3\xA9"}}},
      {"knock", knock_head + "4096}", E{E::Knock{"d1", "Ann", "Photos", 4096}}},
      // Members that are not fields.
      {"extra members of any kind",
       R"({"type":"devices_changed","user_id":5,"x":[1,{"y":null}],"online":"no"})",
       E{E::DevicesChanged{}}},
      {"type after the fields", R"({"text":"t","x":1,"type":"notice"})", E{E::Notice{"t"}}},
      {"duplicate keys inside an ignored member", R"({"type":"notice","text":"t","x":{"a":1,"a":2}})",
       E{E::Notice{"t"}}},
      {"whitespace around, trailing line breaks", " \t{\"type\":\"limits_changed\"}\r\n\n",
       E{E::LimitsChanged{}}},
      // Field types.
      {"online as a string", R"({"type":"presence","user_id":"u","device_id":"d","online":"true"})",
       std::nullopt},
      {"online as 1", R"({"type":"presence","user_id":"u","device_id":"d","online":1})",
       std::nullopt},
      {"device_id missing", R"({"type":"presence","user_id":"u","online":true})", std::nullopt},
      {"text as a number", R"({"type":"notice","text":7})", std::nullopt},
      {"text as null", R"({"type":"notice","text":null})", std::nullopt},
      {"total_bytes 0", knock_head + "0}", E{E::Knock{"d1", "Ann", "Photos", 0}}},
      {"total_bytes max", knock_head + "18446744073709551615}",
       E{E::Knock{"d1", "Ann", "Photos", UINT64_MAX}}},
      {"total_bytes -1", knock_head + "-1}", std::nullopt},
      {"total_bytes 1.5", knock_head + "1.5}", std::nullopt},
      {"total_bytes 1e3", knock_head + "1e3}", std::nullopt},
      {"total_bytes 2^64", knock_head + "18446744073709551616}", std::nullopt},
      {"total_bytes as text", knock_head + "\"5\"}", std::nullopt},
      // The contact request's note and user.
      {"note missing", R"({"type":"contact_request","from":{"id":"u1","email":"ann@example.com","name":"Ann"}})",
       E{E::ContactRequest{kAnn, std::nullopt}}},
      {"note null",
       R"({"type":"contact_request","note":null,"from":{"id":"u1","email":"ann@example.com","name":"Ann"}})",
       E{E::ContactRequest{kAnn, std::nullopt}}},
      {"note a number",
       R"({"type":"contact_request","note":3,"from":{"id":"u1","email":"ann@example.com","name":"Ann"}})",
       std::nullopt},
      {"from without email", R"({"type":"contact_request","from":{"id":"u1","name":"Ann"}})",
       std::nullopt},
      {"from with is_admin null",
       R"({"type":"contact_request","from":{"id":"u1","email":"e","name":"A","is_admin":null}})",
       std::nullopt},
      {"from with a key twice",
       R"({"type":"contact_request","from":{"id":"u1","email":"e","name":"A","name":"B"}})",
       std::nullopt},
      {"from not an object", R"({"type":"contact_request","from":"u1"})", std::nullopt},
      // The tag.
      {"type twice", R"({"type":"notice","text":"t","type":"notice"})", std::nullopt},
      {"type missing", R"({"text":"t"})", std::nullopt},
      {"type not a string", R"({"type":7})", std::nullopt},
      {"the client's ping", R"({"type":"ping"})", std::nullopt},
      {"tag in capitals", R"({"type":"Notice","text":"t"})", std::nullopt},
      {"field twice", R"({"type":"notice","text":"a","text":"b"})", std::nullopt},
      {"escaped tag", R"({"type":"notic\u0065","text":"t"})", E{E::Notice{"t"}}},
      // The text as a whole.
      {"second value after the first", R"({"type":"devices_changed"} {"type":"devices_changed"})",
       std::nullopt},
      {"trailing characters", R"({"type":"devices_changed"}x)", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"type\":\"devices_changed\"}", std::nullopt},
      {"not JSON", "hello", std::nullopt},
      {"empty text", "", std::nullopt},
      {"a string", R"("notice")", std::nullopt},
      {"a number", "1", std::nullopt},
      {"null", "null", std::nullopt},
      {"invalid UTF-8", "{\"type\":\"notice\",\"text\":\"\xFF\"}", std::nullopt},
      // The array form.
      {"array notice", R"(["notice","t"])", E{E::Notice{"t"}}},
      {"array notice with a second string", R"(["notice","t","u"])", std::nullopt},
      {"array notice without its text", R"(["notice"])", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"array without fields", R"(["devices_changed"])", E{E::DevicesChanged{}}},
      {"array presence", R"(["presence","u","d",false])", E{E::Presence{"u", "d", false}}},
      {"array knock", R"(["knock","d1","Ann","Photos",12])", E{E::Knock{"d1", "Ann", "Photos", 12}}},
      {"array contact request, note null",
       R"(["contact_request",{"id":"u1","email":"ann@example.com","name":"Ann"},null])",
       E{E::ContactRequest{kAnn, std::nullopt}}},
      {"array contact request without its note",
       R"(["contact_request",{"id":"u1","email":"ann@example.com","name":"Ann"}])", std::nullopt},
      {"array contact request, user with a key twice",
       R"(["contact_request",{"id":"u1","id":"u2","email":"e","name":"A"},"n"])", std::nullopt},
      {"array with a bad tag", R"([1])", std::nullopt},
  };
}

TEST(DirectoryEventTest, ReadsOrDropsEachText) {
  for (const auto& c : cases()) {
    // Adds the row's name to each failure below, which would otherwise show only the same few line
    // numbers for the whole table.
    SCOPED_TRACE(c.name);
    auto got = parse_directory_event(c.text);
    if (c.expected) {
      // An assertion, because the next lines dereference the result. It ends the whole test, so
      // rows after an unexpected refusal are not tried, whereas a wrong value lets the loop go on.
      ASSERT_TRUE(got) << got.error().chain();
      EXPECT_EQ(*got, *c.expected);
      // Checks separately that the same kind of event is held, whatever the equality operator
      // compares.
      EXPECT_EQ(got->value.index(), c.expected->value.index());
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// `depth` nested containers in all, the event's own object counting as the first.
std::string nested_in_ignored_member(std::size_t depth) {
  std::string inner;
  // Both loops start at 1 because the object is the first level: a depth of 3 adds two brackets on
  // each side and gives `"x":[[]]`. The depth must be at least 2, since with 1 the member would
  // have no value and the text would not be JSON.
  for (std::size_t i = 1; i < depth; ++i) inner += "[";
  for (std::size_t i = 1; i < depth; ++i) inner += "]";
  return R"({"type":"notice","text":"t","x":)" + inner + "}";
}

TEST(DirectoryEventTest, NestingIsBoundedAt127Levels) {
  // 127 levels are the object and 126 arrays; one more array is refused. The nesting sits in a
  // member the event ignores, so skipped values count towards the limit as well.
  EXPECT_TRUE(parse_directory_event(nested_in_ignored_member(127)));
  EXPECT_FALSE(parse_directory_event(nested_in_ignored_member(128)));
  // Far deeper input is refused too, without exhausting the stack.
  EXPECT_FALSE(parse_directory_event(nested_in_ignored_member(200000)));
}

TEST(DirectoryEventTest, TextsBeyondTheSizeCapAreRefused) {
  std::string head = R"({"type":"notice","text":")";
  // The 2 stands for the closing quote and brace. The head has 25 characters, so with a cap of N
  // the filler is N - 27 long and the whole text comes to exactly N bytes.
  std::string fits(kMaxEventBytes - head.size() - 2, 'a');
  EXPECT_TRUE(parse_directory_event(head + fits + "\"}"));
  // One more letter makes the text a single byte longer than the cap. It is still a well-formed
  // notice, so size is the only reason to refuse it.
  EXPECT_FALSE(parse_directory_event(head + fits + "a\"}"));
}

}  // namespace

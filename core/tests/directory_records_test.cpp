/*
 * Pins the JSON form of the directory records in both directions. Most checks pass a text through
 * one helper that parses it and hands the value to the record's from_json, so a syntax error and a
 * wrong shape both arrive as the same failed Result. Small valid fragments are spliced into larger
 * texts, which leaves the detail under test as the one thing out of the ordinary. The writing
 * tests compare whole dumped strings, so key order, explicit nulls and filled-in defaults are all
 * part of what must stay stable.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wisko_core/directory/records.hpp"
#include "wisko_core/directory/signin.hpp"

namespace {

using namespace wisko_core::directory;

// Leaves is_admin out, so each record that embeds this user also depends on the missing flag
// reading as false.
const std::string kUser = R"({"id":"u1","email":"a@x","name":"Ann"})";
const std::string kDevice = R"({"id":"d","name":"Laptop","platform":"linux"})";
// Also spliced into the expected output of WrittenKeyOrderAndNulls, so its keys must stay in the
// order to_json writes them and it must hold no spaces. The same goes for kUsage.
const std::string kLimits =
    R"({"relay_bytes_month":0,"max_devices":5,"invites":3,"max_concurrent_transfers":0,"max_transfer_bytes":0})";
const std::string kUsage =
    R"({"month":"2026-01","relay_bytes_used":0,"transfers":0,"bytes_total":0})";

// Fails at either of two stages: the parser's error is passed on unchanged, and otherwise
// from_json decides. A check that only tests for failure cannot tell the two apart, so its text
// should have a single fault.
template <class T>
wisko_base::Result<T> read(const std::string& text) {
  auto json = wisko_base::json::parse(text);
  if (!json) return wisko_base::fail(json.error());
  return T::from_json(*json);
}

// Each check returns true when its rule holds, including the rules that demand a failure. The rows
// are independent of one another, and the text in `what` is what identifies a broken row in the
// output.
TEST(DirectoryRecords, ReadingRules) {
  struct Case {
    const char* what;
    std::function<bool()> check;
  } cases[] = {
      {"is_admin missing reads false",
       [] { return read<UserInfo>(kUser).value().is_admin == false; }},
      {"is_admin null fails",
       [] { return !read<UserInfo>(R"({"id":"u","email":"e","name":"n","is_admin":null})"); }},
      {"addr null and last_seen missing read as absent",
       [] {
         // Covers both ways of being absent in one text: addr is an explicit null, last_seen is
         // left out. The flag online is left out too and must read as false.
         auto d = read<DeviceInfo>(R"({"id":"d","name":"n","platform":"p","addr":null})").value();
         return !d.addr && !d.last_seen && !d.online;
       }},
      {"addr in the endpoint address form",
       [] {
         // The id has to be a real public key in hex, so one is generated; comparing the hex
         // afterwards shows that it survived the reading unchanged.
         auto key = wisko_p2p::SecretKey::generate().public_key().to_hex();
         auto d = read<DeviceInfo>(R"({"id":"d","name":"n","platform":"p","addr":{"id":")" + key +
                                   R"(","addrs":[{"Ip":"192.0.2.7:49152"}]}})");
         return d && d->addr && d->addr->id.to_hex() == key && d->addr->ip_addrs().size() == 1;
       }},
      {"MeResponse defaults",
       [] {
         // device_id, relays and relay_blocked are the keys left out here; the other four are
         // present because the record needs them or, as with the empty devices list, to keep the
         // text ordinary.
         auto me = read<MeResponse>(R"({"user":)" + kUser + R"(,"devices":[],"limits":)" + kLimits +
                                    R"(,"usage":)" + kUsage + "}")
                       .value();
         return me.device_id.empty() && me.relays.empty() && !me.relay_blocked;
       }},
      {"MeResponse device_id null fails",
       [] {
         // For device_id a missing key and a null differ: missing gives an empty string, null is
         // an error. The optional addr of a device accepts both.
         return !read<MeResponse>(R"({"user":)" + kUser +
                                  R"(,"device_id":null,"devices":[],"limits":)" + kLimits +
                                  R"(,"usage":)" + kUsage + "}");
       }},
      {"MeResponse without limits fails",
       [] {
         return !read<MeResponse>(R"({"user":)" + kUser + R"(,"devices":[],"usage":)" + kUsage +
                                  "}");
       }},
      {"max_devices beyond 32 bits fails",
       [] {
         // 4294967296 is 2^32, one more than a 32-bit unsigned number can hold. Cut down to 32
         // bits it would turn into 0, so the reader has to refuse it instead of narrowing it.
         return !read<Limits>(
             R"({"relay_bytes_month":0,"max_devices":4294967296,"invites":3,"max_concurrent_transfers":0,"max_transfer_bytes":0})");
       }},
      {"max_transfer_bytes at the 64-bit maximum reads",
       [] {
         // This is 2^64 - 1. Reading it through a signed 64-bit integer or a double would overflow
         // or round, so the exact comparison shows that the full unsigned range is kept.
         auto l = read<Limits>(
             R"({"relay_bytes_month":0,"max_devices":1,"invites":3,"max_concurrent_transfers":0,"max_transfer_bytes":18446744073709551615})");
         return l && l->max_transfer_bytes == 18446744073709551615ull;
       }},
      {"a negative count fails",
       [] {
         return !read<Usage>(
             R"({"month":"m","relay_bytes_used":0,"transfers":-1,"bytes_total":0})");
       }},
      {"a fraction fails",
       [] {
         // The fraction must not be rounded or cut to 0; a count is accepted only as a whole
         // number.
         return !read<Usage>(
             R"({"month":"m","relay_bytes_used":0.5,"transfers":1,"bytes_total":0})");
       }},
      {"an unknown contact status is kept",
       [] {
         // The status is kept as plain text and not checked against a list of known words, so a
         // new status does not make the contact unreadable.
         auto c = read<ContactInfo>(R"({"user":)" + kUser + R"(,"status":"muted"})");
         return c && c->status == "muted" && c->devices.empty() && !c->note;
       }},
      {"a contact list with one bad element fails as a whole",
       [] {
         // The first contact is valid and the second lacks its user. The reader must not return a
         // shortened list with only the good element.
         return !read<ContactsResponse>(R"({"contacts":[{"user":)" + kUser +
                                        R"(,"status":"accepted"},{"status":"accepted"}]})");
       }},
      {"extra keys anywhere are skipped",
       [] {
         // Unknown keys appear at the top level, with a nested value, and inside a device, with a
         // null. Neither position nor kind of value may disturb the known fields.
         auto me = read<MeResponse>(
             R"({"x":[1,{"y":2}],"user":)" + kUser +
             R"(,"devices":[{"id":"d","name":"n","platform":"p","z":null}],"limits":)" + kLimits +
             R"(,"usage":)" + kUsage + "}");
         return me && me->devices.size() == 1;
       }},
      {"ResolvedDevice without the device's platform fails",
       [] {
         return !read<ResolvedDevice>(R"({"device":{"id":"d","name":"n"},"user":)" + kUser +
                                      R"(,"relation":"own"})");
       }},
      {"a duplicate key fails",
       [] { return !read<UserInfo>(R"({"id":"u","id":"v","email":"e","name":"n"})"); }},
      {"a text where a number belongs fails",
       [] { return !read<DeviceInfo>(R"({"id":"d","name":"n","platform":"p","last_seen":"1"})"); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check()) << c.what;
}

TEST(DirectoryRecords, NotAnObjectNamesTheRecord) {
  // An empty array is valid JSON, so parsing succeeds and the error comes from the record's own
  // reader.
  auto r = read<MeResponse>("[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expected struct MeResponse");
}

TEST(DirectoryRecords, WrittenKeyOrderAndNulls) {
  // Both records are filled by position, so reordering their members changes what these values
  // mean. The three empty optionals must be written as null, not left out.
  ContactInfo c{UserInfo{"u1", "a@x", "Ann", false},
                "accepted",
                std::nullopt,
                {DeviceInfo{"d", "Laptop", "linux", true, std::nullopt, std::nullopt}}};
  EXPECT_EQ(
      wisko_base::json::dump(c.to_json()),
      R"({"user":{"id":"u1","email":"a@x","name":"Ann","is_admin":false},"status":"accepted",)"
      R"("note":null,"devices":[{"id":"d","name":"Laptop","platform":"linux","online":true,)"
      R"("addr":null,"last_seen":null}]})");

  // The keys come in a different order from the one written, and device_id is missing. The output
  // must return to the fixed order and show the default as an empty string.
  auto me = read<MeResponse>(R"({"relay_blocked":true,"usage":)" + kUsage + R"(,"user":)" + kUser +
                             R"(,"limits":)" + kLimits + R"(,"devices":[],"relays":["r"]})")
                .value();
  EXPECT_EQ(wisko_base::json::dump(me.to_json()),
            R"({"user":{"id":"u1","email":"a@x","name":"Ann","is_admin":false},"device_id":"",)"
            R"("devices":[],"limits":)" +
                kLimits + R"(,"usage":)" + kUsage + R"(,"relays":["r"],"relay_blocked":true})");
  // Reading back what was written must give an equal record, which also covers the default that
  // the first text did not contain.
  EXPECT_EQ(read<MeResponse>(wisko_base::json::dump(me.to_json())).value(), me);

  AppAuthStarted started{"p-1", std::nullopt, "https://e/", 600};
  EXPECT_EQ(wisko_base::json::dump(started.to_json()),
            R"({"pending":"p-1","google_url":null,"email_url":"https://e/","expires_in":600})");
}

}  // namespace

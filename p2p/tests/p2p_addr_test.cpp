/*
 * Pins down how endpoint ids, relay URLs and address records turn into text and JSON and back, and
 * which inputs are refused. Parsers return a result that is either unwrapped with value(), when
 * the input must be good, or tested as false, when it must be refused. Ids and URLs have one
 * normal form, which is what equality and the JSON text rest on. The record tests build on both
 * parsers, so a fault in id or URL parsing shows up there too.
 */
#include <gtest/gtest.h>

#include "wisko_p2p/addr.hpp"

namespace {

using namespace wisko_p2p;
using wisko_base::json::Json;

const char* kId = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(EndpointIdParse, AcceptsHexAndBase32OfAValidKeyOnly) {
  auto id = EndpointId::parse(kId).value();
  EXPECT_EQ(id.to_hex(), kId);
  // The same key in base32 (RFC 4648, no padding), either case.
  EXPECT_EQ(EndpointId::parse("25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA").value(), id);
  EXPECT_EQ(EndpointId::parse("25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkena").value(), id);
  // Each text breaks one rule: 64 digits for hex, a point on the curve for the bytes, or the
  // base32 alphabet, which has no digit 1.
  const char* refused[] = {
      "",
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511",    // 63
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a0",  // 65
      "g75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",   // not hex
      "0200000000000000000000000000000000000000000000000000000000000000",   // not a point
      "25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhken1",               // not base32
  };
  for (const char* text : refused) EXPECT_FALSE(EndpointId::parse(text)) << text;
}

TEST(SecretKeyTest, SignsAndDerivesItsId) {
  auto a = SecretKey::generate();
  auto again = SecretKey::from_bytes(a.bytes());
  EXPECT_EQ(a.public_key(), again.public_key());
  std::vector<std::uint8_t> msg{1, 2, 3};
  auto sig = a.sign(msg);
  EXPECT_TRUE(verify_signature(a.public_key(), msg, sig));
  msg[0] = 9;
  EXPECT_FALSE(verify_signature(a.public_key(), msg, sig));
}

TEST(RelayUrlParse, NormalFormAndRefusals) {
  // Scheme and host come out in lower case and an empty path becomes "/", while a given port and
  // path such as ":8443/relay" stay.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://r.example", "https://r.example/"},
      {"HTTPS://R.Example/", "https://r.example/"},
      {"https://r.example:8443/relay", "https://r.example:8443/relay"},
      {"http://127.0.0.1:3340", "http://127.0.0.1:3340/"},
      {"https://[::1]:3340", "https://[::1]:3340/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayUrl::parse(c.in).value().text(), c.out) << c.in;
  for (const char* bad : {"", "r.example", "https://", "https://a b/", "https://r.example:99999/",
                          "https://r.example:/", "://r.example/", "https://u@r.example/",
                          "https://r.example:000443/", "https://r.example?q=1", "https://[::1/",
                          "https://[r.example]/", "https://r.example/a\tb"}) {
    EXPECT_FALSE(RelayUrl::parse(bad)) << bad;
  }
}

TEST(EndpointAddrJson, RoundTripsEveryKind) {
  // The dump is compared as text, so member order and the order of the four entries must survive
  // the round trip.
  auto text = std::string(R"({"id":")") + kId +
              R"(","addrs":[{"Relay":"https://r.example/"},{"Ip":"192.0.2.7:49152"},)"
              R"({"Ip":"[2001:db8::1]:49152"},{"Custom":{"id":7,"data":[1,255]}}]})";
  auto addr = EndpointAddr::from_json(wisko_base::json::parse(text).value()).value();
  EXPECT_EQ(addr.addrs.size(), 4u);
  EXPECT_EQ(wisko_base::json::dump(addr.to_json()), text);

  EndpointAddr empty{EndpointId::parse(kId).value(), {}};
  auto empty_text = wisko_base::json::dump(empty.to_json());
  EXPECT_EQ(empty_text, std::string(R"({"id":")") + kId + R"(","addrs":[]})");
  EXPECT_EQ(EndpointAddr::from_json(wisko_base::json::parse(empty_text).value()).value(), empty);
}

TEST(EndpointAddrJson, RefusesMalformedEntries) {
  // Each entry is well-formed JSON under a valid id, so parse() succeeds and the refusal has to
  // come from from_json. In the last one, 256 does not fit a byte.
  const char* entries[] = {
      R"({"Tcp":"1.2.3.4:5"})",
      R"({"Ip":"1.2.3.4:5","Relay":"https://r.example/"})",
      R"({})",
      R"({"Ip":"::1:5"})",
      R"({"Ip":"1.2.3.4"})",
      R"({"Relay":"not a url"})",
      R"({"Custom":{"id":1,"data":[256]}})",
  };
  for (const char* e : entries) {
    auto text = std::string(R"({"id":")") + kId + R"(","addrs":[)" + e + "]}";
    EXPECT_FALSE(EndpointAddr::from_json(wisko_base::json::parse(text).value())) << e;
  }
  EXPECT_FALSE(
      EndpointAddr::from_json(wisko_base::json::parse(R"({"id":"00","addrs":[]})").value()));
}

TEST(EndpointAddrSet, DuplicatesFoldedAndOrderIgnoredWhenComparing) {
  auto id = EndpointId::parse(kId).value();
  EndpointAddr a{id, {}}, b{id, {}};
  a.add(parse_socket_addr("127.0.0.1:1").value());
  // Adding the same address again leaves one entry, so with the relay `a` holds two. The relay URL
  // without its slash equals the one with it, because parsing normalises both.
  a.add(parse_socket_addr("127.0.0.1:1").value());
  a.add(RelayUrl::parse("https://r.example").value());
  b.add(RelayUrl::parse("https://r.example/").value());
  b.add(parse_socket_addr("127.0.0.1:1").value());
  EXPECT_EQ(a.addrs.size(), 2u);
  EXPECT_TRUE(a.same_as(b));
  b.add(parse_socket_addr("127.0.0.1:2").value());
  EXPECT_FALSE(a.same_as(b));
}

}  // namespace

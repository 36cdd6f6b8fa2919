/*
 * Parses a table of URL texts under two sets of rules and compares either the failure message or
 * the parts of the result. Each row picks its rules through rules_of, and a row that expects a
 * failure ends there, since it has no parts to read. The later tests cover the text kept as
 * written and the separate check of bare host names.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "wisko_base/url.hpp"

namespace {

constexpr std::array<std::string_view, 2> kWebSchemes{"http", "https"};

// Both refuse user info. Only web accepts a colon without a port, a space in the host, or a name
// in brackets; only strict accepts schemes such as ftp.
enum class Set { strict, web };  // the defaults; lenient() taking http and https only

// The web rules are narrowed in their schemes alone; everything else stays as lenient() gives it.
wisko_base::UrlRules rules_of(Set set) {
  if (set == Set::strict) return {};
  auto rules = wisko_base::UrlRules::lenient();
  rules.schemes = kWebSchemes;
  return rules;
}

struct Case {
  const char* name;
  Set set;
  const char* text;
  const char* failure;  // nullptr when it parses
  const char* host = "";
  // Empty when the text gives no number, even for https: no default port is filled in. A written
  // port 0 is a value of its own.
  std::optional<std::uint16_t> port = std::nullopt;
  const char* rest = "";
  bool loopback = false;
};

TEST(UrlTest, PartsAndRefusals) {
  const Case cases[] = {
      {"name, no path", Set::strict, "https://r.example", nullptr, "r.example"},
      {"scheme lowered, host as written", Set::strict, "HTTPS://R.Example/", nullptr, "R.Example",
       std::nullopt, "/"},
      {"port and path", Set::strict, "https://r.example:8443/relay", nullptr, "r.example", 8443,
       "/relay"},
      {"IPv4 loopback", Set::strict, "http://127.0.0.1:3340", nullptr, "127.0.0.1", 3340, "", true},
      {"IPv6 in brackets", Set::strict, "https://[::1]:3340", nullptr, "::1", 3340, "", true},
      {"empty", Set::strict, "", "not a URL"},
      {"no scheme", Set::strict, "r.example", "not a URL"},
      {"no host", Set::strict, "https://", "not a URL"},
      {"space in the host", Set::strict, "https://a b/", "not a URL"},
      {"port too large", Set::strict, "https://r.example:99999/", "bad port in URL"},
      {"colon without port", Set::strict, "https://r.example:/", "bad port in URL"},
      {"empty scheme", Set::strict, "://r.example/", "unsupported scheme "},
      {"user info", Set::strict, "https://u@r.example/", "not a URL"},
      {"not an IPv6 address in brackets", Set::strict, "https://[foo]/", "not a URL"},
      {"any well-formed scheme", Set::strict, "ftp://127.0.0.1", nullptr, "127.0.0.1", std::nullopt,
       "", true},
      {"query straight after the host", Set::strict, "https://r.example?x", nullptr, "r.example",
       std::nullopt, "?x"},
      {"port zero kept", Set::strict, "http://h:0", nullptr, "h", 0},

      {"web: empty", Set::web, "", "not a URL"},
      {"web: no scheme", Set::web, "127.0.0.1:80", "not a URL"},
      {"web: other scheme", Set::web, "ftp://127.0.0.1", "unsupported scheme ftp"},
      {"web: scheme checked first", Set::web, "ftp://", "unsupported scheme ftp"},
      {"web: no host", Set::web, "https://", "not a URL"},
      {"web: user info", Set::web, "http://u@127.0.0.1", "not a URL"},
      {"web: port too large", Set::web, "http://127.0.0.1:65536", "bad port in URL"},
      {"web: not digits", Set::web, "http://127.0.0.1:8x", "bad port in URL"},
      {"web: not loopback", Set::web, "http://192.0.2.1:80", nullptr, "192.0.2.1", 80},
      {"web: a name", Set::web, "http://example.com", nullptr, "example.com"},
      {"web: localhost", Set::web, "http://LocalHost:8080/base", nullptr, "LocalHost", 8080,
       "/base", true},
      {"web: colon without port", Set::web, "http://127.0.0.1:/x", nullptr, "127.0.0.1",
       std::nullopt, "/x", true},
      {"web: name left to the resolver", Set::web, "https://a b/", nullptr, "a b", std::nullopt,
       "/"},
      {"web: brackets around a name", Set::web, "https://[foo]:1", nullptr, "foo", 1},
      {"web: IPv6 with query", Set::web, "https://[::1]?q#f", nullptr, "::1", std::nullopt, "?q#f",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = wisko_base::Url::parse(c.text, rules_of(c.set));
    // Ends the row here, because the checks below read parts that exist only after a successful
    // parse.
    if (c.failure) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message(), c.failure);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->rest(), c.rest);
    EXPECT_EQ(url->is_loopback(), c.loopback);
  }
}

TEST(UrlTest, KeepsWhatACallerSendsOnAsWritten) {
  auto url = wisko_base::Url::parse("HTTP://LocalHost:00080/Base?q", rules_of(Set::web)).value();
  EXPECT_EQ(url.scheme(), "http");
  EXPECT_EQ(url.authority(), "LocalHost:00080");  // the Host header
  // The number drops the leading zeros of "00080", so a caller that cares about the digits has to
  // look at port_text().
  EXPECT_EQ(url.port(), 80);
  EXPECT_EQ(url.port_text(), "00080");  // for a caller that limits the digits
  EXPECT_EQ(url.rest(), "/Base?q");
  auto v6 = wisko_base::Url::parse("https://[2001:db8::1]:443/").value();
  // The brackets come back here although host() leaves them out; without them the port could not
  // be told from the address.
  EXPECT_EQ(v6.authority(), "[2001:db8::1]:443");
  ASSERT_TRUE(v6.ip());
  EXPECT_TRUE(v6.ip()->is_v6());
  // A name gives no address, so an empty ip() means the host still has to be resolved.
  EXPECT_FALSE(wisko_base::Url::parse("https://r.example/").value().ip());
}

// Takes a bare host, not a URL part: colons and brackets fail, so an IPv6 address that parse()
// accepts is refused here. An IPv4 address passes, being digits and dots, and a non-ASCII name
// passes only in its "xn--" form.
TEST(UrlTest, HostNames) {
  for (const char* ok : {"r.example", "a-b_c.d", "xn--bcher-kva.example", "127.0.0.1"})
    EXPECT_TRUE(wisko_base::valid_host_name(ok)) << ok;
  for (const char* bad : {"", "a b", "a:b", "a/b", "a@b", "[::1]", "caf\xc3\xa9"})
    EXPECT_FALSE(wisko_base::valid_host_name(bad)) << bad;
}

}  // namespace

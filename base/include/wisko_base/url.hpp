#pragma once
// An absolute URL split into the parts a client needs: "scheme://host[:port][/path?query#frag]".
// No user info, no percent decoding: what a caller sends on goes out as written. A plain value;
// any thread may use it. Failure texts: "not a URL", "unsupported scheme <scheme>", "bad port in
// URL"; a caller with texts of its own puts them in their place.
//
// What the scheme means (which schemes, which default port, whether plain text may leave the
// machine) and what a path may hold are the caller's checks after parsing.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wisko_base/error.hpp"

namespace wisko_base {

// Where callers differ in how much they accept. The defaults are the strict set, for addresses
// that are stored and compared; a base URL typed in by a user is read with `lenient()`, which
// leaves the name to the resolver and the certificate check.
struct UrlRules {
  // A host name only of letters, digits, '-', '.' and '_', and a bracketed host only an IPv6
  // address.
  bool strict_host = true;
  // "host:" (a colon, no digits) is read as no port rather than refused.
  bool empty_port_is_none = false;
  // The schemes taken (lowercase); any well-formed one when empty. Checked before the rest; the
  // list must outlive the rules.
  std::span<const std::string_view> schemes = {};

  static UrlRules lenient() { return {false, true, {}}; }
};

// Whether `name` is a host name of letters, digits, '-', '.' and '_' only (and not empty).
bool valid_host_name(std::string_view name);

class Url {
 public:
  static Result<Url> parse(std::string_view text, const UrlRules& rules = {});

  // Lowercase.
  const std::string& scheme() const { return scheme_; }
  // As written, without the brackets of an IPv6 address.
  const std::string& host() const { return host_; }
  // The host as an address, when it is one.
  const std::optional<boost::asio::ip::address>& ip() const { return ip_; }
  // A loopback address or the name "localhost" (any case).
  bool is_loopback() const;
  // The port written after the host; nothing when none was.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port's digits as written ("" when none), for callers with rules on how it is spelt.
  const std::string& port_text() const { return port_text_; }
  // "host[:port]" as written: what an HTTP Host header carries.
  const std::string& authority() const { return authority_; }
  // Everything after the authority as written (path, query, fragment); "" when nothing follows.
  const std::string& rest() const { return rest_; }

 private:
  std::string scheme_, host_, port_text_, authority_, rest_;
  std::optional<boost::asio::ip::address> ip_;
  std::optional<std::uint16_t> port_;
};

}  // namespace wisko_base

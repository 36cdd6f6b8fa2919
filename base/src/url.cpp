/*
 * Splits URL text into scheme, authority, host, port and the remainder, under limits the caller
 * sets in UrlRules. Url::parse cuts at "://", then at the first '/', '?' or '#', and takes host
 * and port from what lies between; it returns a Url only when every step succeeds. Nothing is
 * percent-decoded or looked up on the network.
 */
#include "wisko_base/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace wisko_base {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool valid_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

bool valid_host_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), valid_host_char);
}

bool Url::is_loopback() const {
  if (ip_) return ip_->is_loopback();
  return lower(host_) == "localhost";
}

Result<Url> Url::parse(std::string_view text, const UrlRules& rules) {
  auto not_url = [] { return fail("not a URL"); };
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return not_url();
  Url url;
  url.scheme_ = lower(text.substr(0, sep));
  // The scheme is already lowered here, so entries in rules.schemes must be in lower case to
  // match. An empty list admits any well-formed scheme.
  bool listed =
      std::find(rules.schemes.begin(), rules.schemes.end(), url.scheme_) != rules.schemes.end();
  if (!valid_scheme(url.scheme_) || (!rules.schemes.empty() && !listed))
    return fail("unsupported scheme " + url.scheme_);
  std::string_view rest = text.substr(sep + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (authority_end != std::string_view::npos) url.rest_ = std::string(rest.substr(authority_end));
  // Text with user information before an '@' is refused, so that part can never be taken for the
  // host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return not_url();

  std::string_view host, port;
  bool colon = false;
  boost::system::error_code ec;
  // Brackets are handled apart because the colons inside an IPv6 address would otherwise look like
  // the start of a port.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return not_url();
    host = authority.substr(1, close - 1);
    if (rules.strict_host) {
      boost::asio::ip::make_address_v6(std::string(host), ec);
      if (ec) return not_url();
    }
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return not_url();
      colon = true;
      port = after.substr(1);
    }
  } else {
    auto at = authority.rfind(':');
    host = authority.substr(0, at);
    if (at != std::string_view::npos) {
      colon = true;
      port = authority.substr(at + 1);
    }
    // Since the split was at the last colon, an earlier one stays in the host and fails this
    // check.
    if (rules.strict_host && !valid_host_name(host)) return not_url();
  }
  if (host.empty()) return not_url();
  if (colon && port.empty() && !rules.empty_port_is_none) return fail("bad port in URL");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole text: "80a" stops early, "-1" does not parse and 65536 is
    // over the limit.
    if (pec != std::errc() || end != port.data() + port.size() || value > 65535)
      return fail("bad port in URL");
    url.port_ = static_cast<std::uint16_t>(value);
  }
  url.host_ = std::string(host);
  // The text is kept beside the number because it can differ: "0080" gives port 80.
  url.port_text_ = std::string(port);
  url.authority_ = std::string(authority);
  // Failure here only means the host is a name, so ip_ stays empty.
  auto ip = boost::asio::ip::make_address(url.host_, ec);
  if (!ec) url.ip_ = ip;
  return url;
}

}  // namespace wisko_base

/*
 * Turns relay URLs, socket addresses and whole endpoint addresses from text or JSON into typed
 * values and back. Parsing is strict: malformed input comes back as an error result, and the relay
 * URL and socket address errors quote the offending text. JSON decoding hands each entry to the
 * matching text parser and collects the results through `add`, which keeps equal addresses from
 * appearing twice. Comparison relies on that, while encoding writes the one-key objects that
 * decoding expects.
 */
#include "wisko_p2p/addr.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "wisko_base/url.hpp"

namespace wisko_p2p {
namespace {

using wisko_base::fail;
using wisko_base::json::Json;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
  // which a byte above 0x7f has where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes one to five digits that fill the whole text, so `80x`, `+80` and an empty string fail.
// Five digits can still exceed the range: `65536` passes the length check and is refused by the
// last comparison. Zero is accepted.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<RelayUrl> RelayUrl::parse(std::string_view text) {
  auto bad = [&] { return fail("invalid relay URL: " + std::string(text)); };
  auto parsed = wisko_base::Url::parse(text);
  if (!parsed || parsed->port_text().size() > 5) return bad();
  // A path, when there is one, comes before any query or fragment.
  std::string path = parsed->rest().empty() ? "/" : parsed->rest();
  // A rest that begins with `?` or `#` is refused here; only a wholly empty one is given a slash.
  if (path.front() != '/') return bad();
  // Refuses control characters, spaces and DEL. Without the unsigned cast, bytes from 0x80 up
  // could compare as negative and be refused too.
  if (std::any_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return bad();
  }
  RelayUrl url;
  url.scheme_ = parsed->scheme();
  // Only an IPv6 address is bracketed, and it keeps its brackets.
  if (parsed->ip() && parsed->ip()->is_v6()) {
    url.host_.append("[").append(lower(parsed->host())).append("]");
  } else {
    url.host_ = lower(parsed->host());
  }
  // Zero stands for "no port given". The text below tests the optional instead, so an explicit
  // port 0 still appears in it.
  url.port_ = parsed->port().value_or(0);
  url.text_ = url.scheme_ + "://" + url.host_;
  if (parsed->port()) url.text_.append(":").append(std::to_string(url.port_));
  url.text_ += path;
  return url;
}

Result<SocketAddr> parse_socket_addr(std::string_view text) {
  auto bad = [&] { return fail("invalid socket address: " + std::string(text)); };
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    // In `[::1]:80` the match is at index 4, so the host is the 3 characters from index 1 and the
    // port starts at index 6.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad();  // IPv6 needs brackets
  }
  auto p = parse_port(port);
  if (!p) return bad();
  boost::system::error_code ec;
  // Only numeric addresses parse; no name is looked up, so `localhost:80` fails. Passing `ec`
  // makes failure a value instead of an exception.
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return bad();
  return SocketAddr(address, *p);
}

std::string socket_addr_text(const SocketAddr& addr) {
  auto a = addr.address();
  std::string out;
  if (a.is_v6()) {
    out.push_back('[');
    out.append(a.to_string());
    out.push_back(']');
  } else {
    out.append(a.to_string());
  }
  out.push_back(':');
  out.append(std::to_string(addr.port()));
  return out;
}

// Keeps first-seen order and silently ignores a duplicate.
void EndpointAddr::add(TransportAddr addr) {
  if (std::find(addrs.begin(), addrs.end(), addr) == addrs.end()) addrs.push_back(std::move(addr));
}

std::vector<SocketAddr> EndpointAddr::ip_addrs() const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs) {
    if (auto* s = std::get_if<SocketAddr>(&a)) out.push_back(*s);
  }
  return out;
}

std::vector<RelayUrl> EndpointAddr::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& a : addrs) {
    if (auto* r = std::get_if<RelayUrl>(&a)) out.push_back(*r);
  }
  return out;
}

// Order does not matter. Equal sizes plus one-way containment prove equality only while neither
// list holds duplicates: `[A, A]` would match `[A, B]`.
bool EndpointAddr::same_as(const EndpointAddr& other) const {
  if (id != other.id || addrs.size() != other.addrs.size()) return false;
  return std::all_of(addrs.begin(), addrs.end(), [&](const TransportAddr& a) {
    return std::find(other.addrs.begin(), other.addrs.end(), a) != other.addrs.end();
  });
}

Json EndpointAddr::to_json() const {
  Json list = Json::array();
  for (const auto& a : addrs) {
    Json entry = Json::object();
    if (auto* r = std::get_if<RelayUrl>(&a)) {
      entry["Relay"] = r->text();
    } else if (auto* s = std::get_if<SocketAddr>(&a)) {
      entry["Ip"] = socket_addr_text(*s);
    } else {
      // The last alternative is taken without a test, so a kind added to the variant needs its own
      // branch here and in `from_json`; otherwise `std::get` throws.
      const auto& c = std::get<CustomAddr>(a);
      Json custom = Json::object();
      custom["id"] = c.id;
      custom["data"] = c.data;
      entry["Custom"] = std::move(custom);
    }
    list.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["id"] = id.to_hex();
  out["addrs"] = std::move(list);
  return out;
}

// All or nothing: one bad entry or unknown kind fails the whole address. An empty `addrs` list is
// accepted.
Result<EndpointAddr> EndpointAddr::from_json(const Json& value) {
  auto fields = WISKO_TRY(wisko_base::json::Fields::of(value));
  EndpointAddr out;
  auto id_text = WISKO_TRY(fields.string("id"));
  out.id = WISKO_TRY_CTX(EndpointId::parse(id_text), "field `id`");
  const Json* list = WISKO_TRY(fields.array("addrs"));
  for (const auto& entry : *list) {
    // Exactly one key also guarantees that `begin()` below points at an element.
    if (!entry.is_object() || entry.size() != 1) {
      return fail("transport address must be an object with one key");
    }
    // The iterator is kept: its key and value are references into the entry only while it lives.
    const auto item = entry.begin();
    const std::string& kind = item.key();
    const Json& v = item.value();
    if (kind == "Relay") {
      auto text = WISKO_TRY(wisko_base::json::as_string(v));
      out.add(WISKO_TRY(RelayUrl::parse(text)));
    } else if (kind == "Ip") {
      auto text = WISKO_TRY(wisko_base::json::as_string(v));
      out.add(WISKO_TRY(parse_socket_addr(text)));
    } else if (kind == "Custom") {
      auto f = WISKO_TRY(wisko_base::json::Fields::of(v));
      CustomAddr c;
      c.id = WISKO_TRY(f.u64("id"));
      const Json* data = WISKO_TRY(f.array("data"));
      for (const auto& b : *data) {
        c.data.push_back(
            static_cast<std::uint8_t>(WISKO_TRY(wisko_base::json::as_unsigned(b, 255))));
      }
      out.add(std::move(c));
    } else {
      return fail("unknown transport address kind `" + kind + "`");
    }
  }
  return out;
}

}  // namespace wisko_p2p

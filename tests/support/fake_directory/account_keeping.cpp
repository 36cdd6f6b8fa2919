/*
 * Plays the server side of a single account in memory: sign-in, the device list, addresses, knocks
 * and the presence links over WebSocket. An HTTP request enters through `answer`, which takes the
 * one mutex, clears expired sign-ins and lets `route` pick a handler. A presence link enters
 * through `serve` and runs as a coroutine that takes the same mutex only to register and to leave.
 * Handlers never write to a socket: they queue commands on a link's channel, and that link's own
 * writer sends them. Both sign-in flows start with a pending entry, are approved by opening a
 * page, and end in `open_session`, which issues the token that the other calls need.
 */
#include "fake_directory/account_keeping.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "fake_directory/upgrade.hpp"

namespace wisko_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Awaited operations hand back their error code in a tuple instead of throwing, so a dropped
// connection ends a loop by a plain check.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What a link's writer can be asked to do. The channel is the concurrent kind because senders may
// be on other threads than the link; the string matters only for `text`.
enum class Command { text, ping, close };
using CommandChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Command, std::string)>;

Reply ok(const Json& body) {
  Reply r;
  r.body = wisko_base::json::dump(body);
  return r;
}

// Inserts the title and the body as they are, so callers must pass anything taken from a request
// through `html_escape` first.
Reply page(unsigned status, const std::string& title, const std::string& body_html) {
  Reply r;
  r.status = status;
  r.body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head><body style=\"font-family:sans-serif;margin:3em\"><h1>" + title +
           "</h1>" + body_html + "</body></html>\n";
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  return r;
}

// Quotes are escaped too, because the result also goes inside a quoted href. Working character by
// character keeps replacements from being escaped again: "a&b" becomes "a&amp;b".
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A device's name as a terminal line may show it: control characters become '?'.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast matters where `char` is signed: bytes of a UTF-8 name would be negative there,
    // count as below 0x20 and turn into '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// Gives -1 for anything but a hex digit, which `decode` takes as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one path segment or query value ('+' is a space only in a query).
std::string decode(std::string_view text, bool query) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The bound asks for two characters after the '%'. "%2F" gives 2 * 16 + 15 = 47, a slash; a
    // cut-off "%2" or a malformed "%zz" stays in the text as it is.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (query && c == '+') ? ' ' : c;
  }
  return out;
}

// The value of `key` in the target's query, decoded; nothing when absent.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  // The first pair with the key wins. A key without '=' counts as present with an empty value, so
  // "/device?code" gives an empty string and "/device" gives nothing.
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // Without a further '&', `amp` is npos and `substr` takes all that is left; the same holds for
    // `eq` below.
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (decode(pair.substr(0, eq), true) == key) {
      return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Text that does not parse and JSON that is not an object give the same empty result, so handlers
// need one check for both.
std::optional<Json> body_object(const RecordedRequest& r) {
  auto parsed = wisko_base::json::parse(r.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

// A member of another type counts as absent, which spares the handlers a conversion that could
// throw.
std::optional<std::string> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Gives two digits for each byte, the high half first: 24 bytes become 48 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// "ABCD-EFGH" from letters and digits that read unambiguously.
std::string random_user_code() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) out += '-';
    // The array's size includes the terminating zero, hence the subtraction: 32 characters remain
    // and the index runs from 0 to 31. I, O, 0 and 1 are not among them.
    out += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  }
  return out;
}

// Wall-clock time, because clients are shown it as `last_seen`; expiry uses the steady clock,
// which clock changes do not move.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

struct Device {
  std::string id;  // the endpoint id's text
  std::string name;
  std::string platform;
  // Null until the device publishes an address.
  Json addr = nullptr;
  // Set when a link of the device opens and when its last one closes; empty for a device that
  // never had one.
  std::optional<std::uint64_t> last_seen;
};

// Who is signing in, from a start's body.
struct Signing {
  // The only member a start must supply; the other two may be empty.
  std::string endpoint;
  std::string name;
  std::string platform;
};

// A device-code sign-in between its start and the poll that collects it. The device polls with the
// map's key, while the person types or opens `user_code`.
struct PendingCode {
  std::string user_code;
  Signing who;
  bool approved = false;
  Clock::time_point expires;
};

// A browser sign-in between its start and its exchange. The challenge is kept so that the exchange
// can be tied to whoever started it.
struct PendingApp {
  std::string challenge;
  Signing who;
  std::optional<std::string> code;  // handed out once the sign-in address was opened
  Clock::time_point expires;
};

// One open presence connection. A device can have several at once, and the channel is shared with
// the coroutine that serves the connection.
struct Link {
  std::string device;
  std::shared_ptr<CommandChannel> out;
};

}  // namespace

// One object answers the HTTP requests and serves the links, so both see the same state. It is
// shared so that a running link can keep it alive.
struct AccountKeeping::Impl : DirectoryModel,
                              UpgradeRoute,
                              std::enable_shared_from_this<AccountKeeping::Impl> {
  explicit Impl(AccountKeepingOptions o) : options(std::move(o)) {}

  // Never changes after construction, so links and logging read it without the lock.
  const AccountKeepingOptions options;
  // Guards the members below. It is not recursive: the helpers and handlers expect it to be held
  // already and must not lock it themselves.
  mutable std::mutex mutex;
  std::vector<Device> devices;
  // Holds at most one token for each device, as a new sign-in drops the earlier one.
  std::map<std::string, std::string> sessions;  // token -> device id
  std::map<std::string, PendingCode> codes;     // device code -> sign-in
  std::map<std::string, PendingApp> apps;       // pending id -> sign-in
  // Keyed by a number of its own and not by device, so that a closing connection removes itself
  // and not a newer one of the same device.
  std::map<std::uint64_t, Link> links;
  std::uint64_t next_link = 1;

  // --- under the lock ---

  Device* find_device(const std::string& id) {
    // The pointer leads into the vector: it must not be used after a device is added or removed,
    // nor once the lock is released.
    for (auto& d : devices) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }

  // Derived from the open links instead of being stored, so it cannot disagree with them.
  bool online(const std::string& id) const {
    for (const auto& [n, link] : links) {
      if (link.device == id) return true;
    }
    return false;
  }

  Json device_json(const Device& d) const {
    return {{"id", d.id},
            {"name", d.name},
            {"platform", d.platform},
            {"online", online(d.id)},
            {"addr", d.addr},
            {"last_seen", d.last_seen ? Json(*d.last_seen) : Json(nullptr)}};
  }

  Json devices_json() const {
    Json out = Json::array();
    for (const auto& d : devices) out.push_back(device_json(d));
    return out;
  }

  // Sends `event` on the links of every device of the account but `except`.
  void tell_others(const std::string& except, const Json& event) {
    // Serialized once for all links. `try_send` does not wait, so a slow client cannot hold up the
    // lock; an event that finds its channel full is not queued.
    std::string text = wisko_base::json::dump(event);
    for (auto& [n, link] : links) {
      if (link.device != except)
        link.out->try_send(boost::system::error_code{}, Command::text, text);
    }
  }

  // Only queues the request, so events queued earlier still go out first. The link stays in
  // `links`, and the device online, until its coroutine ends.
  void close_links_of(const std::string& device) {
    for (auto& [n, link] : links) {
      if (link.device == device)
        link.out->try_send(boost::system::error_code{}, Command::close, "");
    }
  }

  void drop_sessions_of(const std::string& device) {
    std::erase_if(sessions, [&](const auto& s) { return s.second == device; });
  }

  // Run before each request is routed, so handlers need no expiry check: what they do not find is
  // expired, used or unknown.
  void drop_expired() {
    auto now = Clock::now();
    std::erase_if(codes, [&](const auto& c) { return c.second.expires <= now; });
    std::erase_if(apps, [&](const auto& a) { return a.second.expires <= now; });
  }

  // A completed sign-in: the device joins the account (or is renamed) with a fresh token.
  Json open_session(const Signing& who) {
    // A device that signs in again keeps its address and `last_seen`; only its name and platform
    // are replaced.
    if (Device* d = find_device(who.endpoint)) {
      d->name = who.name;
      d->platform = who.platform;
    } else {
      devices.push_back(Device{who.endpoint, who.name, who.platform, nullptr, std::nullopt});
    }
    // The old token and the links opened with it end here, so the device must connect again with
    // the new token.
    drop_sessions_of(who.endpoint);
    close_links_of(who.endpoint);
    std::string token = "tok-" + random_hex(24);
    sessions[token] = who.endpoint;
    tell_others(who.endpoint, {{"type", "devices_changed"}});
    return {{"token", token}, {"user", options.user}, {"device_id", who.endpoint}};
  }

  // The scheme must match exactly, with one space. A missing header arrives as an empty string and
  // fails here like a wrong one.
  std::optional<std::string> session_device(std::string_view authorization) const {
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization.substr(0, kBearer.size()) != kBearer) return std::nullopt;
    auto it = sessions.find(std::string(authorization.substr(kBearer.size())));
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }

  // --- HTTP ---

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // A missing name or platform becomes empty text; a missing or empty endpoint id makes the whole
  // start invalid.
  static std::optional<Signing> signing(const Json& body) {
    auto endpoint = text_member(body, "endpoint_id");
    if (!endpoint || endpoint->empty()) return std::nullopt;
    return Signing{*endpoint, text_member(body, "device_name").value_or(""),
                   text_member(body, "platform").value_or("")};
  }

  Reply answer(const RecordedRequest& r, const std::string& base) override {
    // Log lines are gathered under the lock and passed on after it is released. The log callback
    // may then ask for the devices or the link count, which would otherwise deadlock on the same
    // mutex.
    std::vector<std::string> lines;
    Reply reply;
    {
      std::lock_guard lock(mutex);
      drop_expired();
      reply = route(r, base, lines);
    }
    for (const auto& line : lines) log(line);
    return reply;
  }

  // Pages, relays and the sign-in calls come first, as they need no token. From there on, a path
  // under "/api/" without a valid token gets 401 even when it is unknown, and handlers receive the
  // device that the token belongs to.
  Reply route(const RecordedRequest& r, const std::string& base, std::vector<std::string>& lines) {
    const std::string& m = r.method;
    const std::string path(path_of(r.target));
    if (m == "GET" && path == "/device") return approve_code(r);
    if (m == "GET" && path == "/signin") return approve_app(r);
    if (m == "GET" && path == "/api/relays") return ok({{"relays", Json::array()}});
    if (m == "POST" && path == "/api/auth/device/start") return start_code(r, base, lines);
    if (m == "POST" && path == "/api/auth/device/poll") return poll_code(r, lines);
    if (m == "POST" && path == "/api/auth/app/start") return start_app(r, base, lines);
    if (m == "POST" && path == "/api/auth/app/exchange") return exchange(r, lines);
    if (!path.starts_with("/api/")) return Reply::error(404, "not found");

    auto device = session_device(r.header("Authorization").value_or(""));
    if (!device) return Reply::error(401, "unauthorized");
    if (m == "GET" && path == "/api/me") {
      return ok(
          {{"user", options.user},
           {"device_id", *device},
           {"devices", devices_json()},
           {"limits",
            {{"relay_bytes_month", 0},
             {"max_devices", 0},
             {"invites", 0},
             {"max_concurrent_transfers", 0},
             {"max_transfer_bytes", 0}}},
           {"usage",
            {{"month", "2026-01"}, {"relay_bytes_used", 0}, {"transfers", 0}, {"bytes_total", 0}}},
           {"relays", Json::array()},
           {"relay_blocked", false}});
    }
    if (m == "GET" && path == "/api/contacts") return ok({{"contacts", Json::array()}});
    if (m == "POST" && path == "/api/auth/logout") {
      // The device stays in the account's list; only its token and its links end.
      drop_sessions_of(*device);
      close_links_of(*device);
      return ok(Json::object());
    }
    if (m == "POST" && path == "/api/devices/addr") return publish_addr(r, *device);
    if (m == "POST" && path == "/api/devices/rename") return rename(r, *device);
    if (m == "POST" && path == "/api/transfers/knock") return knock(r, *device);
    constexpr std::string_view kDevices = "/api/devices/";
    constexpr std::string_view kResolve = "/resolve";
    // The size check also covers "/api/devices/resolve": its 20 characters match both the
    // 13-character prefix and the 8-character suffix, which share a slash. Without the check, the
    // length computed below would wrap around.
    if (m == "GET" && path.starts_with(kDevices) && path.ends_with(kResolve) &&
        path.size() > kDevices.size() + kResolve.size()) {
      // Decoded after cutting, so an escaped slash in the id cannot shift where it ends; '+' stays
      // a plus in a path.
      std::string id = decode(std::string_view(path).substr(
                                  kDevices.size(), path.size() - kDevices.size() - kResolve.size()),
                              false);
      const Device* d = find_device(id);
      if (!d) return Reply::error(404, "unknown device");
      return ok({{"device", device_json(*d)}, {"user", options.user}, {"relation", "own"}});
    }
    if (m == "DELETE" && path.starts_with(kDevices) && path.size() > kDevices.size()) {
      // A signed-in device may remove any device of the account, itself included.
      return remove_device(decode(std::string_view(path).substr(kDevices.size()), false));
    }
    // Accepted without effect, so that a client making these calls meets no error.
    if (m == "POST" && (path == "/api/transfers/report" || path == "/api/debug/panic" ||
                        path == "/api/devices/push")) {
      return ok(Json::object());
    }
    // There is only one account, so no request can find another person.
    if (m == "POST" && path == "/api/contacts/request") {
      return Reply::error(404, "no account with that email");
    }
    if (m == "POST" && path.starts_with("/api/contacts/"))
      return Reply::error(404, "unknown contact");
    return Reply::error(404, "not found");
  }

  Reply start_code(const RecordedRequest& r, const std::string& base,
                   std::vector<std::string>& lines) {
    auto body = body_object(r);
    auto who = body ? signing(*body) : std::nullopt;
    if (!who) return Reply::error(400, "missing endpoint_id");
    std::string device_code = "dc-" + random_hex(16);
    std::string user_code = random_user_code();
    // Two separate codes: the secret one goes only to the device in the reply, while the short one
    // is shown and printed and can do no more than approve.
    codes[device_code] = PendingCode{user_code, *who, false, Clock::now() + options.sign_in_expiry};
    std::string url = base + "/device?code=" + user_code;
    // The name comes from the request, so control characters are replaced to keep this a single
    // line.
    lines.push_back("sign-in \"" + printable(who->name) + "\": open " + url);
    return ok({{"device_code", device_code},
               {"user_code", user_code},
               {"verification_url", url},
               {"interval_secs", 1},
               {"expires_in", options.sign_in_expiry.count()}});
  }

  Reply approve_code(const RecordedRequest& r) {
    auto user_code = query_value(r.target, "code");
    // Opened without a code, the page offers a form that leads back to this same path with the
    // code in the query.
    if (!user_code || user_code->empty()) {
      return page(200, "Sign in to Wisko",
                  "<form action=\"/device\"><p>The code your device shows: <input name=\"code\" "
                  "autofocus> <button>Approve</button></p></form>");
    }
    // The map is keyed by device code, so the user code is looked for entry by entry.
    for (auto& [dc, pending] : codes) {
      if (pending.user_code != *user_code) continue;
      // Only marks the sign-in; the device joins the account at its next poll. Opening the page
      // again before that poll succeeds again.
      pending.approved = true;
      return page(200, "Device signed in",
                  "<p>Code " + html_escape(*user_code) + ": <b>" + html_escape(pending.who.name) +
                      "</b> is signed in to your Wisko account. You can close this page.</p>");
    }
    return page(404, "Unknown code",
                "<p>The code " + html_escape(*user_code) +
                    " is not waiting for approval: it expired or was used. Start the sign-in "
                    "again in the app.</p>");
  }

  Reply poll_code(const RecordedRequest& r, std::vector<std::string>& lines) {
    auto body = body_object(r);
    auto device_code = body ? text_member(*body, "device_code") : std::nullopt;
    // A body without a device code is treated like a code that is not found and is answered as
    // expired.
    auto it = device_code ? codes.find(*device_code) : codes.end();
    // An expired code is gone already.
    if (it == codes.end()) return ok({{"status", "expired"}});
    if (!it->second.approved) return ok({{"status", "pending"}});
    // Copied, because erasing the entry destroys the original. Erasing it makes the code good for
    // one token only: a second poll finds nothing.
    Signing who = it->second.who;
    codes.erase(it);
    Json answer = open_session(who);
    answer["status"] = "approved";
    lines.push_back("signed in \"" + printable(who.name) + "\"");
    return ok(answer);
  }

  // Unlike the device-code flow, this one needs a challenge: the reply gives only the pending id,
  // and the code travels through the page's link.
  Reply start_app(const RecordedRequest& r, const std::string& base,
                  std::vector<std::string>& lines) {
    auto body = body_object(r);
    auto who = body ? signing(*body) : std::nullopt;
    auto challenge = body ? text_member(*body, "code_challenge") : std::nullopt;
    if (!who) return Reply::error(400, "missing endpoint_id");
    if (!challenge) return Reply::error(400, "missing code_challenge");
    std::string pending = "p-" + random_hex(16);
    apps[pending] =
        PendingApp{*challenge, *who, std::nullopt, Clock::now() + options.sign_in_expiry};
    std::string url = base + "/signin?pending=" + pending;
    lines.push_back("sign-in \"" + printable(who->name) + "\": open " + url);
    return ok({{"pending", pending},
               {"google_url", nullptr},
               {"email_url", url},
               {"expires_in", options.sign_in_expiry.count()}});
  }

  Reply approve_app(const RecordedRequest& r) {
    auto pending = query_value(r.target, "pending");
    auto it = pending ? apps.find(*pending) : apps.end();
    if (it == apps.end()) {
      return page(404, "Unknown sign-in",
                  "<p>This sign-in expired or was used. Start it again in the app.</p>");
    }
    // Created at the first visit and then kept, so reloading the page shows the same link and does
    // not void one already opened.
    if (!it->second.code) it->second.code = "c-" + random_hex(16);
    // Built unescaped, then escaped as a whole wherever it is put into the page; the browser turns
    // "&amp;" back into '&' when the link is followed.
    std::string link = "wisko://auth?pending=" + it->first + "&code=" + *it->second.code;
    return page(200, "Finish signing in",
                "<p><a href=\"" + html_escape(link) + "\">Open Wisko</a> to finish signing in <b>" +
                    html_escape(it->second.who.name) +
                    "</b>.</p><p>Where the browser does not open it, hand the link to the "
                    "program: <code>wisko-desktop '" +
                    html_escape(link) + "'</code></p>");
  }

  Reply exchange(const RecordedRequest& r, std::vector<std::string>& lines) {
    auto body = body_object(r);
    if (!body) return Reply::error(400, "invalid body");
    auto pending = text_member(*body, "pending");
    auto it = pending ? apps.find(*pending) : apps.end();
    if (it == apps.end()) return Reply::error(400, "unknown pending sign-in");
    // Before the page was opened there is no code, and the first test refuses whatever was sent.
    if (!it->second.code || text_member(*body, "code") != it->second.code) {
      return Reply::error(400, "invalid code");
    }
    auto verifier = text_member(*body, "code_verifier");
    // The challenge was the S256 hash of a verifier that the starter kept, so a code picked up
    // from the link is useless without that verifier.
    if (!verifier || s256_challenge(*verifier) != it->second.challenge) {
      return Reply::error(400, "invalid code verifier");
    }
    // Reached only when each check has passed, so a failed attempt leaves the sign-in pending. The
    // copy is needed because the entry is erased next, which also bars a second exchange.
    Signing who = it->second.who;
    apps.erase(it);
    lines.push_back("signed in \"" + printable(who.name) + "\"");
    return ok(open_session(who));
  }

  Reply publish_addr(const RecordedRequest& r, const std::string& device) {
    auto body = body_object(r);
    if (!body || !body->contains("addr") || !(*body)["addr"].is_object()) {
      return Reply::error(400, "missing addr");
    }
    const Json& addr = (*body)["addr"];
    Device* d = find_device(device);
    if (!d) return Reply::error(404, "unknown device");
    // Publishing the same address again succeeds without an event, so a client may repeat it
    // without making the others reload their lists.
    if (d->addr != addr) {
      d->addr = addr;
      tell_others(device, {{"type", "devices_changed"}});
    }
    return ok(Json::object());
  }

  Reply rename(const RecordedRequest& r, const std::string& device) {
    auto body = body_object(r);
    auto name = body ? text_member(*body, "name") : std::nullopt;
    if (!name) return Reply::error(400, "missing name");
    Device* d = find_device(device);
    if (!d) return Reply::error(404, "unknown device");
    // As with addresses, an unchanged name is accepted but not announced.
    if (d->name != *name) {
      d->name = *name;
      tell_others(device, {{"type", "devices_changed"}});
    }
    return ok(Json::object());
  }

  Reply remove_device(const std::string& id) {
    if (!find_device(id)) return Reply::error(404, "unknown device");
    // With the device gone from the list, its closing links find no entry later and announce no
    // offline presence; the others hear only of the changed list.
    std::erase_if(devices, [&](const Device& d) { return d.id == id; });
    drop_sessions_of(id);
    close_links_of(id);
    tell_others(id, {{"type", "devices_changed"}});
    return ok(Json::object());
  }

  Reply knock(const RecordedRequest& r, const std::string& device) {
    auto body = body_object(r);
    if (!body) return Reply::error(400, "invalid body");
    auto target = text_member(*body, "device_id");
    auto total = body->find("total_bytes");
    // The total must be a non-negative whole number: -1 and 1.5 are refused.
    if (!target || total == body->end() || !total->is_number_unsigned()) {
      return Reply::error(400, "invalid knock");
    }
    Json event = {{"type", "knock"},
                  {"from_device", device},
                  {"from_user", options.user.value("name", "")},
                  {"root_name", text_member(*body, "root_name").value_or("")},
                  {"total_bytes", *total}};
    std::string text = wisko_base::json::dump(event);
    // Reaches each open link of the target. When it has none, nothing is kept for later, and the
    // caller still gets a success.
    for (auto& [n, link] : links) {
      if (link.device == *target)
        link.out->try_send(boost::system::error_code{}, Command::text, text);
    }
    return ok(Json::object());
  }

  // --- the presence link ---

  template <class Stream>
  wisko_base::Task<void> run(Stream stream, HttpRequest request) {
    // Checks the token before the WebSocket handshake, so a refused client sees a plain 401. The
    // lock is held in short blocks that contain no `co_await`, as a suspended coroutine would keep
    // the others waiting and might resume on another thread.
    std::optional<std::string> device;
    {
      std::lock_guard lock(mutex);
      device = session_device(std::string(request[http::field::authorization]));
    }
    if (!device) {
      http::response<http::string_body> refused{http::status::unauthorized, request.version()};
      refused.set(http::field::content_type, "application/json");
      refused.body() = R"({"error":"unauthorized"})";
      refused.keep_alive(false);
      refused.prepare_payload();
      co_await http::async_write(stream, refused, kAwait);
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    ws.read_message_max(1024 * 1024);
    auto [ec] = co_await ws.async_accept(request, kAwait);
    if (ec) co_return;

    auto executor = co_await asio::this_coro::executor;
    // Holds up to 256 commands; senders drop what does not fit.
    auto channel = std::make_shared<CommandChannel>(executor, 256);
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      id = next_link++;
      // Read before the link is added, as afterwards it would always be true. A second link of a
      // device already online is thus not announced.
      bool was_online = online(*device);
      links[id] = Link{*device, channel};
      if (Device* d = find_device(*device)) d->last_seen = unix_now();
      if (!was_online) {
        tell_others(*device, {{"type", "presence"},
                              {"user_id", options.user.value("id", "")},
                              {"device_id", *device},
                              {"online", true}});
      }
    }

    // What the client sends is discarded, but the reading must go on: Beast handles pings, pongs
    // and close frames within a read, and a failed read is how a lost connection is noticed.
    auto reader = [&]() -> wisko_base::Task<void> {
      beast::flat_buffer buffer;
      for (;;) {
        buffer.clear();
        auto [rec, n] = co_await ws.async_read(buffer, kAwait);
        if (rec) co_return;  // the client's pings need no answer: our own pings keep it up
      }
    };
    // Sends all frames of the open link, one after another, because Beast does not allow
    // overlapping writes on a stream.
    auto writer = [&]() -> wisko_base::Task<void> {
      for (;;) {
        auto [cec, c, data] = co_await channel->async_receive(kAwait);
        if (cec) co_return;
        if (c == Command::close) {
          co_await ws.async_close(websocket::close_code::policy_error, kAwait);
          co_return;
        }
        if (c == Command::ping) {
          auto [pec] = co_await ws.async_ping({}, kAwait);
          if (pec) co_return;
          continue;
        }
        ws.text(true);
        auto [wec, n] = co_await ws.async_write(asio::buffer(data), kAwait);
        if (wec) co_return;
      }
    };
    auto pinger = [&]() -> wisko_base::Task<void> {
      asio::steady_timer timer(executor);
      for (;;) {
        timer.expires_after(options.ping_interval);
        auto [tec] = co_await timer.async_wait(kAwait);
        if (tec) co_return;
        // Queued and not sent from here, so that a ping cannot overlap the writer's work.
        channel->try_send(boost::system::error_code{}, Command::ping, "");
      }
    };
    // The first of the three to finish cancels the others, and all have ended before this line
    // resumes. The lambdas' references to the stream and the channel therefore stay valid while
    // they run.
    co_await (reader() || writer() || pinger());

    std::lock_guard lock(mutex);
    // Removed before `online` is asked, so the device counts as offline only if this was its last
    // link.
    links.erase(id);
    if (!online(*device)) {
      // A device removed from the account has no entry any more, and nothing is announced for it.
      if (Device* d = find_device(*device)) {
        d->last_seen = unix_now();
        tell_others(*device, {{"type", "presence"},
                              {"user_id", options.user.value("id", "")},
                              {"device_id", *device},
                              {"online", false}});
      }
    }
  }

  wisko_base::Task<void> serve(PlainStream stream, HttpRequest request) override {
    // The frame keeps this object alive while it runs.
    auto self = shared_from_this();
    co_await run(std::move(stream), std::move(request));
  }
  wisko_base::Task<void> serve(TlsStream stream, HttpRequest request) override {
    // Held for the same reason as in the overload above.
    auto self = shared_from_this();
    co_await run(std::move(stream), std::move(request));
  }
};

std::shared_ptr<AccountKeeping> AccountKeeping::attach(FakeDirectory& directory,
                                                       AccountKeepingOptions options) {
  // Set as both model and upgrade route, so a token issued over HTTP is known when a link presents
  // it.
  auto impl = std::make_shared<Impl>(std::move(options));
  directory.set_model(impl);
  directory.set_upgrade_route(impl);
  return std::shared_ptr<AccountKeeping>(new AccountKeeping(impl));
}

// Builds a fresh value under the lock, so the caller may read it while requests go on.
Json AccountKeeping::devices() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->devices_json();
}

// Counts connections, not devices: two links of one device count twice, and a link told to close
// counts until its coroutine has ended.
std::size_t AccountKeeping::live_links() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->links.size();
}

}  // namespace wisko_test

/*
 * Runs an HTTP or HTTPS server on a loopback port with one background thread, standing in for the
 * directory that a client under test talks to. The accept loop gives each connection its own
 * coroutine, which reads a request, records it if recording is on, and gets its answer from a
 * scripted reply first, then from an installed model, or else from the built-in account. WebSocket
 * upgrades under "/api/ws" skip that choice and go to the upgrade route. Tests call the public
 * methods from their own threads, so the state they share with the server thread is kept behind
 * one mutex. Starting must finish before calls are made, and destruction stops the thread before
 * it frees the connections.
 */
#include "fake_directory/fake_directory.hpp"

#include <sodium.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fake_directory/upgrade.hpp"

namespace wisko_test {

using wisko_base::Task;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so the coroutines below must look at that element to notice a closed connection.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
// which a plain char above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Reply ok(const Json& body) {
  Reply r;
  r.body = wisko_base::json::dump(body);
  return r;
}

// Malformed JSON, a body that is not an object, a missing key and a non-string value all come back
// as nullopt, so callers need a single check.
std::optional<std::string> body_text(const RecordedRequest& r, const char* key) {
  auto parsed = wisko_base::json::parse(r.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find(key);
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// substr clamps its length, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
// The size test has to come first, because the unsigned subtraction would wrap for a string
// shorter than the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Json signed_in(const FakeAccount& a) {
  return {{"token", a.issued_token}, {"user", a.user}, {"device_id", a.device_id}};
}

// Called when a sign-in starts; open_session reads these fields when it completes. There is one
// pair per account, so a later start overwrites the device noted by an earlier one. A missing
// endpoint_id becomes "", which keeps the device out of the list.
void note_signing_device(const RecordedRequest& r, FakeAccount& a) {
  a.signing_endpoint = body_text(r, "endpoint_id").value_or("");
  a.signing_device_name = body_text(r, "device_name").value_or("");
}

// A completed sign-in opens a session for the device that signed in.
void open_session(FakeAccount& a) {
  // The account holds one session at a time: a new sign-in replaces the token and endpoint of the
  // previous one.
  a.session_token = a.issued_token;
  a.session_endpoint = a.signing_endpoint;
  if (!a.register_signed_in_device || a.signing_endpoint.empty()) return;
  if (!a.devices.is_array()) a.devices = Json::array();
  for (const auto& d : a.devices) {
    // A device that signs in again keeps its existing entry, including its name and address, and
    // gets no duplicate.
    if (d.is_object() && d.value("id", "") == a.signing_endpoint) return;
  }
  a.devices.push_back({{"id", a.signing_endpoint},
                       {"name", a.signing_device_name},
                       {"platform", "linux"},
                       {"online", false},
                       {"addr", nullptr},
                       {"last_seen", nullptr}});
}

// Renames the entry of the device that holds the session; the request body carries only the new
// name. Without a string "name" nothing changes.
void rename_session_device(const RecordedRequest& r, FakeAccount& a) {
  auto name = body_text(r, "name");
  if (!name || !a.devices.is_array()) return;
  for (auto& d : a.devices) {
    if (d.is_object() && d.value("id", "") == a.session_endpoint) d["name"] = *name;
  }
}

// Builds a new array without the matching entries, so an unknown id leaves the list as it was. The
// session is not touched, even if the removed device holds it.
void remove_listed_device(const std::string& id, FakeAccount& a) {
  if (!a.devices.is_array()) return;
  Json kept = Json::array();
  for (auto& d : a.devices) {
    if (!(d.is_object() && d.value("id", "") == id)) kept.push_back(d);
  }
  a.devices = std::move(kept);
}

// "/api/contacts/<user id>/<action>" for the four actions; other contact routes change nothing.
void apply_contact_action(const std::string& target, FakeAccount& a) {
  // The caller must have checked the prefix. For "/api/contacts/u-2/accept" the rest is
  // "u-2/accept", which splits into user "u-2" and action "accept".
  std::string rest = target.substr(std::string("/api/contacts/").size());
  auto slash = rest.find('/');
  if (slash == std::string::npos || !a.contacts.is_array()) return;
  std::string user_id = rest.substr(0, slash);
  std::string action = rest.substr(slash + 1);
  Json kept = Json::array();
  for (auto& c : a.contacts) {
    bool match = c.is_object() && c.contains("user") && c["user"].is_object() &&
                 c["user"].value("id", "") == user_id;
    // Declining and removing both drop the contact by not copying it; accepting and blocking keep
    // it with a new status.
    if (match && (action == "decline" || action == "remove")) continue;
    if (match && action == "accept") c["status"] = "accepted";
    if (match && action == "block") c["status"] = "blocked";
    kept.push_back(c);
  }
  a.contacts = std::move(kept);
}

// The model's answer for every route the client calls.
Reply model_answer(const RecordedRequest& r, FakeAccount& a, const std::string& base) {
  const std::string& m = r.method;
  const std::string& t = r.target;
  // The routes down to the "/api/" check need no token, since a client uses them before it has a
  // session. The caller holds the mutex throughout, because many branches change the account.
  if (m == "GET" && t == "/api/relays") return ok({{"relays", a.relays}});
  if (m == "POST" && t == "/api/auth/device/start") {
    note_signing_device(r, a);
    return ok({{"device_code", a.device_code},
               {"user_code", a.user_code},
               {"verification_url", base + "/device"},
               {"interval_secs", 1},
               {"expires_in", 600}});
  }
  if (m == "POST" && t == "/api/auth/device/poll") {
    // A missing device_code is an empty optional, which also compares unequal and gets the 400.
    if (body_text(r, "device_code") != a.device_code)
      return Reply::error(400, "unknown device code");
    // With pending_polls at 2, the first two polls answer "pending" and the third gets the
    // outcome.
    if (a.pending_polls > 0) {
      --a.pending_polls;
      return ok({{"status", "pending"}});
    }
    // An outcome other than "approved" is passed on as the status and opens no session.
    if (a.poll_outcome != "approved") return ok({{"status", a.poll_outcome}});
    open_session(a);
    Json answer = signed_in(a);
    answer["status"] = "approved";
    return ok(answer);
  }
  if (m == "POST" && t == "/api/auth/app/start") {
    auto challenge = body_text(r, "code_challenge");
    if (!challenge) return Reply::error(400, "missing code_challenge");
    note_signing_device(r, a);
    // The counter gives each start its own id, so several browser sign-ins can wait with separate
    // challenges.
    std::string pending = "p-" + std::to_string(a.next_pending++);
    a.challenges[pending] = *challenge;
    return ok({{"pending", pending},
               {"google_url", nullptr},
               {"email_url", base + "/signin?pending=" + pending},
               {"expires_in", 600}});
  }
  if (m == "POST" && t == "/api/auth/app/exchange") {
    auto pending = body_text(r, "pending");
    auto it = pending ? a.challenges.find(*pending) : a.challenges.end();
    if (it == a.challenges.end()) return Reply::error(400, "unknown pending sign-in");
    if (body_text(r, "code") != a.app_code) return Reply::error(400, "invalid code");
    auto verifier = body_text(r, "code_verifier");
    // The PKCE check: hashing the verifier must give the challenge stored at the start. A failed
    // attempt leaves the entry in place, so the same pending id can be tried again.
    if (!verifier || s256_challenge(*verifier) != it->second) {
      return Reply::error(400, "invalid code verifier");
    }
    // A pending id works once; a second exchange with it gets "unknown pending sign-in".
    a.challenges.erase(it);
    open_session(a);
    return ok(signed_in(a));
  }

  if (!starts_with(t, "/api/")) return Reply::error(404, "not found");
  // The test for an empty token stops a bare "Bearer " header from matching while nobody is signed
  // in.
  bool session =
      !a.session_token.empty() && r.header("Authorization") == "Bearer " + a.session_token;
  if (!session) return Reply::error(401, "unauthorized");

  if (m == "GET" && t == "/api/me") {
    return ok({{"user", a.user},
               {"device_id", a.device_id},
               {"devices", a.devices},
               {"limits", a.limits},
               {"usage", a.usage},
               {"relays", a.relays},
               {"relay_blocked", false}});
  }
  if (m == "GET" && t == "/api/contacts") return ok({{"contacts", a.contacts}});
  if (m == "POST" && t == "/api/auth/logout") {
    // Only the token is cleared; the device list and the session's endpoint stay.
    a.session_token.clear();
    return ok(Json::object());
  }
  if (m == "GET" && starts_with(t, "/api/devices/") && ends_with(t, "/resolve")) {
    // 13 is the length of "/api/devices/" and 8 that of "/resolve". "/api/devices/d1/resolve" has
    // 23 characters, which leaves 2 for the id "d1".
    std::string id = t.substr(13, t.size() - 13 - 8);
    auto it = a.resolved.find(id);
    if (it == a.resolved.end()) return Reply::error(404, "unknown device");
    return ok(it->second);
  }
  // Posts that are acknowledged with an empty object. Of these only the rename changes the
  // account.
  static const std::array<std::string_view, 7> kPosts = {
      "/api/devices/addr",     "/api/devices/push",     "/api/devices/rename", "/api/debug/panic",
      "/api/contacts/request", "/api/transfers/report", "/api/transfers/knock"};
  bool simple_post = m == "POST" && std::find(kPosts.begin(), kPosts.end(), t) != kPosts.end();
  bool contact_post = m == "POST" && starts_with(t, "/api/contacts/");
  bool device_delete = m == "DELETE" && starts_with(t, "/api/devices/");
  if (m == "POST" && t == "/api/devices/rename") rename_session_device(r, a);
  if (device_delete) remove_listed_device(t.substr(13), a);
  // "/api/contacts/request" also has the contacts prefix, so simple_post keeps it away from the
  // code that expects a user id and an action.
  if (contact_post && !simple_post) apply_contact_action(t, a);
  if (simple_post || contact_post || device_delete) return ok(Json::object());
  return Reply::error(404, "not found");
}

}  // namespace

// Names are compared without regard to case, and the first match wins if a header is repeated.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::error(unsigned status, std::string_view message) {
  Reply r;
  r.status = status;
  r.body = wisko_base::json::dump(Json{{"error", std::string(message)}});
  return r;
}

// The 32-byte digest becomes 43 characters of unpadded URL-safe base64 plus a terminating zero,
// which fits in the 64-byte buffer. This is the form PKCE's S256 method uses, so it can be
// compared directly with a client's challenge.
std::string s256_challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  char out[64];
  sodium_bin2base64(out, sizeof out, digest.data(), digest.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

struct FakeDirectory::Impl {
  // Held by pointer so that the destructor can destroy it ahead of the other members. The hint of
  // 1 fits the single thread that runs it.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<tcp::acceptor> acceptor;
  // Empty means plain HTTP; base_url and accept_loop both decide by it.
  std::optional<ssl::context> tls;
  std::uint16_t port = 0;
  std::thread thread;

  // Guards the requests, scripts, account, route and model below. The port, the TLS context and
  // the record flag need no lock: they are set before the thread starts and only read afterwards.
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  // Keyed by method and exact target, query string included. Each queue is used up in order, and
  // once it is empty the model answers again.
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripted;
  FakeAccount account;
  std::shared_ptr<UpgradeRoute> upgrade;
  std::shared_ptr<DirectoryModel> model;
  bool record = true;

  std::string base_url() const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }

  // Picks the reply in order of precedence: script, built-in account, installed model.
  Reply answer_for(const RecordedRequest& rec) {
    std::shared_ptr<DirectoryModel> other;
    {
      std::lock_guard lock(mutex);
      if (record) requests.push_back(rec);
      auto it = scripted.find({rec.method, rec.target});
      if (it != scripted.end() && !it->second.empty()) {
        Reply r = std::move(it->second.front());
        it->second.pop_front();
        return r;
      }
      if (!model) return model_answer(rec, account, base_url());
      // Copied so that the model is called without the mutex, which is not recursive. The model
      // may then use the directory's own locking methods, and it stays alive if set_model replaces
      // it meanwhile.
      other = model;
    }
    return other->answer(rec, base_url());
  }

  // Parks a connection for an hour, keeping its socket open without sending anything. Destroying
  // the directory ends the wait early.
  Task<void> hold() {
    asio::steady_timer timer(*io, std::chrono::hours(1));
    co_await timer.async_wait(kAwait);
  }

  // Handles one connection, one request per turn of the loop, until an error or a reply that
  // closes it. The stream is taken by value so that the coroutine owns the socket, which closes
  // when the coroutine ends.
  template <class Stream>
  Task<void> serve(Stream stream) {
    // Lives outside the loop because a read may already pick up bytes of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each turn needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
      if (ec) co_return;
      HttpRequest req = parser.release();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      rec.body = req.body();
      rec.at = std::chrono::steady_clock::now();

      // Upgrades are recorded but never reach scripts or models. The prefix match lets a query
      // string follow the path.
      if (iequals(req[http::field::upgrade], "websocket") && starts_with(rec.target, "/api/ws")) {
        std::shared_ptr<UpgradeRoute> route;
        {
          std::lock_guard lock(mutex);
          if (record) requests.push_back(rec);
          // Copied under the lock and used after it is released, since the mutex must not be held
          // while the coroutine is suspended.
          route = upgrade;
        }
        if (route) {
          // The route now owns the stream, so the loop cannot go on and must return.
          co_await route->serve(std::move(stream), std::move(req));
          co_return;
        }
        http::response<http::string_body> refused{http::status::not_found, req.version()};
        refused.body() = R"({"error":"no websocket route"})";
        refused.keep_alive(false);
        refused.prepare_payload();
        co_await http::async_write(stream, refused, kAwait);
        co_return;
      }

      // The reply is chosen before any delay, so the request shows up in requests() at once, and
      // later edits to the account do not alter this answer.
      Reply reply = answer_for(rec);
      if (reply.delay.count() > 0) {
        // Suspends this connection only; the thread goes on serving the others.
        asio::steady_timer timer(*io, reply.delay);
        co_await timer.async_wait(kAwait);
      }
      if (reply.stall == Reply::Stall::BeforeStatus) {
        co_await hold();
        co_return;
      }
      http::response<http::string_body> res;
      res.version(req.version());
      res.result(reply.status);
      bool typed = false;
      for (const auto& [k, v] : reply.headers) {
        // insert keeps repeated headers, where set would replace the earlier one.
        res.insert(k, v);
        typed = typed || iequals(k, "Content-Type");
      }
      if (!typed && !reply.body.empty()) res.set(http::field::content_type, "application/json");
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (reply.stall == Reply::Stall::AfterHeaders) {
        // Has to follow prepare_payload, which sets the true length. With an empty body the header
        // says 1 instead of 0, so the client still waits for a byte.
        res.content_length(reply.body.size() + 1);  // announce more than ever comes
        http::response_serializer<http::string_body> sr{res};
        co_await http::async_write_header(stream, sr, kAwait);
        co_await hold();
        co_return;
      }
      auto [wec, written] = co_await http::async_write(stream, res, kAwait);
      if (wec || !res.keep_alive() || reply.close_after) co_return;
    }
  }

  // Each connection gets a detached coroutine, so a stalled one does not keep others from being
  // accepted. An accept error ends the loop for good.
  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kAwait);
      if (ec) co_return;
      if (tls) {
        asio::co_spawn(*io, handshake_then_serve(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(*io, serve(PlainStream(std::move(socket))), asio::detached);
      }
    }
  }

  Task<void> handshake_then_serve(tcp::socket socket) {
    TlsStream stream(std::move(socket), *tls);
    // Limits the handshake to 10 seconds, so a client that connects and goes silent does not keep
    // the coroutine waiting.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    if (ec) co_return;  // a client that refused the certificate
    // The deadline would otherwise carry over to the requests and cut off idle or deliberately
    // delayed connections.
    beast::get_lowest_layer(stream).expires_never();
    co_await serve(std::move(stream));
  }
};

std::unique_ptr<FakeDirectory> FakeDirectory::start(std::optional<TlsIdentity> tls) {
  FakeDirectoryOptions options;
  options.tls = std::move(tls);
  return start_with(std::move(options));
}

std::unique_ptr<FakeDirectory> FakeDirectory::start_with(FakeDirectoryOptions options) {
  // A repeated call returns 1, so only a negative result is a failure and several directories can
  // run in one process.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  // On the heap because the coroutines keep its address, which stays the same when ownership moves
  // to the FakeDirectory.
  auto impl = std::make_unique<Impl>();
  impl->record = options.record;
  if (const auto& tls = options.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  impl->acceptor.emplace(*impl->io,
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port));
  // Port 0 lets the system pick a free port, so the real number is read back for base_url.
  impl->port = impl->acceptor->local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(*impl->io, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([io = impl->io.get()] { io->run(); });
  return std::unique_ptr<FakeDirectory>(new FakeDirectory(std::move(impl)));
}

FakeDirectory::FakeDirectory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters. Once the loop is stopped and the thread joined, no coroutine can run; the
// acceptor goes before the io_context it refers to, and that goes while the Impl members used by
// parked coroutines still exist. It must not run on the server's own thread, which cannot join
// itself.
FakeDirectory::~FakeDirectory() {
  impl_->io->stop();
  impl_->thread.join();
  impl_->acceptor.reset();
  impl_->io.reset();  // destroys the sessions still parked (stalls, held connections)
}

std::uint16_t FakeDirectory::port() const { return impl_->port; }
std::string FakeDirectory::base_url() const { return impl_->base_url(); }

// Repeated calls for one route line up: two scripted replies answer the next two matching
// requests.
void FakeDirectory::script(std::string method, std::string target, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted[{std::move(method), std::move(target)}].push_back(std::move(reply));
}

// Returns a copy, so a test can walk through it while more requests arrive.
std::vector<RecordedRequest> FakeDirectory::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void FakeDirectory::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

// The change runs with the mutex held, so no request sees a half-made edit. It must not call other
// methods here that lock, or it would deadlock.
void FakeDirectory::edit(const std::function<void(FakeAccount&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->account);
}

FakeAccount FakeDirectory::account() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account;
}

// Affects later upgrades; a connection already handed over keeps the route it started with. A null
// route makes upgrades answer 404.
void FakeDirectory::set_upgrade_route(std::shared_ptr<UpgradeRoute> route) {
  std::lock_guard lock(impl_->mutex);
  impl_->upgrade = std::move(route);
}

// Passing null brings back the built-in account, whose state is kept while another model answers.
void FakeDirectory::set_model(std::shared_ptr<DirectoryModel> model) {
  std::lock_guard lock(impl_->mutex);
  impl_->model = std::move(model);
}

}  // namespace wisko_test

#pragma once
// A fake directory service for tests: listens on 127.0.0.1 with a port of its own choosing, over
// plain HTTP or HTTPS, records every request (method, raw target, headers, body) and answers
// either from what the test scripted for that route or from a small account model that knows
// every route the client calls (sign-in flows included).
//
// It runs on a thread of its own; every method here may be called from any thread.
// WebSocket: an upgrade request is handed to the `UpgradeRoute` set with `set_upgrade_route`
// (see upgrade.hpp); without one it is answered 404.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wisko_base/json.hpp"

namespace wisko_test {

using wisko_base::json::Json;

struct RecordedRequest {
  std::string method;  // "GET", "POST", "DELETE", ...
  std::string target;  // raw, as sent: "/api/devices/u%2F1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Stall {
    None,
    BeforeStatus,  // read the request, never answer
    AfterHeaders,  // send the status and headers (announcing the body), then nothing more
  };
  Reply() = default;
  Reply(unsigned status, std::string body) : status(status), body(std::move(body)) {}
  Reply& after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
  Reply& stalled(Stall how) {
    stall = how;
    return *this;
  }
  // Closes the connection right after the answer although the answer kept it alive, as a
  // server does with an idle connection.
  Reply& then_close() {
    close_after = true;
    return *this;
  }
  Reply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  unsigned status = 200;
  std::string body = "{}";  // sent as is: may be empty, not JSON, invalid UTF-8
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer starts
  Stall stall = Stall::None;
  bool close_after = false;

  // {"error": message}
  static Reply error(unsigned status, std::string_view message);
};

struct TlsIdentity {
  std::string cert_pem;  // the server certificate (and any intermediates)
  std::string key_pem;
};

// The account behind the model's answers. JSON members are the wire forms.
struct FakeAccount {
  std::string session_token;  // the bearer token routes that need a session accept; "" = none
  std::string issued_token = "tok-fake-0001";  // what a completed sign-in hands out
  Json user = {{"id", "u1"}, {"email", "ann@example.com"}, {"name", "Ann"}, {"is_admin", false}};
  std::string device_id = "d1";
  Json devices = Json::array();
  Json contacts = Json::array();
  Json relays = Json::array({"https://relay.example/"});
  Json limits = {{"relay_bytes_month", 0},
                 {"max_devices", 5},
                 {"invites", 3},
                 {"max_concurrent_transfers", 0},
                 {"max_transfer_bytes", 0}};
  Json usage = {
      {"month", "2026-01"}, {"relay_bytes_used", 0}, {"transfers", 0}, {"bytes_total", 0}};
  std::map<std::string, Json> resolved;  // endpoint id -> ResolvedDevice answer

  // Device-code sign-in: `pending_polls` polls answer "pending", then `poll_outcome`
  // ("approved" hands out `issued_token`; any other text is sent as the status).
  std::string device_code = "dc-0001";
  std::string user_code = "WISK-0001";
  int pending_polls = 1;
  std::string poll_outcome = "approved";

  // Browser sign-in: the code the return link carries, and the challenge of each pending id.
  std::string app_code = "code-0001";
  std::map<std::string, std::string> challenges;
  int next_pending = 1;

  // The device signing in (from the last start's body), and the device of the session a
  // completed sign-in opened. With `register_signed_in_device`, a completed sign-in adds that
  // device to `devices` (when not listed yet), as the service does.
  std::string signing_endpoint;
  std::string signing_device_name;
  std::string session_endpoint;
  bool register_signed_in_device = true;
  // The account changes the model makes: a rename renames the session's device in `devices`,
  // a device removal takes it out of `devices`, and a contact action changes `contacts` (accept
  // makes the status "accepted", block "blocked", decline and remove take the contact out).
};

class UpgradeRoute;

// Answers in place of the account model every request no script covers (account_keeping.hpp is
// one). Called on the fake's thread, without the fake's lock; `base` is the fake's base_url().
class DirectoryModel {
 public:
  virtual ~DirectoryModel() = default;
  virtual Reply answer(const RecordedRequest& request, const std::string& base) = 0;
};

struct FakeDirectoryOptions {
  std::optional<TlsIdentity> tls;  // plain HTTP without it
  std::uint16_t port = 0;          // 0: one of the system's choosing
  bool record = true;              // false: requests() stays empty (a long-running fake)
};

class FakeDirectory {
 public:
  // Plain HTTP without `tls`, else HTTPS with that certificate.
  static std::unique_ptr<FakeDirectory> start(std::optional<TlsIdentity> tls = std::nullopt);
  // Throws boost::system::system_error when the port cannot be had.
  static std::unique_ptr<FakeDirectory> start_with(FakeDirectoryOptions options);
  ~FakeDirectory();
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;

  // The next request with this method and raw target gets `reply` instead of the model's answer;
  // several replies for one route are used in order.
  void script(std::string method, std::string target, Reply reply);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  // Reads or changes the account model (under the fake's lock: keep it short).
  void edit(const std::function<void(FakeAccount&)>& change);
  FakeAccount account() const;

  // Hands upgrade requests for "/api/ws" to `route`.
  void set_upgrade_route(std::shared_ptr<UpgradeRoute> route);
  // Answers from `model` instead of the account model (nullptr: the account model again).
  void set_model(std::shared_ptr<DirectoryModel> model);

  struct Impl;

 private:
  explicit FakeDirectory(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// base64url(SHA-256(verifier)) without padding: the S256 code challenge, computed independently
// of the client's code.
std::string s256_challenge(std::string_view verifier);

}  // namespace wisko_test

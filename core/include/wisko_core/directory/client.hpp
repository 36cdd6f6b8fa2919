#pragma once
// The one client of the directory service's HTTP interface: JSON over HTTPS with a bearer token.
// Shared by reference counting; every operation may be awaited from any task, any number at once,
// over one pool of connections. No queue, no retry, no cache: each call runs in its caller's task.
//
// Failures, as their outermost texts:
//   "calling <path>"              the service cannot be reached (resolution, connection, TLS, the
//                                 total time-out before the status arrived, a bad base URL)
//   "decoding response of <path>" a success status whose body is not JSON of the expected shape
//   "<status> <path>: <message>"  any other status; the message is the body's `error` text, else
//                                 the raw body
// TLS is verified against the Mozilla root list built into the program, never the system's trust
// settings. Plain http is accepted only for a loopback host; redirects are not followed.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_base/json.hpp"
#include "wisko_core/directory/records.hpp"
#include "wisko_core/directory/secret.hpp"
#include "wisko_core/directory/signin.hpp"
#include "wisko_core/util.hpp"
#include "wisko_p2p/addr.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_core::directory {

using wisko_base::Status;
using wisko_base::Task;

struct ClientOptions {
  // From the start of connecting until the answer's body has been read.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // Tests only: further trusted roots (PEM) beside the built-in list. The engine never sets it.
  std::string extra_roots_pem;
};

enum class Method { Get, Post, Delete };

struct UpgradeTransport;

class DirectoryClient : public std::enable_shared_from_this<DirectoryClient> {
 public:
  // Every trailing "/" of `base_url` is removed; nothing else of it is checked here (a bad base
  // URL fails each call). Fails only when the TLS set-up cannot be built.
  static Result<std::shared_ptr<DirectoryClient>> create(boost::asio::any_io_executor executor,
                                                         std::string_view base_url,
                                                         std::optional<SecretToken> token,
                                                         ClientOptions options = {});
  ~DirectoryClient();

  const std::string& base_url() const { return base_url_; }
  std::optional<SecretToken> token() const;
  void set_token(std::optional<SecretToken> token);

  // One request: base URL + `path` (which begins with "/"); the body, when given, as compact JSON.
  // `R` is a record with `from_json`, or `Json` for an answer of any kind.
  template <class R>
  Task<Result<R>> call(Method method, std::string path, const Json* body = nullptr);

  // Operations of the directory's interface.
  Task<Result<MeResponse>> me();
  Task<Status> publish_addr(wisko_p2p::EndpointAddr addr);
  Task<Status> set_push_token(std::optional<std::string> token);
  Task<Status> report_panic(std::string version, std::string message);
  Task<Status> rename_device(std::string name);
  // Device ids are endpoint id texts (64 lowercase hexadecimal characters); anything else is
  // refused before a request is made ("invalid device id").
  Task<Status> remove_device(std::string device_id);
  Task<Result<std::vector<ContactInfo>>> contacts();
  Task<Status> request_contact(std::string email, std::optional<std::string> note);
  // `action` is one of "accept", "decline", "block", "remove"; the user id goes in as one
  // percent-encoded path segment and may not be empty, "." or "..".
  Task<Status> contact_action(std::string user_id, std::string action);
  Task<Result<ResolvedDevice>> resolve_device(std::string endpoint_id);
  Task<Status> report_transfer(TransferReport report);
  Task<Status> knock(std::string device_id, std::string root_name, std::uint64_t total_bytes,
                     std::optional<TransferId> transfer_id, std::uint32_t attempt);
  Task<Status> set_contact_auto_accept(std::string user_id, bool enabled);
  Task<Result<std::vector<std::string>>> relays();
  Task<Status> logout();

  // A GET of a full URL outside the directory's interface (the update feed and its packages),
  // with this client's rules: the built-in roots (and `options.extra_roots_pem`), plain http
  // only for a loopback host, no redirect followed, `options.timeout` for the whole exchange. No
  // token is sent. A body above `max_body` bytes is refused, not buffered. Failures, as their
  // outermost texts: "calling <url>" (unreachable, or a bad URL), "<status> <url>" (any status
  // but 2xx), "<url> is larger than <max_body> bytes".
  static Task<Result<std::string>> fetch(boost::asio::any_io_executor executor, std::string url,
                                         std::uint64_t max_body, ClientOptions options = {});

  // Sign-in exchanges.
  Task<Result<DeviceAuthStarted>> device_auth_start(wisko_p2p::EndpointId endpoint_id,
                                                    std::string device_name);
  // Nothing while the sign-in is pending.
  Task<Result<std::optional<DeviceAuthResult>>> device_auth_poll(std::string device_code);
  Task<Result<AppAuthStarted>> app_auth_start(wisko_p2p::EndpointId endpoint_id,
                                              std::string device_name, std::string code_challenge);
  Task<Result<DeviceAuthResult>> app_auth_exchange(std::string pending, std::string code,
                                                   std::string code_verifier);

 private:
  struct Impl;
  // The presence link's connection, made with this client's URL rules and trust.
  friend Task<Result<UpgradeTransport>> connect_upgrade_transport(
      const DirectoryClient& client, std::chrono::steady_clock::time_point deadline);
  DirectoryClient(std::string base_url, std::optional<SecretToken> token,
                  std::unique_ptr<Impl> impl);
  // Sends the request and gives the parsed JSON of a success answer, or the call's error.
  Task<Result<Json>> call_json(Method method, std::string path, const Json* body);

  const std::string base_url_;
  mutable std::shared_mutex token_mutex_;
  std::optional<SecretToken> token_;
  std::unique_ptr<Impl> impl_;
};

template <class R>
Task<Result<R>> DirectoryClient::call(Method method, std::string path, const Json* body) {
  auto value = co_await call_json(method, path, body);
  if (!value) co_return wisko_base::fail(std::move(value.error()));
  if constexpr (std::is_same_v<R, Json>) {
    co_return std::move(*value);
  } else {
    auto record = R::from_json(*value);
    if (!record) {
      co_return wisko_base::fail(std::move(record.error()).context("decoding response of " + path));
    }
    co_return std::move(*record);
  }
}

// One path segment, percent-encoded so that it cannot change the path's structure.
std::string encode_path_segment(std::string_view segment);

}  // namespace wisko_core::directory

// The directory's endpoints, each one call. Ids are checked and percent-encoded before they go
// into a path, so that no argument can name another resource ("", "." and ".." are refused, as
// encoding does not neutralise them).

#include <algorithm>
#include <array>

#include "wisko_base/percent.hpp"
#include "wisko_core/directory/client.hpp"

namespace wisko_core::directory {

using wisko_base::fail;

// This only encodes. The refusal of "", "." and ".." is made in `user_segment`, so code that
// builds a path straight from this result must make that check itself.
std::string encode_path_segment(std::string_view segment) {
  return wisko_base::percent::encode_component(segment);
}

namespace {

// Takes exactly 64 lower-case hex digits, the text of 32 bytes; upper-case digits are refused, not
// folded. Nothing that passes has a special meaning in a path, which is why the id is returned
// without encoding.
Result<std::string> device_segment(std::string_view id) {
  bool ok = id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
  if (!ok) return fail("invalid device id");
  return std::string(id);
}

// User ids have no fixed form here, so anything but the three refused texts is accepted and
// encoded. An empty id would otherwise give "/api/contacts//block", and a dot segment could be
// resolved away by whatever normalises the path.
Result<std::string> user_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return fail("invalid user id");
  return encode_path_segment(id);
}

// The match is exact and case-sensitive: "block" passes, "Block" does not. As the result can only
// be one of the listed words, it goes into the path without encoding. A new action has to be added
// to the list, and the array's size with it.
Result<std::string> action_segment(std::string_view action) {
  static constexpr std::array<std::string_view, 4> kActions = {"accept", "decline", "block",
                                                               "remove"};
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return fail("invalid contact action");
  }
  return std::string(action);
}

// Builds a JSON object from key and value pairs. The elements of an initializer list are const, so
// the values are copied, not moved; a key given twice keeps the later value.
Json object_of(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json out = Json::object();
  for (const auto& [key, value] : entries) out[key] = value;
  return out;
}

// The record of the relay answer: one required list of texts.
struct RelaysAnswer {
  std::vector<std::string> relays;
  static Result<RelaysAnswer> from_json(const Json& value) {
    static constexpr auto kFields = wisko_base::json::record<RelaysAnswer>(
        "RelaysResponse", wisko_base::json::field("relays", &RelaysAnswer::relays));
    return kFields.read(value);
  }
};

// Operations whose answer carries nothing they need: any JSON value, dropped.
Status dropped(Result<Json> answer) {
  // The error is handed on as it came, so a caller sees the same failure that `call` reported.
  if (!answer) return fail(std::move(answer.error()));
  return {};
}

}  // namespace

// Not a coroutine itself: it has no body that must outlive the call, so it can return the task of
// `call` directly. The methods that pass `&body` have to be coroutines, as their frame keeps the
// body alive.
Task<Result<MeResponse>> DirectoryClient::me() { return call<MeResponse>(Method::Get, "/api/me"); }

// Arguments are taken by value here and in the methods below: a coroutine keeps its parameters in
// its frame, while a reference could dangle once the caller's temporary is gone and the task is
// still suspended.
Task<Status> DirectoryClient::publish_addr(wisko_p2p::EndpointAddr addr) {
  // A named local, since `call` gets a pointer to it; it has to live until the awaited call has
  // ended.
  Json body = object_of({{"addr", addr.to_json()}});
  co_return dropped(co_await call<Json>(Method::Post, "/api/devices/addr", &body));
}

Task<Status> DirectoryClient::set_push_token(std::optional<std::string> token) {
  // The "token" key is sent in either case. Without a token the body is
  // {"kind":"apns","token":null}, so the absence is stated, not left out.
  Json body = object_of({{"kind", "apns"}, {"token", token ? Json(*token) : Json(nullptr)}});
  co_return dropped(co_await call<Json>(Method::Post, "/api/devices/push", &body));
}

Task<Status> DirectoryClient::report_panic(std::string version, std::string message) {
  Json body = object_of({{"version", version}, {"message", message}});
  co_return dropped(co_await call<Json>(Method::Post, "/api/debug/panic", &body));
}

Task<Status> DirectoryClient::rename_device(std::string name) {
  Json body = object_of({{"name", name}});
  co_return dropped(co_await call<Json>(Method::Post, "/api/devices/rename", &body));
}

Task<Status> DirectoryClient::remove_device(std::string device_id) {
  // A malformed id ends the coroutine here, before a request is made.
  auto segment = WISKO_CO_TRY(device_segment(device_id));
  co_return dropped(co_await call<Json>(Method::Delete, "/api/devices/" + segment));
}

Task<Result<std::vector<ContactInfo>>> DirectoryClient::contacts() {
  auto answer = co_await call<ContactsResponse>(Method::Get, "/api/contacts");
  // The error has to be passed on before `answer` is dereferenced; on success only the list is
  // moved out of the response record.
  if (!answer) co_return fail(std::move(answer.error()));
  co_return std::move(answer->contacts);
}

Task<Status> DirectoryClient::request_contact(std::string email, std::optional<std::string> note) {
  // As with the push token, a missing note is sent as an explicit null.
  Json body = object_of({{"email", email}, {"note", note ? Json(*note) : Json(nullptr)}});
  co_return dropped(co_await call<Json>(Method::Post, "/api/contacts/request", &body));
}

Task<Status> DirectoryClient::contact_action(std::string user_id, std::string action) {
  // Both parts are checked before the path is built, the user id first, so with two bad arguments
  // the error is the one about the user. For "u1" and "block" the request is a POST to
  // "/api/contacts/u1/block".
  auto user = WISKO_CO_TRY(user_segment(user_id));
  auto verb = WISKO_CO_TRY(action_segment(action));
  co_return dropped(co_await call<Json>(Method::Post, "/api/contacts/" + user + "/" + verb));
}

Task<Result<ResolvedDevice>> DirectoryClient::resolve_device(std::string endpoint_id) {
  // An endpoint id must have the same form as a device id, 64 lower-case hex digits, and stands in
  // the same place in the path.
  auto segment = WISKO_CO_TRY(device_segment(endpoint_id));
  co_return co_await call<ResolvedDevice>(Method::Get, "/api/devices/" + segment + "/resolve");
}

Task<Status> DirectoryClient::report_transfer(TransferReport report) {
  Json body = report.to_json();
  co_return dropped(co_await call<Json>(Method::Post, "/api/transfers/report", &body));
}

Task<Status> DirectoryClient::knock(std::string device_id, std::string root_name,
                                    std::uint64_t total_bytes,
                                    std::optional<TransferId> transfer_id, std::uint32_t attempt) {
  // The transfer id is binary and travels as hex text, or as null when there is none yet to name.
  Json body = object_of(
      {{"device_id", device_id},
       {"root_name", root_name},
       {"total_bytes", total_bytes},
       {"transfer_id", transfer_id ? Json(wisko_base::hex::encode(*transfer_id)) : Json(nullptr)},
       {"attempt", attempt}});
  co_return dropped(co_await call<Json>(Method::Post, "/api/transfers/knock", &body));
}

Task<Status> DirectoryClient::set_contact_auto_accept(std::string user_id, bool enabled) {
  auto user = WISKO_CO_TRY(user_segment(user_id));
  Json body = object_of({{"enabled", enabled}});
  co_return dropped(
      co_await call<Json>(Method::Post, "/api/contacts/" + user + "/auto-accept", &body));
}

Task<Result<std::vector<std::string>>> DirectoryClient::relays() {
  auto answer = co_await call<RelaysAnswer>(Method::Get, "/api/relays");
  if (!answer) co_return fail(std::move(answer.error()));
  co_return std::move(answer->relays);
}

// Sends the request and reports its status; nothing in this function itself drops a token held by
// the client.
Task<Status> DirectoryClient::logout() {
  co_return dropped(co_await call<Json>(Method::Post, "/api/auth/logout"));
}

Task<Result<DeviceAuthStarted>> DirectoryClient::device_auth_start(
    wisko_p2p::EndpointId endpoint_id, std::string device_name) {
  // The two values fill the first two members by position, so the order of declaration in
  // `DeviceAuthStart` matters. The platform is part of the body too, but is not set here and keeps
  // the struct's own initial value.
  Json body = DeviceAuthStart{endpoint_id.to_hex(), device_name}.to_json();
  co_return co_await call<DeviceAuthStarted>(Method::Post, "/api/auth/device/start", &body);
}

// Has three outcomes: an error, an empty optional while the sign-in is still pending, and the
// finished result. A caller must therefore test both layers before using the value.
Task<Result<std::optional<DeviceAuthResult>>> DirectoryClient::device_auth_poll(
    std::string device_code) {
  Json body = object_of({{"device_code", device_code}});
  auto poll = co_await call<DevicePoll>(Method::Post, "/api/auth/device/poll", &body);
  if (!poll) co_return fail(std::move(poll.error()));
  co_return poll_outcome(std::move(*poll));
}

Task<Result<AppAuthStarted>> DirectoryClient::app_auth_start(wisko_p2p::EndpointId endpoint_id,
                                                             std::string device_name,
                                                             std::string code_challenge) {
  // Filled by member name, so it does not depend on the order of declaration; the platform again
  // keeps its initial value.
  AppAuthStart start;
  start.endpoint_id = endpoint_id.to_hex();
  start.device_name = device_name;
  start.code_challenge = code_challenge;
  Json body = start.to_json();
  co_return co_await call<AppAuthStarted>(Method::Post, "/api/auth/app/start", &body);
}

Task<Result<DeviceAuthResult>> DirectoryClient::app_auth_exchange(std::string pending,
                                                                  std::string code,
                                                                  std::string code_verifier) {
  // The verifier must be the one whose challenge went out in `app_auth_start`: under PKCE the
  // server hashes it and compares the two.
  Json body = object_of({{"pending", pending}, {"code", code}, {"code_verifier", code_verifier}});
  co_return co_await call<DeviceAuthResult>(Method::Post, "/api/auth/app/exchange", &body);
}

}  // namespace wisko_core::directory

#include "wisko_core/directory/signin.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>

namespace wisko_core::directory {

using wisko::fail;

namespace {

std::string base64url(const unsigned char* bytes, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

Result<UserInfo> user_field(const wisko::json::Fields& f) {
  const Json* v = WISKO_TRY(f.require("user"));
  return with_context(UserInfo::from_json(*v), "field `user`");
}

}  // namespace

Json DeviceAuthStart::to_json() const {
  Json out = Json::object();
  out["endpoint_id"] = endpoint_id;
  out["device_name"] = device_name;
  out["platform"] = platform;
  return out;
}

Json AppAuthStart::to_json() const {
  Json out = Json::object();
  out["endpoint_id"] = endpoint_id;
  out["device_name"] = device_name;
  out["platform"] = platform;
  out["code_challenge"] = code_challenge;
  return out;
}

Json DeviceAuthStarted::to_json() const {
  Json out = Json::object();
  out["device_code"] = device_code;
  out["user_code"] = user_code;
  out["verification_url"] = verification_url;
  out["interval_secs"] = interval_secs;
  out["expires_in"] = expires_in;
  return out;
}

Result<DeviceAuthStarted> DeviceAuthStarted::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "DeviceAuthStarted"));
  DeviceAuthStarted out;
  out.device_code = WISKO_TRY(f.string("device_code"));
  out.user_code = WISKO_TRY(f.string("user_code"));
  out.verification_url = WISKO_TRY(f.string("verification_url"));
  out.interval_secs = WISKO_TRY(f.u64("interval_secs"));
  out.expires_in = WISKO_TRY(f.u64("expires_in"));
  return out;
}

Json AppAuthStarted::to_json() const {
  Json out = Json::object();
  out["pending"] = pending;
  out["google_url"] = google_url ? Json(*google_url) : Json(nullptr);
  out["email_url"] = email_url;
  out["expires_in"] = expires_in;
  return out;
}

Result<AppAuthStarted> AppAuthStarted::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "AppAuthStarted"));
  AppAuthStarted out;
  out.pending = WISKO_TRY(f.string("pending"));
  out.google_url = WISKO_TRY(f.optional_string("google_url"));
  out.email_url = WISKO_TRY(f.string("email_url"));
  out.expires_in = WISKO_TRY(f.u64("expires_in"));
  return out;
}

Result<DeviceAuthResult> DeviceAuthResult::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "Res"));
  auto token = WISKO_TRY(f.string("token"));
  auto user = WISKO_TRY(user_field(f));
  auto device_id = WISKO_TRY(f.string("device_id"));
  return DeviceAuthResult{SecretToken(std::move(token)), std::move(user), std::move(device_id)};
}

Result<DevicePoll> DevicePoll::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "Poll"));
  DevicePoll out;
  out.status = WISKO_TRY(f.string("status"));
  if (auto token = WISKO_TRY(f.optional_string("token")))
    out.token = SecretToken(std::move(*token));
  if (f.has("user")) out.user = WISKO_TRY(user_field(f));
  out.device_id = WISKO_TRY(f.optional_string("device_id"));
  return out;
}

Result<std::optional<DeviceAuthResult>> poll_outcome(DevicePoll poll) {
  if (poll.status == "pending") return std::optional<DeviceAuthResult>();
  if (poll.status != "approved") return fail("device auth " + poll.status);
  if (!poll.token) return fail("missing token");
  if (!poll.user) return fail("missing user");
  return std::optional<DeviceAuthResult>(DeviceAuthResult{
      std::move(*poll.token), std::move(*poll.user), poll.device_id.value_or(std::string())});
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  return base64url(digest.data(), digest.size());
}

Pkce make_pkce() {
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing can work
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  Pkce out;
  out.verifier = base64url(bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  out.challenge = pkce_challenge(out.verifier);
  return out;
}

}  // namespace wisko_core::directory

/*
 * Holds the records of two sign-in flows, judges poll answers and makes PKCE pairs. In the device
 * flow `DeviceAuthStart` is answered by `DeviceAuthStarted`, whose device code is then polled, and
 * `poll_outcome` turns each answer into pending, done or failed. In the app flow the challenge
 * goes out in `AppAuthStart` and the verifier follows in the later exchange, which is answered by
 * a `DeviceAuthResult`.
 */
#include "wisko_core/directory/signin.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>

namespace wisko_core::directory {

using wisko_base::fail;

namespace {

std::string base64url(const unsigned char* bytes, std::size_t size) {
  // The length counts the terminating NUL that libsodium writes: 32 bytes need 43 characters and
  // the NUL, 44 in all.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Cuts the NUL off, which would otherwise be part of the string and of whatever is hashed or
  // sent.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

namespace json = wisko_base::json;
using json::field;

// The token is read as text and held as a secret from then on; it is never written.
struct SecretText {
  static Result<SecretToken> read(const Json& v) {
    // Anything but a JSON string ends the read with an error. The text is then moved into the
    // secret, not copied.
    auto text = WISKO_TRY(json::as_string(v));
    return SecretToken(std::move(text));
  }
};

constexpr auto kDeviceAuthStart = json::record<DeviceAuthStart>(
    "DeviceAuthStart", field("endpoint_id", &DeviceAuthStart::endpoint_id),
    field("device_name", &DeviceAuthStart::device_name),
    field("platform", &DeviceAuthStart::platform));

constexpr auto kAppAuthStart = json::record<AppAuthStart>(
    "AppAuthStart", field("endpoint_id", &AppAuthStart::endpoint_id),
    field("device_name", &AppAuthStart::device_name), field("platform", &AppAuthStart::platform),
    field("code_challenge", &AppAuthStart::code_challenge));

constexpr auto kDeviceAuthStarted = json::record<DeviceAuthStarted>(
    "DeviceAuthStarted", field("device_code", &DeviceAuthStarted::device_code),
    field("user_code", &DeviceAuthStarted::user_code),
    field("verification_url", &DeviceAuthStarted::verification_url),
    field("interval_secs", &DeviceAuthStarted::interval_secs),
    field("expires_in", &DeviceAuthStarted::expires_in));

constexpr auto kAppAuthStarted =
    json::record<AppAuthStarted>("AppAuthStarted", field("pending", &AppAuthStarted::pending),
                                 field("google_url", &AppAuthStarted::google_url),
                                 field("email_url", &AppAuthStarted::email_url),
                                 field("expires_in", &AppAuthStarted::expires_in));

constexpr auto kDeviceAuthResult = json::record<DeviceAuthResult>(
    "Res", field<SecretText>("token", &DeviceAuthResult::token),
    field("user", &DeviceAuthResult::user), field("device_id", &DeviceAuthResult::device_id));

// The fields besides the status may be absent, as a pending answer has nothing to put in them;
// `poll_outcome` checks them once the status is "approved".
constexpr auto kDevicePoll = json::record<DevicePoll>(
    "Poll", field("status", &DevicePoll::status), field<SecretText>("token", &DevicePoll::token),
    field("user", &DevicePoll::user), field("device_id", &DevicePoll::device_id));

}  // namespace

Json DeviceAuthStart::to_json() const { return kDeviceAuthStart.write(*this); }

Json AppAuthStart::to_json() const { return kAppAuthStart.write(*this); }

Json DeviceAuthStarted::to_json() const { return kDeviceAuthStarted.write(*this); }
Result<DeviceAuthStarted> DeviceAuthStarted::from_json(const Json& value) {
  return kDeviceAuthStarted.read(value);
}

Json AppAuthStarted::to_json() const { return kAppAuthStarted.write(*this); }
Result<AppAuthStarted> AppAuthStarted::from_json(const Json& value) {
  return kAppAuthStarted.read(value);
}

Result<DeviceAuthResult> DeviceAuthResult::from_json(const Json& value) {
  return kDeviceAuthResult.read(value);
}

Result<DevicePoll> DevicePoll::from_json(const Json& value) { return kDevicePoll.read(value); }

Result<std::optional<DeviceAuthResult>> poll_outcome(DevicePoll poll) {
  // Pending is a success without a value, so the caller can poll again. Any other status but
  // "approved" is an error: "denied" gives "device auth denied".
  if (poll.status == "pending") return std::optional<DeviceAuthResult>();
  if (poll.status != "approved") return fail("device auth " + poll.status);
  if (!poll.token) return fail("missing token");
  if (!poll.user) return fail("missing user");
  // A missing device id is tolerated and becomes an empty string, unlike a missing token or user.
  return std::optional<DeviceAuthResult>(DeviceAuthResult{
      std::move(*poll.token), std::move(*poll.user), poll.device_id.value_or(std::string())});
}

// Hashes the verifier's text, not the random bytes behind it, as PKCE's S256 method asks. The
// result always has 43 characters.
std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  return base64url(digest.data(), digest.size());
}

Pkce make_pkce() {
  // Must come before the random bytes are drawn. A repeated call returns 1, not an error, so only
  // a negative value counts as failure.
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing can work
  // 32 bytes encode to 43 characters, the shortest verifier that PKCE allows.
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  Pkce out;
  out.verifier = base64url(bytes.data(), bytes.size());
  // The raw bytes are no longer needed once encoded; the verifier itself stays in the result for
  // the caller.
  sodium_memzero(bytes.data(), bytes.size());
  out.challenge = pkce_challenge(out.verifier);
  return out;
}

}  // namespace wisko_core::directory

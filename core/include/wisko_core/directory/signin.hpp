#pragma once
// The records of the two sign-in exchanges (device code; browser with PKCE) and the PKCE pair.
// Plain values and pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wisko_core/directory/records.hpp"
#include "wisko_core/directory/secret.hpp"

namespace wisko_core::directory {

// Body of the device-code start.
struct DeviceAuthStart {
  std::string endpoint_id;
  std::string device_name;
  std::string platform{kPlatform};
  Json to_json() const;
};

// Body of the browser sign-in start; no key names the challenge method (always S256).
struct AppAuthStart {
  std::string endpoint_id;
  std::string device_name;
  std::string platform{kPlatform};
  std::string code_challenge;
  Json to_json() const;
};

// Answer of the device-code start; every key required. `to_json` gives the object handed to the
// user interface.
struct DeviceAuthStarted {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::uint64_t interval_secs = 0;
  std::uint64_t expires_in = 0;
  Json to_json() const;
  static Result<DeviceAuthStarted> from_json(const Json& value);
  bool operator==(const DeviceAuthStarted&) const = default;
};

// Answer of the browser sign-in start.
struct AppAuthStarted {
  std::string pending;
  std::optional<std::string> google_url;
  std::string email_url;
  std::uint64_t expires_in = 0;
  Json to_json() const;
  static Result<AppAuthStarted> from_json(const Json& value);
  bool operator==(const AppAuthStarted&) const = default;
};

// A completed sign-in. In memory only: never written as JSON. `from_json` reads the exchange
// answer, in which all three keys are required.
struct DeviceAuthResult {
  SecretToken token;
  UserInfo user;
  std::string device_id;
  static Result<DeviceAuthResult> from_json(const Json& value);
};

// Answer of a device-code poll.
struct DevicePoll {
  std::string status;  // "pending", "approved" or another state
  std::optional<SecretToken> token;
  std::optional<UserInfo> user;
  std::optional<std::string> device_id;
  static Result<DevicePoll> from_json(const Json& value);
};

// What a poll answer means: nothing yet ("pending"), a result ("approved"), or the failures
// "missing token", "missing user" and "device auth <status>".
Result<std::optional<DeviceAuthResult>> poll_outcome(DevicePoll poll);

struct Pkce {
  std::string verifier;   // 32 random bytes, URL-safe base64 without padding: 43 characters
  std::string challenge;  // S256 of the verifier, in the same form
};
Pkce make_pkce();
std::string pkce_challenge(std::string_view verifier);

}  // namespace wisko_core::directory

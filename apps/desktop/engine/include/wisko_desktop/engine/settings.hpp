#pragma once
// The application's persisted options and their file, settings.json: a JSON object of 16 keys
// in declaration order, two blanks of indentation, no final newline. The sign-in token is a
// field here but lives in the secret store, never in the file.
// Plain values; any thread. The engine keeps one under its settings lock.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_base/error.hpp"
#include "wisko_base/json.hpp"
#include "wisko_core/directory/records.hpp"
#include "wisko_core/directory/secret.hpp"

namespace wisko_desktop::engine {

using wisko_base::Result;
using wisko_base::json::Json;
using wisko_core::directory::SecretToken;
using wisko_core::directory::UserInfo;

// Used when WISKO_API_BASE is not set.
inline constexpr std::string_view kBuiltInApiBase = "https://api.wisko.app";

struct Settings {
  std::string api_base;
  std::optional<SecretToken> token;  // never written to the file
  std::optional<UserInfo> user;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> download_dir;
  std::map<std::string, std::string> contact_folders;  // user id -> folder
  std::set<std::string> auto_accept;                   // user ids
  bool autostart = false;
  std::vector<std::string> relays;
  bool allow_public_relays = true;
  bool notifications = true;
  bool notif_incoming = true;
  bool notif_results = true;
  bool notif_requests = true;
  bool notif_prompted = false;
  bool hide_notice_shown = false;

  // Not stored: the secret store could not be read at start, so no token is known although one
  // may be stored. A save then leaves the stored token alone instead of deleting it.
  bool token_unknown = false;
  // Not stored: with `token_unknown`, the keychain was read and found locked.
  bool token_locked = false;
  // Not stored: with `token_unknown`, a read of the keychain is under way (the start's, or one
  // that may show the unlock prompt); nothing is known of its outcome yet.
  bool token_reading = false;

  // The defaults; `api_base` is `env_api_base` when given (exactly, even empty), else the
  // built-in address.
  static Settings defaults(std::optional<std::string> env_api_base);

  // Replaces the token; whatever was unknown about it is known from then on.
  void set_token(std::optional<SecretToken> value) {
    token = std::move(value);
    token_unknown = false;
    token_locked = false;
    token_reading = false;
  }

  // This device's id at the directory; an empty text counts as none.
  std::optional<std::string> current_device_id() const;

  // The 16 stored keys in their order (no token).
  Json to_json() const;
  // The file's bytes.
  std::string to_file_text() const;

  bool operator==(const Settings&) const = default;
};

// WISKO_API_BASE when it is set and valid UTF-8, else nothing.
std::optional<std::string> api_base_from_environment();

// What a settings file holds: the options, and a token still found in it (older versions
// stored it there).
struct SettingsFile {
  Settings settings;
  std::optional<SecretToken> token;
};

// The text of a settings file with the value of every "token" key blanked, for a copy kept of
// a file that does not parse: whatever else is broken about it, the copy must not keep a sign-in
// token in a plain file. Works on the text alone, so it also covers a file that is not JSON.
std::string without_token_values(std::string_view text);

// Parses the file's text. Keys in any order, unknown keys ignored, missing keys from `defaults`.
// A duplicate key, a value of the wrong type (null for a flag or for `api_base` included), text
// after the object or bytes that are not JSON fail the whole file.
Result<SettingsFile> parse_settings(std::string_view text, const Settings& defaults);

}  // namespace wisko_desktop::engine

#include "wisko_desktop/settings.hpp"

#include <cstdlib>
#include <utility>

#include "wisko_desktop/platform/text.hpp"

namespace wisko_desktop {

using wisko_base::fail;

namespace {

namespace json = wisko_base::json;

constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// A contact's receiving folder per user id: an object of texts.
struct FolderMapCodec {
  static Json write(const std::map<std::string, std::string>& folders) {
    Json out = Json::object();
    for (const auto& [user_id, folder] : folders) out[user_id] = folder;
    return out;
  }
  static Result<std::map<std::string, std::string>> read(const Json& value) {
    if (!value.is_object()) return fail("expected an object");
    std::map<std::string, std::string> out;
    for (const auto& [user_id, folder] : value.items()) {
      if (!folder.is_string()) return fail("expected texts");
      out[user_id] = folder.get<std::string>();
    }
    return out;
  }
};

// A set of user ids: a list of texts.
struct IdSetCodec {
  static Json write(const std::set<std::string>& ids) {
    Json out = Json::array();
    for (const auto& id : ids) out.push_back(id);
    return out;
  }
  static Result<std::set<std::string>> read(const Json& value) {
    auto ids = WISKO_TRY(json::read<std::vector<std::string>>(value));
    return std::set<std::string>(ids.begin(), ids.end());
  }
};

// The stored keys in file order; `token` is not among them. Absent keys keep the defaults.
constexpr auto kSettings = json::record<Settings>(
    "Settings", json::field("api_base", &Settings::api_base).defaulted(),
    json::field("user", &Settings::user), json::field("device_id", &Settings::device_id),
    json::field("device_name", &Settings::device_name),
    json::field("download_dir", &Settings::download_dir),
    json::field<FolderMapCodec>("contact_folders", &Settings::contact_folders).defaulted(),
    json::field<IdSetCodec>("auto_accept", &Settings::auto_accept).defaulted(),
    json::field("autostart", &Settings::autostart).defaulted(),
    json::field("relays", &Settings::relays).defaulted(),
    json::field("allow_public_relays", &Settings::allow_public_relays).defaulted(),
    json::field("notifications", &Settings::notifications).defaulted(),
    json::field("notif_incoming", &Settings::notif_incoming).defaulted(),
    json::field("notif_results", &Settings::notif_results).defaulted(),
    json::field("notif_requests", &Settings::notif_requests).defaulted(),
    json::field("notif_prompted", &Settings::notif_prompted).defaulted(),
    json::field("hide_notice_shown", &Settings::hide_notice_shown).defaulted());

}  // namespace

std::optional<std::string> api_base_from_environment() {
  const char* env = std::getenv("WISKO_API_BASE");
  if (!env || !platform::is_valid_utf8(env)) return std::nullopt;
  return std::string(env);
}

Settings Settings::defaults(std::optional<std::string> env_api_base) {
  Settings s;
  s.api_base = env_api_base ? std::move(*env_api_base) : std::string(kBuiltInApiBase);
  return s;
}

std::optional<std::string> Settings::current_device_id() const {
  if (!device_id || device_id->empty()) return std::nullopt;
  return device_id;
}

Json Settings::to_json() const { return kSettings.write(*this); }

std::string Settings::to_file_text() const {
  return to_json().dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<SettingsFile> parse_settings(std::string_view text, const Settings& defaults) {
  auto doc = WISKO_TRY(json::parse(text, {.max_bytes = kMaxSettingsBytes}));
  SettingsFile out{WISKO_TRY(kSettings.read(doc, defaults)), std::nullopt};
  // Older versions kept the token in the file; it is read once, to be moved.
  auto f = WISKO_TRY(json::Fields::of(doc));
  if (f.find("token")) {
    auto token = WISKO_TRY(f.optional_string("token"));
    if (token) out.token = SecretToken(std::move(*token));
  }
  return out;
}

}  // namespace wisko_desktop

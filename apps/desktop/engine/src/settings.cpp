#include "wisko_desktop/settings.hpp"

#include <cstdlib>
#include <utility>

#include "wisko_desktop/platform/text.hpp"

namespace wisko_desktop {

using wisko::fail;
using wisko::json::Fields;

namespace {

constexpr std::size_t kMaxSettingsBytes = 1 << 20;

Json optional_text(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return Json(*v);
}

Result<std::vector<std::string>> texts(const Json& value, std::string_view key) {
  if (!value.is_array()) return fail("field `" + std::string(key) + "`: expected a list");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return fail("field `" + std::string(key) + "`: expected texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A flag that is present must be a boolean; absent keeps the default.
Result<void> read_flag(const Fields& f, std::string_view key, bool& out) {
  if (!f.find(key)) return {};
  out = WISKO_TRY(f.boolean(key));
  return {};
}

// Optional texts: absent or null is none.
Result<void> read_optional_text(const Fields& f, std::string_view key,
                                std::optional<std::string>& out) {
  if (!f.find(key)) return {};
  out = WISKO_TRY(f.optional_string(key));
  return {};
}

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

Json Settings::to_json() const {
  Json folders = Json::object();
  for (const auto& [user_id, folder] : contact_folders) folders[user_id] = folder;
  Json accept = Json::array();
  for (const auto& user_id : auto_accept) accept.push_back(user_id);
  Json relay_list = Json::array();
  for (const auto& r : relays) relay_list.push_back(r);

  Json out = Json::object();
  out["api_base"] = api_base;
  out["user"] = user ? user->to_json() : Json(nullptr);
  out["device_id"] = optional_text(device_id);
  out["device_name"] = optional_text(device_name);
  out["download_dir"] = optional_text(download_dir);
  out["contact_folders"] = std::move(folders);
  out["auto_accept"] = std::move(accept);
  out["autostart"] = autostart;
  out["relays"] = std::move(relay_list);
  out["allow_public_relays"] = allow_public_relays;
  out["notifications"] = notifications;
  out["notif_incoming"] = notif_incoming;
  out["notif_results"] = notif_results;
  out["notif_requests"] = notif_requests;
  out["notif_prompted"] = notif_prompted;
  out["hide_notice_shown"] = hide_notice_shown;
  return out;
}

std::string Settings::to_file_text() const {
  return to_json().dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<SettingsFile> parse_settings(std::string_view text, const Settings& defaults) {
  auto doc = WISKO_TRY(wisko::json::parse(text, {.max_bytes = kMaxSettingsBytes}));
  if (!doc.is_object()) return fail("expected an object");
  auto f = WISKO_TRY(Fields::of(doc));

  SettingsFile out{defaults, std::nullopt};
  Settings& s = out.settings;
  if (f.find("api_base")) s.api_base = WISKO_TRY(f.string("api_base"));
  if (f.find("token")) {
    auto token = WISKO_TRY(f.optional_string("token"));
    if (token) out.token = SecretToken(std::move(*token));
  }
  if (f.has("user")) {
    s.user = WISKO_TRY(with_context(UserInfo::from_json(*f.find("user")), "field `user`"));
  }
  WISKO_TRY(read_optional_text(f, "device_id", s.device_id));
  WISKO_TRY(read_optional_text(f, "device_name", s.device_name));
  WISKO_TRY(read_optional_text(f, "download_dir", s.download_dir));
  if (f.find("contact_folders")) {
    const Json* folders = WISKO_TRY(f.object("contact_folders"));
    for (const auto& [user_id, folder] : folders->items()) {
      if (!folder.is_string()) return fail("field `contact_folders`: expected texts");
      s.contact_folders[user_id] = folder.get<std::string>();
    }
  }
  if (f.find("auto_accept")) {
    auto ids = WISKO_TRY(texts(*f.find("auto_accept"), "auto_accept"));
    s.auto_accept = std::set<std::string>(ids.begin(), ids.end());
  }
  WISKO_TRY(read_flag(f, "autostart", s.autostart));
  if (f.find("relays")) s.relays = WISKO_TRY(texts(*f.find("relays"), "relays"));
  WISKO_TRY(read_flag(f, "allow_public_relays", s.allow_public_relays));
  WISKO_TRY(read_flag(f, "notifications", s.notifications));
  WISKO_TRY(read_flag(f, "notif_incoming", s.notif_incoming));
  WISKO_TRY(read_flag(f, "notif_results", s.notif_results));
  WISKO_TRY(read_flag(f, "notif_requests", s.notif_requests));
  WISKO_TRY(read_flag(f, "notif_prompted", s.notif_prompted));
  WISKO_TRY(read_flag(f, "hide_notice_shown", s.hide_notice_shown));
  return out;
}

}  // namespace wisko_desktop

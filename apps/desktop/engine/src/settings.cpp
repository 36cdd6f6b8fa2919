#include "wisko_desktop/engine/settings.hpp"

#include <cstdlib>
#include <utility>

#include "wisko_desktop/platform/text.hpp"

namespace wisko_desktop::engine {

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

// The end of the string literal whose opening quote is at `open`: the index of its closing
// quote, or the text's size when it never closes.
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return text.size();
}

// A key's text with its escapes resolved, as far as a key could spell "token" with them.
std::string key_text(std::string_view raw) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    char e = raw[++i];
    if (e == 'u' && raw.size() - i > 4) {
      int value = 0;
      for (std::size_t k = 1; k <= 4 && value >= 0; ++k) {
        int h = hex(raw[i + k]);
        value = h < 0 ? -1 : value * 16 + h;
      }
      if (value >= 0 && value < 0x80) {
        out.push_back(static_cast<char>(value));
        i += 4;
        continue;
      }
    }
    out.push_back(e);
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string without_token_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t close = string_end(text, i);
    std::size_t after = std::min(close + 1, text.size());
    out.append(text.substr(i, after - i));
    bool is_token_key = key_text(text.substr(i + 1, close - i - 1)) == "token";
    i = after;
    if (!is_token_key) continue;
    std::size_t j = i;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j >= text.size() || text[j] != ':') continue;
    ++j;
    while (j < text.size() && is_blank(text[j])) ++j;
    out.append(text.substr(i, j - i));
    if (j < text.size() && text[j] == '"') {
      // A text value becomes the empty text.
      out += "\"\"";
      i = std::min(string_end(text, j) + 1, text.size());
    } else {
      // Anything else, up to where a value would end, goes.
      while (j < text.size() && text[j] != ',' && text[j] != '}' && text[j] != ']' &&
             text[j] != '\n') {
        ++j;
      }
      i = j;
    }
  }
  return out;
}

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

}  // namespace wisko_desktop::engine

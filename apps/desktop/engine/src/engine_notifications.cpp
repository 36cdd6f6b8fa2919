// Notifications: plain messages, messages about one transfer, the category switches and the
// one-time notice at the first start.

#include <cstdint>
#include <string>

#include "wisko_desktop/engine/engine.hpp"
#include "wisko_desktop/engine/tray_texts.hpp"

namespace wisko_desktop::engine {

namespace {

constexpr std::string_view kIncomingFilesTitle = "Incoming files";
// The title of the failure notices.
constexpr std::string_view kWiskoTitle = config::kAppName;
constexpr std::string_view kIncomingActionType = "wisko.incoming";

// The notification id of a transfer: its first 8 hexadecimal digits with the two top bits
// cleared; 1 when the id does not start with 8 of them.
std::uint32_t transfer_notification_id(std::string_view transfer_id) {
  if (transfer_id.size() < 8) return 1;
  std::uint32_t value = 0;
  for (char c : transfer_id.substr(0, 8)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return 1;
    }
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return value & 0x3FFFFFFFu;
}

}  // namespace

void Engine::notify(std::string title, std::string body) {
  bool on = read_settings([](const Settings& s) { return s.notifications; });
  if (!on) return;
  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  (void)shell().notify(n);
}

bool Engine::notif_allowed(std::string_view category) const {
  return read_settings([&](const Settings& s) {
    if (!s.notifications) return false;
    if (category == "incoming") return s.notif_incoming;
    if (category == "results") return s.notif_results;
    if (category == "requests") return s.notif_requests;
    return true;
  });
}

void Engine::notify_transfer(std::string_view transfer_id, std::string_view peer, std::string title,
                             std::string body, bool actionable) {
  bool incoming = actionable || title == kIncomingFilesTitle || title == kWiskoTitle;
  bool allowed = incoming ? notif_allowed("incoming") : read_settings([](const Settings& s) {
    return s.notifications && s.notif_results;
  });
  if (!allowed) return;

  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  n.id = transfer_notification_id(transfer_id);
  if (actionable) {
    n.action_type = std::string(kIncomingActionType);
    Json data = Json::object();
    data["from_device"] = std::string(peer);
    data["kind"] = "approval";
    data["transfer_id"] = std::string(transfer_id);
    Json extra = Json::object();
    extra["wisko"] = std::move(data);
    n.extra = std::move(extra);
  }
  (void)shell().notify(n);
}

void Engine::notification_setup(bool incoming, bool results, bool requests) {
  write_settings([&](Settings& s) {
    s.notif_incoming = incoming;
    s.notif_results = results;
    s.notif_requests = requests;
    s.notif_prompted = true;
    s.notifications = incoming || results || requests;
  });
  save_settings();
  emit_state();
}

void Engine::notify_first_launch() {
  bool shown = write_settings([](Settings& s) {
    if (s.hide_notice_shown) return true;
    s.hide_notice_shown = true;
    return false;
  });
  if (shown) return;
  // Should the save fail, the notice comes again at the next start: better twice than never.
  save_settings();
  Notification n;
  if (shell().tray_shown()) {
    n.title = "Wisko is in your " + std::string(kTrayPlace);
    n.body = "Click the boat in the " + std::string(kTrayPlace) +
             " to send files. It keeps receiving in the background.";
  } else {
    // No tray to point at (stock GNOME shows none): the window is reached from the menu.
    n.title = std::string(kTraylessNoticeTitle);
    n.body = std::string(kTraylessNoticeBody);
  }
  (void)shell().notify(n);
}

}  // namespace wisko_desktop::engine

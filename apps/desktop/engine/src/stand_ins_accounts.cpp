// stand-ins until state lands: the notifications and the state event, as small as the account
// operations and their tests need.

#include "wisko_desktop/engine.hpp"

namespace wisko_desktop {

void Engine::notify(std::string title, std::string body) {
  // The setting is read anew on each call, so switching notifications off takes effect with the
  // next one.
  if (!read_settings([](const Settings& s) { return s.notifications; })) return;
  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  (void)shell().notify(n);
}

// The main switch wins: with notifications off the answer is false whatever the category. With it
// on, a category not named here is allowed.
bool Engine::notif_allowed(std::string_view category) const {
  return read_settings([&](const Settings& s) {
    if (!s.notifications) return false;
    if (category == "incoming") return s.notif_incoming;
    if (category == "results") return s.notif_results;
    if (category == "requests") return s.notif_requests;
    return true;
  });
}

// Settings and cache are read one after the other, not as one snapshot, so a change between the
// two reads can show in one half only. Missing values are sent as null, not left out.
void Engine::emit_state() const {
  Json state = Json::object();
  read_settings([&](const Settings& s) {
    state["logged_in"] = s.token.has_value();
    state["user"] = s.user ? s.user->to_json() : Json(nullptr);
    state["device_id"] = s.device_id ? Json(*s.device_id) : Json(nullptr);
    state["device_name"] = platform::device_name_for(s.device_name, *parts_.host);
  });
  read_cache([&](const Cache& c) {
    Json own = Json::array();
    // Without a profile in the cache, own_devices is still sent, as an empty list.
    if (c.me) {
      for (const auto& d : c.me->devices) own.push_back(d.to_json());
    }
    state["own_devices"] = std::move(own);
    Json contacts = Json::array();
    for (const auto& ct : c.contacts) contacts.push_back(ct.to_json());
    state["contacts"] = std::move(contacts);
    state["directory_online"] = c.directory_online;
  });
  (void)shell().emit("wisko://state", state);
}

}  // namespace wisko_desktop

// Stand-ins for two engine operations that the update check calls and that land with the state
// and notification work; this file goes once those are in. They do only what the update check
// needs: the update fields of the state, and a notification when notifications are on.

#include "wisko_desktop/engine.hpp"

namespace wisko_desktop {

void Engine::emit_state() const {
  UpdateInfo info = update_info();
  Json payload = Json::object();
  payload["update_ready"] = info.ready ? Json(*info.ready) : Json(nullptr);
  payload["update_checking"] = info.checking;
  payload["update_error"] = info.error ? Json(*info.error) : Json(nullptr);
  (void)shell().emit("wisko://state", payload);
}

void Engine::notify(std::string title, std::string body) {
  if (!read_settings([](const Settings& s) { return s.notifications; })) return;
  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  (void)shell().notify(n);
}

}  // namespace wisko_desktop

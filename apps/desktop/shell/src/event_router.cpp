/*
 * Records which window listens to which event and keeps the latest payload of the fatal one.
 * remember stores that payload and listen returns it on subscribing, so a window that starts
 * listening after the event still learns of it.
 */
#include "wisko_desktop/shell/event_router.hpp"

namespace wisko_desktop::shell {

bool is_kept_event(std::string_view event) { return event == "wisko://fatal"; }

std::optional<Json> EventRouter::listen(std::string_view window, std::string_view event) {
  listening_[std::string(window)].insert(std::string(event));
  auto it = kept_.find(event);
  if (it == kept_.end()) return std::nullopt;
  return it->second;
}

void EventRouter::unlisten(std::string_view window, std::string_view event) {
  // A window that never listened is no error, and one that drops its last event keeps an empty set
  // until forget.
  auto it = listening_.find(window);
  if (it != listening_.end()) it->second.erase(std::string(event));
}

void EventRouter::forget(std::string_view window) {
  auto it = listening_.find(window);
  if (it != listening_.end()) listening_.erase(it);
}

bool EventRouter::listens(std::string_view window, std::string_view event) const {
  auto it = listening_.find(window);
  return it != listening_.end() && it->second.count(std::string(event)) > 0;
}

std::vector<std::string> EventRouter::events_of(std::string_view window) const {
  auto it = listening_.find(window);
  if (it == listening_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void EventRouter::remember(std::string_view event, const Json& payload) {
  // A later payload replaces the earlier one; forget does not clear it.
  if (is_kept_event(event)) kept_[std::string(event)] = payload;
}

}  // namespace wisko_desktop::shell

#pragma once
// Which window listens to which event, and the events kept for pages that subscribe late. A page
// subscribes once per event name when its first handler for it is added; nothing is delivered to
// a window that does not listen. "wisko://fatal" is kept: a page that subscribes after a failed
// start still learns why nothing works.
// Main thread only.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_base/json.hpp"

namespace wisko_desktop::shell {

using wisko_base::json::Json;

class EventRouter {
 public:
  // The kept payload to send right after the subscription is answered, if any.
  std::optional<Json> listen(std::string_view window, std::string_view event);
  void unlisten(std::string_view window, std::string_view event);
  // The window went away or reloaded its page.
  void forget(std::string_view window);
  bool listens(std::string_view window, std::string_view event) const;
  // The events the window listens to, in name order.
  std::vector<std::string> events_of(std::string_view window) const;
  // Keeps the payload of events that are replayed to late subscribers.
  void remember(std::string_view event, const Json& payload);

 private:
  std::map<std::string, std::set<std::string>, std::less<>> listening_;
  std::map<std::string, Json, std::less<>> kept_;
};

// Whether an event's last payload is kept for later subscribers.
bool is_kept_event(std::string_view event);

}  // namespace wisko_desktop::shell

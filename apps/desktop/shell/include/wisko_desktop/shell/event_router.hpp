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
  // Keeps the payload of events that are replayed to late subscribers.
  void remember(std::string_view event, const Json& payload);

 private:
  std::map<std::string, std::set<std::string>, std::less<>> listening_;
  std::map<std::string, Json, std::less<>> kept_;
};

// Whether an event's last payload is kept for later subscribers.
bool is_kept_event(std::string_view event);

// Turns the GTK drag signals of one web view into the page's drag records. GTK sends a leave just
// before a drop: the leave is held back until `flush_leave` (called from an idle a moment later),
// and a drop that comes first cancels it, so the page sees either a drop or a leave.
class DragTracker {
 public:
  // "enter" on the first motion of a drag, then "over".
  Json motion(int x, int y);
  // Holds the leave back; true when the caller must schedule `flush_leave`.
  bool leave();
  // The held-back leave, unless a drop or a new motion came in between.
  std::optional<Json> flush_leave();
  // The paths of the drag's data, whenever GTK delivers them.
  void set_paths(std::vector<std::string> paths);
  // The drop record, with the paths known so far.
  Json drop(int x, int y);
  bool in_drag() const { return in_drag_; }

 private:
  bool in_drag_ = false;
  bool leave_pending_ = false;
  std::vector<std::string> paths_;
};

// The local paths of a text/uri-list's file: URIs; others are skipped.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

}  // namespace wisko_desktop::shell

/*
 * Turns raw drag callbacks into the enter, over, leave and drop events sent on as JSON. A leave is
 * held back until flush_leave reports it, so a motion or drop that comes first cancels it. Paths
 * given to set_paths wait for the drop, and a reported leave discards them.
 */
#include "wisko_desktop/shell/drag_tracker.hpp"

#include "wisko_base/percent.hpp"

namespace wisko_desktop::shell {

Json DragTracker::motion(int x, int y) {
  leave_pending_ = false;
  bool first = !in_drag_;
  in_drag_ = true;
  return Json{{"type", first ? "enter" : "over"}, {"x", x}, {"y", y}};
}

bool DragTracker::leave() {
  // True asks the caller to follow up with flush_leave.
  if (!in_drag_) return false;
  leave_pending_ = true;
  return true;
}

std::optional<Json> DragTracker::flush_leave() {
  if (!leave_pending_) return std::nullopt;
  leave_pending_ = false;
  in_drag_ = false;
  paths_.clear();
  return Json{{"type", "leave"}};
}

void DragTracker::set_paths(std::vector<std::string> paths) { paths_ = std::move(paths); }

Json DragTracker::drop(int x, int y) {
  leave_pending_ = false;
  in_drag_ = false;
  Json out{{"type", "drop"}, {"x", x}, {"y", y}, {"paths", paths_}};
  paths_.clear();
  return out;
}

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    if (auto path = wisko_base::percent::path_from_file_uri(uri)) out.push_back(std::move(*path));
  }
  return out;
}

}  // namespace wisko_desktop::shell

#pragma once
// The drags of files onto a window's page: the GTK drag signals of one web view turned into the
// page's drag records, and the paths of the dragged data. Main thread only.

#include <optional>
#include <string>
#include <vector>

#include "wisko_base/json.hpp"

namespace wisko_desktop::shell {

using wisko_base::json::Json;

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

// The local paths of a text/uri-list's file: URIs, read by
// `wisko_base::percent::path_from_file_uri`; other URIs and those it refuses are skipped.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

}  // namespace wisko_desktop::shell

#include "wisko_desktop/shell/drag_tracker.hpp"

namespace wisko_desktop::shell {

Json DragTracker::motion(int x, int y) {
  leave_pending_ = false;
  bool first = !in_drag_;
  in_drag_ = true;
  return Json{{"type", first ? "enter" : "over"}, {"x", x}, {"y", y}};
}

bool DragTracker::leave() {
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

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    std::string_view rest = uri;
    constexpr std::string_view kLocal = "file:///";
    constexpr std::string_view kLocalHost = "file://localhost/";
    if (rest.starts_with(kLocal)) {
      rest.remove_prefix(kLocal.size() - 1);
    } else if (rest.starts_with(kLocalHost)) {
      rest.remove_prefix(kLocalHost.size() - 1);
    } else {
      continue;
    }
    std::string path;
    bool ok = true;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        int hi = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
        int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          ok = false;
          break;
        }
        char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') {
          ok = false;
          break;
        }
        path += c;
        i += 2;
      } else {
        path += rest[i];
      }
    }
    if (ok) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace wisko_desktop::shell

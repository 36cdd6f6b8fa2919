#pragma once
// Points and rectangles in screen coordinates, for the tray icon and the shell's window rules
// alike. Headers only (the target wisko_desktop_geometry), so that the shell's logic takes them
// without the tray's GTK code.

namespace wisko_desktop {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

}  // namespace wisko_desktop

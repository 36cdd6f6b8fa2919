#pragma once
// The tray icon as the shell sees it: its look, its status entry, and where it was last clicked
// (the popover is placed from that). Main thread only.

#include <functional>
#include <memory>
#include <optional>

#include "wisko_desktop/engine/shell_port.hpp"
#include "wisko_desktop/shell/windows.hpp"

namespace wisko_desktop::shell {

using wisko_base::Status;

struct TrayHandlers {
  std::function<void()> left_click;    // a completed click of the left button
  std::function<void()> open;          // "Open Wisko"
  std::function<void()> quit;          // "Quit Wisko"
  std::function<void()> drag_entered;  // files dragged onto the icon
  // A tray began or stopped showing the icon.
  std::function<void(bool)> shown_changed;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status set_look(const engine::TrayLook& look) = 0;
  virtual void set_status_text(const std::string& text) = 0;
  // The icon's rectangle (or the point of the last click on it), when known.
  virtual std::optional<windows::Rect> anchor() const = 0;
  // Whether a tray shows the icon now.
  virtual bool shown() const = 0;
};

}  // namespace wisko_desktop::shell

#pragma once
// The tray adapter: the system tray icon of wisko_desktop_tray (a StatusNotifierItem where a
// watcher runs, else an XEmbed icon) seen as the shell's `Tray`. A left click toggles the popover
// and leaves its point for placing it; a drag onto an XEmbed icon shows the popover.
// Main thread only.

#include <memory>

#include "wisko_desktop/shell/tray.hpp"
#include "wisko_desktop/tray/tray_icon.hpp"

namespace wisko_desktop::shell::gtk {

using wisko_base::Result;
using wisko_base::Status;

class TrayIcon final : public shell::Tray {
 public:
  // Fails when the tray icon cannot be made (its images cannot be written).
  static Result<std::unique_ptr<TrayIcon>> create(shell::TrayHandlers handlers);

  Status set_look(const engine::TrayLook& look) override;
  void set_status_text(const std::string& text) override;
  std::optional<Rect> anchor() const override;
  bool shown() const override { return icon_->shown(); }

 private:
  TrayIcon() = default;

  std::unique_ptr<tray::TrayIcon> icon_;
  std::optional<Rect> last_click_;
};

}  // namespace wisko_desktop::shell::gtk

#pragma once
// The plain tray adapter: a GTK status icon (shown where an XEmbed tray runs) with the tray
// menu. A left click toggles the popover; the menu opens on the right button only.
// Main thread only.

#include <gtk/gtk.h>

#include "wisko_desktop/shell/tray.hpp"

namespace wisko_desktop::gtk {

class TrayIcon final : public shell::Tray {
 public:
  explicit TrayIcon(shell::TrayHandlers handlers);
  ~TrayIcon() override;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  Status set_look(const TrayLook& look) override;
  void set_status_text(const std::string& text) override;
  std::optional<windows::Rect> anchor() const override { return anchor_; }

 private:
  void clicked();
  void update_anchor();

  shell::TrayHandlers handlers_;
  GObject* icon_ = nullptr;  // GtkStatusIcon
  GtkWidget* menu_ = nullptr;
  GtkWidget* status_item_ = nullptr;
  std::optional<windows::Rect> anchor_;
};

}  // namespace wisko_desktop::gtk

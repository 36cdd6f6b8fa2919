/*
 * Adapts the tray library's icon to the shell's Tray: the user's actions run the handlers given to
 * create, and look and status text pass down to the icon. A click's point is stored before its
 * handler runs, so anchor can already answer with it.
 */
#include "tray_icon.hpp"

namespace wisko_desktop::shell::gtk {

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(shell::TrayHandlers handlers) {
  std::unique_ptr<TrayIcon> self(new TrayIcon());
  tray::Callbacks callbacks;
  callbacks.activate = [t = self.get(), click = handlers.left_click](Point at) {
    // Hosts that tell nothing report 0, 0: then the icon's own place, or none, decides.
    if (at.x != 0 || at.y != 0) t->last_click_ = Rect{at.x, at.y, 1, 1};
    if (click) click();
  };
  callbacks.open = std::move(handlers.open);
  callbacks.quit = std::move(handlers.quit);
  callbacks.drag_entered = std::move(handlers.drag_entered);
  callbacks.shown_changed = std::move(handlers.shown_changed);
  auto icon = tray::create_tray_icon(std::move(callbacks));
  if (!icon) return wisko_base::fail(std::move(icon.error()));
  self->icon_ = std::move(*icon);
  return self;
}

// The tooltip goes first, so a failed image leaves the new tooltip in place; a look without an
// icon keeps the present image.
Status TrayIcon::set_look(const engine::TrayLook& look) {
  icon_->set_tooltip(look.tooltip);
  if (look.icon) {
    if (auto set = icon_->set_image(*look.icon); !set) return wisko_base::fail(set.error());
  }
  return {};
}

void TrayIcon::set_status_text(const std::string& text) { icon_->set_status_text(text); }

std::optional<Rect> TrayIcon::anchor() const {
  if (auto area = icon_->area()) return area;
  return last_click_;
}

}  // namespace wisko_desktop::shell::gtk

#pragma once
// The two forms of the tray icon, each behind a small class; tray_icon.cpp switches between them.
// Main thread only, like the icon itself.

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "wisko_desktop/tray/icons.hpp"
#include "wisko_desktop/tray/tray_icon.hpp"

namespace wisko_desktop::tray::detail {

// What both forms show.
struct Look {
  std::string image = "idle";
  std::string tooltip{kTooltip};
  std::string status_text{kStatusIdle};
};

struct MenuHandlers {
  std::function<void()> open;
  std::function<void()> quit;
};

// The StatusNotifierItem on the session bus, with its menu over com.canonical.dbusmenu. It owns a
// name of its own and registers with the StatusNotifierWatcher whenever one appears; `hosted`
// tells each change of whether a host shows it: true once the watcher has taken the item and
// says a host is registered, false when the watcher is absent, goes away, refuses the item or has
// no host (a watcher runs without a host where a tray's panel has gone).
class StatusNotifierItem {
 public:
  struct Handlers {
    std::function<void(Point)> activate;
    MenuHandlers menu;
    std::function<void(bool)> hosted;
  };

  // Fails when the item cannot be put on the bus (no session bus, the name or the object taken).
  static wisko_base::Result<std::unique_ptr<StatusNotifierItem>> start(
      GDBusConnection* bus, const Options& options, const std::filesystem::path& icon_folder,
      icons::Shade pixmap_shade, const Look& look, Handlers handlers);
  ~StatusNotifierItem();

  void set_image(const std::string& name);
  void set_tooltip(const std::string& text);
  void set_status_text(const std::string& text);

  class Impl;

 private:
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The XEmbed icon (GtkStatusIcon) with the menu as a GtkMenu on a right click and a drag target
// for file drags. Needs GTK on an X11 display.
class XEmbedIcon {
 public:
  struct Handlers {
    std::function<void(Point)> activate;
    MenuHandlers menu;
    std::function<void()> drag_entered;
    // A tray embedded the icon (true) or let it go (false).
    std::function<void(bool)> embedded;
  };

  // Nothing when there is no X11 display to put the icon on.
  static std::unique_ptr<XEmbedIcon> start(const Options& options,
                                           const std::filesystem::path& icon_folder,
                                           const Look& look, Handlers handlers);
  ~XEmbedIcon();

  void set_image(const std::string& name);
  void set_tooltip(const std::string& text);
  void set_status_text(const std::string& text);
  // Whether a tray has embedded the icon; its rectangle once one has.
  bool embedded() const;
  std::optional<Rect> area() const;

  class Impl;

 private:
  explicit XEmbedIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether GTK runs on a display with a dark theme, so that pixmaps should be light.
bool prefers_light_glyph();

}  // namespace wisko_desktop::tray::detail

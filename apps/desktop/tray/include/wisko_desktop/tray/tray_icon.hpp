#pragma once
// The system tray icon with its menu. Where a StatusNotifierWatcher with a host owns its name on
// the session bus, the icon is a StatusNotifierItem whose menu is exported over
// com.canonical.dbusmenu; where none does (or it goes away, or loses its host), the icon is an
// XEmbed tray icon with the same menu as a GtkMenu, and only that form takes file drags. The icon
// follows the watcher and its host as they come and go, and tells whether a tray shows it.
//
// Main thread only: create it, call it and destroy it on the thread that runs GLib's default main
// context (the GTK main thread); the callbacks run there too. A callback may call the setters but
// must not destroy the icon.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wisko_base/error.hpp"
#include "wisko_desktop/geometry.hpp"

namespace wisko_desktop::tray {

using wisko_base::Result;

// The menu's texts, top to bottom: the status line (disabled), a separator, the open entry, a
// separator, the quit entry. "·" is U+00B7.
inline constexpr std::string_view kStatusIdle = "Wisko · idle";
inline constexpr std::string_view kOpenLabel = "Open Wisko";
inline constexpr std::string_view kQuitLabel = "Quit Wisko";
inline constexpr std::string_view kTooltip = "Wisko";

// Which form the icon has now.
enum class Form {
  // Waiting for the bus, or no tray of either kind here. (Not "None": Xlib defines that name.)
  Absent,
  StatusNotifier,  // registered with the StatusNotifierWatcher
  XEmbed,          // an XEmbed icon (shown once a tray embeds it)
};

struct Callbacks {
  // A completed click of the left button on the icon, with the point the host reports (the
  // pointer at the click on X11; 0, 0 from hosts that tell nothing).
  std::function<void(Point)> activate;
  // The menu's "Open Wisko" and "Quit Wisko".
  std::function<void()> open;
  std::function<void()> quit;
  // Files were dragged onto the icon (XEmbed only; each entry of a drag calls it once). The icon
  // offers to copy but takes no drop: the drop belongs to a window the callback shows.
  std::function<void()> drag_entered;
  // A tray began or stopped showing the icon (see `TrayIcon::shown`); called on each change.
  std::function<void(bool)> shown_changed;
};

struct Options {
  // The item's id and title as tray hosts list them.
  std::string id = "wisko";
  std::string title = "Wisko";
  // Where the icon images are written for the hosts to read; empty: "wisko-tray" in the user's
  // runtime folder.
  std::filesystem::path icon_folder;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  // "idle", "up", "down" or "both"; any other name is refused and changes nothing. (Result<void>
  // rather than Status, which Xlib defines as a macro.)
  virtual Result<void> set_image(std::string_view name) = 0;
  virtual void set_tooltip(std::string_view text) = 0;
  // The text of the menu's first, disabled entry.
  virtual void set_status_text(std::string_view text) = 0;

  virtual Form form() const = 0;
  // Whether a tray shows the icon now: a StatusNotifierWatcher took the item and reports a host,
  // or an XEmbed tray embedded the icon. False while either is still on its way, and where
  // nothing shows tray icons (stock GNOME, whose XWayland display has no XEmbed tray).
  virtual bool shown() const = 0;
  // Where the icon is on screen, when known (an embedded XEmbed icon).
  virtual std::optional<Rect> area() const = 0;
};

// Starts with the image "idle", the tooltip "Wisko" and the status text "Wisko · idle". Fails
// (the text "tray icon", the cause inside) when the icon images cannot be written, or when
// another thread runs the default main context. Having no session bus or no tray is no failure:
// the icon then waits in the form Absent or XEmbed.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(Callbacks callbacks, Options options = {});

}  // namespace wisko_desktop::tray

#pragma once
// Desktop notifications through the freedesktop Notifications service on the session bus.
//
// - Titles and bodies carry names and file names that come from other people. When the server
//   reads markup (it lists "body-markup"), both are escaped, so a name like "<b>Bob</b>" shows
//   as written; a server without markup gets them unchanged.
// - Bodies longer than `kBodyLimit` characters are cut there, with an ellipsis.
// - A notification shown with an id replaces the one last shown with that id (the server's own
//   ids are mapped behind it); without an id it is a new one.
// - A notification with click data gets the "default" action, and a click on it calls the
//   handler given at construction with that data. No other action exists.
// - Without a server on the bus, `show` fails; that is logged once as a warning (again only
//   after a server had answered in between), and the application carries on.
//
// Build it on the thread whose GLib main context runs (the shell's main thread): clicks are
// delivered there. `show` may be called from any thread; it blocks for one D-Bus round trip
// (at most the time-out), one call at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wisko_base/error.hpp"
#include "wisko_base/json.hpp"

namespace wisko_desktop::platform {

struct DesktopNotification {
  std::string title;
  std::string body;
  std::optional<std::uint32_t> id;
  // Makes the notification clickable; handed to the click handler as it is.
  std::optional<wisko_base::json::Json> click_data;
};

// `text` with "&", "<", ">", '"' and "'" written as entities.
std::string escape_markup(std::string_view text);

// The most characters a body shows; every body the application writes fits with a long name
// and a long file name in it.
inline constexpr std::size_t kBodyLimit = 500;
// `text` when it has at most `limit` characters (UTF-8 sequences; a stray byte counts as one),
// else its first `limit` - 1 characters and "…". Never cuts inside a character.
std::string cap_body(std::string_view text, std::size_t limit = kBodyLimit);

class Notifier {
 public:
  using ClickHandler = std::function<void(const wisko_base::json::Json& click_data)>;

  // Connects to the session bus; without one every `show` fails (and says so once).
  static std::unique_ptr<Notifier> create(
      ClickHandler on_click, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  virtual ~Notifier() = default;

  // Failure texts: "showing a notification: {cause}".
  virtual wisko_base::Status show(const DesktopNotification& notification) = 0;
};

}  // namespace wisko_desktop::platform

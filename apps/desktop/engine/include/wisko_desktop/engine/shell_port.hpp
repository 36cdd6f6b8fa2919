#pragma once
// The one way the engine reaches the shell: events to the web views, the drop windows, the
// popover, notifications, the tray icon and its status entry, self-update and the application
// data folder. The shell implements it over GTK; tests use the recording fake in testing/.
//
// Every method may be called from any thread or task; the shell moves the work to its main
// thread and returns without waiting for windows to react. Failures come back as values and the
// engine ignores most of them, as each caller says.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_base/json.hpp"

namespace wisko_desktop::engine {

using wisko_base::Result;
using wisko_base::Status;
using wisko_base::json::Json;

// One desktop notification.
struct Notification {
  std::string title;
  std::string body;
  // Set for notifications about one transfer (at most 0x3FFFFFFF); otherwise the facility
  // chooses a fresh id.
  std::optional<std::uint32_t> id;
  // Actionable notifications only: the action type ("wisko.incoming") and the extra data.
  std::optional<std::string> action_type;
  std::optional<Json> extra;

  bool operator==(const Notification&) const = default;
};

// What the engine applies to the tray icon. The icon shows no title beside it.
struct TrayLook {
  std::string tooltip;
  // "idle", "up", "down" or "both": set only when the image changes.
  std::optional<std::string> icon;

  bool operator==(const TrayLook&) const = default;
};

// The first, disabled entry of the tray menu, whose text the engine rewrites. The shell hands
// it over once with `Engine::set_status_item`.
class StatusEntry {
 public:
  virtual ~StatusEntry() = default;
  virtual Status set_text(std::string text) = 0;
};

// An update the feed offers: its version and what the updater needs to fetch and install it.
struct UpdateOffer {
  std::string version;
  Json descriptor;  // the feed's entry, opaque to the engine

  bool operator==(const UpdateOffer&) const = default;
};

// The shell's self-update facility. Every failure carries a display text.
class Updater {
 public:
  virtual ~Updater() = default;
  // Nothing when the application is up to date.
  virtual wisko_base::Task<Result<std::optional<UpdateOffer>>> check() = 0;
  // The package, its signature verified.
  virtual wisko_base::Task<Result<std::vector<std::uint8_t>>> download(UpdateOffer offer) = 0;
  virtual Status install(const UpdateOffer& offer, const std::vector<std::uint8_t>& package) = 0;
  // A permanent error when no update can come in this run at all (no signing key, a program its
  // user cannot replace), told without asking the network; success otherwise.
  virtual Status available() const { return {}; }
};

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // The per-user application data folder (named by the application identifier). Not created
  // here: the engine creates it.
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // A named event ("wisko://state") with its payload, to every window.
  virtual Status emit(std::string_view event, const Json& payload) = 0;

  // Shows the drop window of `key` ("device:<id>" or "contact:<user id>"), creating it with
  // `title` when it does not exist; takes the focus only when `focus` is set.
  virtual Status open_drop_window(std::string_view key, std::string_view title, bool focus) = 0;
  // Hides the popover when it is visible (or was just hidden), else shows it under the icon.
  virtual void toggle_popover() = 0;
  virtual bool popover_visible() = 0;

  virtual Status notify(const Notification& notification) = 0;

  // Fails when there is no tray icon.
  virtual Status set_tray(const TrayLook& look) = 0;
  // Whether a tray shows the icon, once the start has found out (it may wait for that a moment).
  // Where none does, the popover is the application's window, opened from the applications menu.
  virtual bool tray_shown() = 0;

  // The self-update facility; fails when it cannot be set up.
  virtual Result<std::shared_ptr<Updater>> updater() = 0;
  // Restarts the application after an installed update. Does not return in the real shell.
  virtual void restart() = 0;
};

}  // namespace wisko_desktop::engine

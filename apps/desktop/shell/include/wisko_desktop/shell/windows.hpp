#pragma once
// The application's windows and the rules for showing and hiding them: the popover under the
// tray icon (created at start, never destroyed), the settings window and one drop window per
// target (both created on demand).
//
// `Windows` runs on the main thread only; it acts through a `WindowHost`, which the GTK shell
// implements and tests fake. `PopoverState` may be read from any thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "wisko_base/error.hpp"
#include "wisko_base/json.hpp"
#include "wisko_desktop/geometry.hpp"
#include "wisko_desktop/platform/clock.hpp"

namespace wisko_desktop::shell::windows {

using wisko_base::Result;
using wisko_base::Status;
using wisko_base::json::Json;
// Screen coordinates, as the tray icon reports them.
using wisko_desktop::Point;
using wisko_desktop::Rect;

inline constexpr std::string_view kPopover = "popover";
inline constexpr std::string_view kSettings = "settings";
// A click on the tray icon this soon after a hide leaves the popover hidden: the hide came from
// that very click taking the focus away.
inline constexpr std::chrono::milliseconds kRecentlyHidden{350};
// How long a drag onto the tray icon keeps the popover open when it loses the focus.
inline constexpr std::chrono::seconds kDragHold{60};

// "drop-" and the key with every '/' and ':' replaced by '-'.
std::string drop_window_label(std::string_view key);
// The key's UTF-8 bytes with everything but ASCII letters, digits and "-._~" as %XX
// (`wisko_base::percent::encode_component`).
std::string percent_encode_key(std::string_view key);
// The page address of each window, relative to the embedded assets.
std::string popover_url();
std::string settings_url();
std::string drop_window_url(std::string_view key);

// How a window is made. Sizes are logical pixels.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool decorated = true;
  bool transparent = false;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focus = true;
};

// The popover as the configuration declares it: hidden until the tray icon is clicked.
WindowSpec popover_spec();
WindowSpec settings_spec();
WindowSpec drop_window_spec(std::string_view key, std::string_view title, bool focus);

// What the window rules need of the window system. Main thread only. Requests that fail are
// reported, and the rules ignore them, except the creation of a window.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  // Shows without taking the focus.
  virtual Status show_inactive(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  // Whether the window has the keyboard focus.
  virtual bool has_focus(std::string_view label) = 0;
  // Whether a drag is over the window's page now.
  virtual bool drag_over(std::string_view label) = 0;
  // Runs `fn` on the main thread once `delay` has passed.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Places the window below the tray icon (or near the last click on it), or above it when the
  // icon sits in a panel at the bottom.
  virtual Status place_under_tray(std::string_view label) = 0;
  virtual Status center(std::string_view label) = 0;
  // Gives the window an ordinary window's form (titled, on the taskbar, neither above the others
  // nor on every workspace, its page told to draw no arrow), or back the form its spec gave it.
  virtual Status set_ordinary(std::string_view label, bool ordinary) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // Creates the window and loads its page; shown at once when `spec.visible` is set.
  virtual Status create(const WindowSpec& spec) = 0;
  // The page address the window was opened with, and a change of it with a new title.
  virtual std::optional<std::string> url_of(std::string_view label) = 0;
  virtual Status load(std::string_view label, std::string_view url, std::string_view title) = 0;
};

// When the popover was last hidden, and until when a drag onto the tray icon holds it open. Each
// field has its own small mutex, held only to read or write it. Any thread.
class PopoverState {
 public:
  using Instant = platform::Clock::Instant;
  std::optional<Instant> last_hide() const;
  void set_last_hide(Instant at);
  std::optional<Instant> drag_until() const;
  void set_drag_until(std::optional<Instant> until);

 private:
  mutable std::mutex hide_mutex_;
  std::optional<Instant> last_hide_;
  mutable std::mutex drag_mutex_;
  std::optional<Instant> drag_until_;
};

enum class WindowEvent { FocusLost, CloseRequested, Other };

class Windows {
 public:
  Windows(WindowHost& host, platform::Clock& clock) : host_(host), clock_(clock) {}

  // Whether a tray shows the icon (true until told otherwise). Without one the popover is an
  // ordinary window, which nothing else could reach: it is shown in the middle of the screen, in
  // the taskbar, and stays when it loses the focus. A change takes effect at the next show.
  void set_tray_shown(bool shown);
  bool tray_shown() const { return tray_shown_; }

  // The tray icon's left click: hides the popover when it is visible or was just hidden, else
  // places it under the icon, shows and focuses it and tells its page "wisko://popover-shown".
  // Without a tray there is no click to answer: it shows the window as `show_main` does.
  void toggle_popover();
  // Hides the popover and records when.
  void hide_popover();
  // The popover goes away after what the person did in it (a window opened from it, a drag that
  // ended, its page's close or hide): hidden under a tray icon, but kept on screen as an ordinary
  // window, since nothing but the menu entry would bring that back.
  void dismiss_popover();
  // A drag entered the tray icon: holds the popover open for a while and shows it unfocused.
  // Should the drag end nowhere, the popover hides once the hold has passed, unless it has the
  // focus or a drag is over it then.
  void show_popover_for_drag();
  bool tray_dragging() const;
  // The drag onto the tray icon ended.
  void clear_tray_drag();
  // Focuses the popover when it is visible, else toggles it.
  void show_main();
  // Whether the popover has (since it was last shown) the form of an ordinary window.
  bool popover_ordinary() const { return popover_ordinary_; }
  // True when the event must be prevented (a close request of the popover only hides it).
  bool handle_window_event(std::string_view label, WindowEvent event);
  // A dialog of the popover's page (a folder choice) opened or closed: while one is open, the
  // focus it takes does not hide the popover; once the last closes, the popover has the focus
  // again, so that leaving it later hides it.
  void popover_dialog_opened();
  void popover_dialog_closed();

  Status open_settings();
  // Shows the drop window of `key`, creating it with `title` when there is none; takes the focus
  // only when `focus` is set. A window that shares the label but was opened for another key is
  // moved to this key, so that a drop there reaches the one it names.
  Status open_drop_window(std::string_view key, std::string_view title, bool focus);

  bool popover_visible();
  PopoverState& state() { return state_; }

 private:
  void drag_hold_passed();
  // Gives the popover the form the tray calls for, when it has another.
  void apply_popover_form();
  // Shows the popover, focused, in that form, and tells its page.
  void show_popover();

  WindowHost& host_;
  platform::Clock& clock_;
  PopoverState state_;
  int popover_dialogs_ = 0;
  bool tray_shown_ = true;
  bool popover_ordinary_ = false;
};

// Where the popover goes: its horizontal centre on the anchor's, its top edge on the anchor's
// bottom when the anchor sits in the upper half of the work area (a top panel), else its bottom
// edge on the anchor's top; always inside the work area. With no anchor known, the top-right
// corner of the work area.
Point popover_origin(const std::optional<Rect>& anchor, const Rect& work_area, int width,
                     int height);
// Whether `popover_origin` puts the popover above the anchor (its lower half holds the anchor).
bool popover_above(const std::optional<Rect>& anchor, const Rect& work_area);
// Where the popover's arrow points, from the popover's left edge: at the anchor's centre where
// the popover at `origin` is not centred on it (held inside the work area at a screen edge), else
// nothing (the arrow stays in the middle of its top or bottom edge).
std::optional<int> popover_arrow_x(const std::optional<Rect>& anchor, Point origin, int width);

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
// The inner size of a window on a work area where the window manager's frame adds `frame` (its
// borders and title bar, in all): `wanted`, each side cut to what the area holds, so that the
// whole window is on screen and its page scrolls instead. A minimum size is cut the same way:
// it gives way wherever the area cannot hold it.
Size fit_inside(Size wanted, const Rect& work_area, Size frame);
// The top-left corner of a window whose frame measures `outer`, centred on the work area; a
// window larger than the area keeps its top-left corner (and with it the title bar) inside.
Point centred_origin(const Rect& work_area, Size outer);

}  // namespace wisko_desktop::shell::windows

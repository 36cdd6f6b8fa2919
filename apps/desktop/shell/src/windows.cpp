/*
 * Holds the rules for the popover, the settings window and the drop windows, and carries them out
 * through host_. The popover has two forms: under the tray icon, where losing focus hides it, and
 * an ordinary window when no tray is shown, which stays until it is closed. Toggling, drags and
 * focus events meet in PopoverState, which keeps the time of the last hide and the end of a drag
 * hold. The free functions at the end are plain geometry for placing and sizing windows on a
 * screen area.
 */
#include "wisko_desktop/shell/windows.hpp"

#include <algorithm>

#include "wisko_base/percent.hpp"
#include "wisko_desktop/config/config.hpp"

namespace wisko_desktop::shell::windows {

// "contact:u1" becomes "drop-contact-u1". Two keys that differ only in these separators, such as
// "a/b" and "a:b", share a label, which is why open_drop_window also compares URLs.
std::string drop_window_label(std::string_view key) {
  std::string out = "drop-";
  for (char c : key) out += (c == '/' || c == ':') ? '-' : c;
  return out;
}

std::string percent_encode_key(std::string_view key) {
  return wisko_base::percent::encode_component(key);
}

std::string popover_url() { return "index.html?window=popover"; }
std::string settings_url() { return "index.html?window=settings"; }
std::string drop_window_url(std::string_view key) {
  return "index.html?window=drop&target=" + percent_encode_key(key);
}

WindowSpec popover_spec() {
  WindowSpec s;
  s.label = std::string(kPopover);
  s.url = popover_url();
  s.title = std::string(config::kAppName);
  s.width = 300;
  s.height = 500;
  s.resizable = false;
  s.decorated = false;
  s.transparent = true;
  s.always_on_top = true;
  s.all_workspaces = true;
  s.skip_taskbar = true;
  // The popover is created hidden; show_popover and show_popover_for_drag place it before it
  // appears.
  s.visible = false;
  s.focus = true;
  return s;
}

WindowSpec settings_spec() {
  WindowSpec s;
  s.label = std::string(kSettings);
  s.url = settings_url();
  s.title = "Wisko Settings";
  s.width = 460;
  s.height = 640;
  s.min_size = {{380, 480}};
  return s;
}

WindowSpec drop_window_spec(std::string_view key, std::string_view title, bool focus) {
  WindowSpec s;
  s.label = drop_window_label(key);
  s.url = drop_window_url(key);
  s.title = std::string(title);
  s.width = 300;
  s.height = 360;
  s.resizable = false;
  s.always_on_top = true;
  s.all_workspaces = true;
  s.focus = focus;
  return s;
}

// Gives a copy taken under the lock, so the caller's value does not change when another hide is
// recorded. The drag deadline has a mutex of its own, and neither accessor takes both.
std::optional<PopoverState::Instant> PopoverState::last_hide() const {
  std::lock_guard lock(hide_mutex_);
  return last_hide_;
}
void PopoverState::set_last_hide(Instant at) {
  std::lock_guard lock(hide_mutex_);
  last_hide_ = at;
}
std::optional<PopoverState::Instant> PopoverState::drag_until() const {
  std::lock_guard lock(drag_mutex_);
  return drag_until_;
}
void PopoverState::set_drag_until(std::optional<Instant> until) {
  std::lock_guard lock(drag_mutex_);
  drag_until_ = until;
}

// A host that cannot answer counts as not visible, so callers go on to show the window.
bool Windows::popover_visible() {
  if (!host_.exists(kPopover)) return false;
  auto v = host_.is_visible(kPopover);
  return v && *v;
}

void Windows::set_tray_shown(bool shown) { tray_shown_ = shown; }

void Windows::toggle_popover() {
  if (!host_.exists(kPopover)) return;
  if (!tray_shown_) {
    // No tray, so no click that hid the window a moment ago: a request to see it shows it.
    if (popover_visible() && popover_ordinary_) {
      (void)host_.focus(kPopover);
    } else {
      show_popover();
    }
    return;
  }
  auto last = state_.last_hide();
  // Clicking the tray icon can take the focus away and hide the popover just before the click
  // arrives here. Without this check that same click would open it again.
  bool recently_hidden = last && clock_.now() - *last < kRecentlyHidden;
  if (popover_visible() || recently_hidden) {
    (void)host_.hide(kPopover);
    return;
  }
  show_popover();
}

// set_tray_shown only notes the change; the form follows here, on the next show. Until then
// popover_ordinary_ describes the window as it is on screen, and the focus and dismiss rules go by
// that.
void Windows::apply_popover_form() {
  bool ordinary = !tray_shown_;
  if (ordinary == popover_ordinary_) return;
  (void)host_.set_ordinary(kPopover, ordinary);
  popover_ordinary_ = ordinary;
}

// Form and position are settled before the window appears, so it does not show up in the old place
// and jump. The page hears of it last, once the window has been shown and focused.
void Windows::show_popover() {
  apply_popover_form();
  if (popover_ordinary_) {
    (void)host_.center(kPopover);
  } else {
    (void)host_.place_under_tray(kPopover);
  }
  (void)host_.show(kPopover);
  (void)host_.focus(kPopover);
  (void)host_.emit_to(kPopover, "wisko://popover-shown", nullptr);
}

// Records the time as well as hiding, which is what lets toggle_popover recognise a click that
// follows at once.
void Windows::hide_popover() {
  if (!host_.exists(kPopover)) return;
  (void)host_.hide(kPopover);
  state_.set_last_hide(clock_.now());
}

// For hides the person did not ask for by closing the window: the ordinary form stays on screen.
void Windows::dismiss_popover() {
  if (!popover_ordinary_) hide_popover();
}

void Windows::show_popover_for_drag() {
  if (!host_.exists(kPopover)) return;
  // The deadline is set before the window is shown, so a loss of focus while it appears already
  // counts as part of the drag and does not hide it.
  state_.set_drag_until(clock_.now() + kDragHold);
  if (!popover_visible()) {
    apply_popover_form();
    (void)host_.place_under_tray(kPopover);
    (void)host_.show_inactive(kPopover);
  }
  (void)host_.emit_to(kPopover, "wisko://tray-drag", nullptr);
  // The timer holds a bare `this`, so this object must outlive the timers the host still keeps.
  host_.after(std::chrono::duration_cast<std::chrono::milliseconds>(kDragHold),
              [this] { drag_hold_passed(); });
}

void Windows::drag_hold_passed() {
  // Ended already (dropped or given up), or held longer by a later drag with its own timer.
  auto until = state_.drag_until();
  if (!until || clock_.now() < *until) return;
  // Cleared before the checks below, so that a popover left open goes back to hiding when it loses
  // focus.
  clear_tray_drag();
  if (!popover_visible() || host_.has_focus(kPopover) || host_.drag_over(kPopover)) return;
  dismiss_popover();
}

// At the deadline itself the drag is over, which agrees with drag_hold_passed going ahead at that
// same instant.
bool Windows::tray_dragging() const {
  auto until = state_.drag_until();
  return until && clock_.now() < *until;
}

void Windows::clear_tray_drag() { state_.set_drag_until(std::nullopt); }

void Windows::show_main() {
  if (!host_.exists(kPopover)) return;
  // Without a tray toggle_popover shows or focuses and does not hide, so it serves a plain request
  // to show.
  if (!tray_shown_) {
    toggle_popover();
    return;
  }
  if (popover_visible()) {
    (void)host_.focus(kPopover);
  } else {
    toggle_popover();
  }
}

// True is returned just for a close request on the popover, which has then been hidden here.
// Events of other windows are left alone.
bool Windows::handle_window_event(std::string_view label, WindowEvent event) {
  if (label != kPopover) return false;
  switch (event) {
    case WindowEvent::FocusLost:
      // An ordinary window stays where the person left it, as other windows do.
      if (!popover_ordinary_ && !tray_dragging() && popover_dialogs_ == 0) hide_popover();
      return false;
    case WindowEvent::CloseRequested:
      // The person closed it: in either form it goes (the menu entry brings the window back).
      hide_popover();
      return true;
    case WindowEvent::Other:
      return false;
  }
  return false;
}

// A count, as dialogs may overlap: while it is above zero a loss of focus does not hide the
// popover.
void Windows::popover_dialog_opened() { ++popover_dialogs_; }

void Windows::popover_dialog_closed() {
  // A close without a matching open leaves the count at zero. With two dialogs open the first
  // close gives 1 and does nothing more; the second gives 0 and returns the focus.
  if (popover_dialogs_ > 0) --popover_dialogs_;
  if (popover_dialogs_ == 0 && popover_visible()) (void)host_.focus(kPopover);
}

Status Windows::open_settings() {
  if (host_.exists(kSettings)) {
    (void)host_.show(kSettings);
    (void)host_.focus(kSettings);
    return {};
  }
  WISKO_TRY(host_.create(settings_spec()));
  (void)host_.center(kSettings);
  return {};
}

Status Windows::open_drop_window(std::string_view key, std::string_view title, bool focus) {
  auto spec = drop_window_spec(key, title, focus);
  if (host_.exists(spec.label)) {
    // Loads only when the target differs, so a page already showing this key is not reloaded and
    // keeps its state.
    if (host_.url_of(spec.label) != spec.url) (void)host_.load(spec.label, spec.url, spec.title);
    if (focus) {
      (void)host_.show(spec.label);
      (void)host_.focus(spec.label);
    } else {
      (void)host_.show_inactive(spec.label);
    }
    return {};
  }
  WISKO_TRY(host_.create(spec));
  (void)host_.center(spec.label);
  return {};
}

// With area {0, 0, 1000, 800}, a 300 by 500 window and anchor {900, 0, 20, 20}, the anchor's
// centre is 910. Centring would give x = 760, which is clamped to 700, and y is 20, just below the
// anchor. Without an anchor the window goes to the area's top right corner.
Point popover_origin(const std::optional<Rect>& anchor, const Rect& area, int width, int height) {
  auto clamp_x = [&](int x) {
    // std::clamp needs its upper bound to be no less than the lower. The inner max ensures that
    // for a window wider than the area, which then starts at the left edge.
    return std::clamp(x, area.x, std::max(area.x, area.x + area.width - width));
  };
  auto clamp_y = [&](int y) {
    return std::clamp(y, area.y, std::max(area.y, area.y + area.height - height));
  };
  if (!anchor) return {clamp_x(area.x + area.width - width), area.y};
  int centre_x = anchor->x + anchor->width / 2;
  int x = clamp_x(centre_x - width / 2);
  int y = popover_above(anchor, area) ? anchor->y - height : anchor->y + anchor->height;
  return {x, clamp_y(y)};
}

// An anchor whose centre lies exactly on the area's middle counts as the lower half, so the window
// goes above it.
bool popover_above(const std::optional<Rect>& anchor, const Rect& area) {
  return anchor && anchor->y + anchor->height / 2 >= area.y + area.height / 2;
}

// Gives an offset only when clamping moved the window off centre. In the example at popover_origin
// the origin is 700 instead of 760, so the arrow belongs at 910 - 700 = 210 from the window's left
// edge.
std::optional<int> popover_arrow_x(const std::optional<Rect>& anchor, Point origin, int width) {
  if (!anchor) return std::nullopt;
  int centre_x = anchor->x + anchor->width / 2;
  if (origin.x == centre_x - width / 2) return std::nullopt;
  return centre_x - origin.x;
}

// The frame is taken off the area first: 900 by 500 wanted in 800 by 600 with a 10 by 40 frame
// gives 790 by 500. The floor of 1 covers an area smaller than the frame.
Size fit_inside(Size wanted, const Rect& area, Size frame) {
  return {std::max(1, std::min(wanted.width, area.width - frame.width)),
          std::max(1, std::min(wanted.height, area.height - frame.height))};
}

// A window larger than the area would get a negative offset; it starts at the area's top left
// corner instead.
Point centred_origin(const Rect& area, Size outer) {
  return {area.x + std::max(0, (area.width - outer.width) / 2),
          area.y + std::max(0, (area.height - outer.height) / 2)};
}

}  // namespace wisko_desktop::shell::windows

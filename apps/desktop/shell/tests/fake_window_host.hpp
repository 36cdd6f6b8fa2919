/*
 * Stands in for the window host with a map from label to window state. Requests change that state
 * and most add a line to `log`, so a test can check both the outcome and the order of steps. Time
 * does not pass by itself: `after` only stores its callback, and run_timers calls it. Results can
 * be made to fail through visibility_fails and create_fails.
 */
#pragma once
// A window system for tests of the window rules and commands: records every request, keeps
// visibility, focus and positions, and can be made to fail window creation.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wisko_desktop/shell/windows.hpp"

namespace wisko_desktop::shell::windows::testing {

// `placed` and `centred` are set by the host and not cleared by it, so they tell that it happened
// at least once, not where the window is now.
struct FakeWindow {
  WindowSpec spec;
  bool visible = false;
  bool focused = false;
  bool placed = false;
  bool centred = false;
  bool drag_over = false;
  bool ordinary = false;
  std::vector<std::pair<std::string, Json>> events;
};

class FakeWindowHost : public WindowHost {
 public:
  // Looks into the map directly, because w() would add the window it was asked about.
  bool exists(std::string_view label) override { return windows.count(std::string(label)) > 0; }
  Result<bool> is_visible(std::string_view label) override {
    // Lets a test reach the branch where the caller has to decide without knowing the visibility.
    if (visibility_fails) return wisko_base::fail("no answer");
    return w(label).visible;
  }
  Status show(std::string_view label) override {
    log.push_back("show " + std::string(label));
    w(label).visible = true;
    return {};
  }
  Status show_inactive(std::string_view label) override {
    log.push_back("show_inactive " + std::string(label));
    // Visible but not focused, which is the one difference from a show followed by a focus.
    w(label).visible = true;
    return {};
  }
  Status hide(std::string_view label) override {
    log.push_back("hide " + std::string(label));
    w(label).visible = false;
    w(label).focused = false;
    return {};
  }
  Status focus(std::string_view label) override {
    log.push_back("focus " + std::string(label));
    // One window at most has the focus afterwards. A label that is not in the map takes it from
    // all of them and adds no entry.
    for (auto& [l, win] : windows) win.focused = l == label;
    return {};
  }
  bool has_focus(std::string_view label) override { return w(label).focused; }
  bool drag_over(std::string_view label) override { return w(label).drag_over; }
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    delays.push_back(delay);
    timers.push_back(std::move(fn));
  }
  // Runs the first `n` timers asked for (all by default), as their time has come.
  void run_timers(std::size_t n = SIZE_MAX) {
    n = std::min(n, timers.size());
    // The due timers leave the list before any of them runs, because a callback may call `after`
    // and grow `timers`. What it adds waits for the next run_timers.
    std::vector<std::function<void()>> due(std::make_move_iterator(timers.begin()),
                                           std::make_move_iterator(timers.begin() + n));
    timers.erase(timers.begin(), timers.begin() + n);
    for (auto& fn : due) fn();
  }
  Status place_under_tray(std::string_view label) override {
    log.push_back("place " + std::string(label));
    w(label).placed = true;
    return {};
  }
  Status center(std::string_view label) override {
    log.push_back("center " + std::string(label));
    w(label).centred = true;
    return {};
  }
  Status set_ordinary(std::string_view label, bool ordinary) override {
    log.push_back((ordinary ? "ordinary " : "popover-form ") + std::string(label));
    w(label).ordinary = ordinary;
    return {};
  }
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    log.push_back("emit " + std::string(label) + " " + std::string(event));
    w(label).events.emplace_back(std::string(event), payload);
    return {};
  }
  Status create(const WindowSpec& spec) override {
    // Logged before the failure check, so the log also shows attempts that failed; those add no
    // window.
    log.push_back("create " + spec.label);
    if (create_fails) return wisko_base::fail(*create_fails);
    FakeWindow win;
    win.spec = spec;
    win.visible = spec.visible;
    windows[spec.label] = win;
    // A window created hidden gets no focus even if its spec asks for it, as popover_spec does.
    if (spec.visible && spec.focus) (void)focus(spec.label);
    return {};
  }
  std::optional<std::string> url_of(std::string_view label) override {
    // Asks first, since w() below would create an empty window and change later answers of
    // exists().
    if (!exists(label)) return std::nullopt;
    return w(label).spec.url;
  }
  Status load(std::string_view label, std::string_view url, std::string_view title) override {
    log.push_back("load " + std::string(label) + " " + std::string(url));
    w(label).spec.url = std::string(url);
    w(label).spec.title = std::string(title);
    return {};
  }

  // Adds an empty entry for an unknown label. A test that must prove a window was opened should
  // check exists() before it touches w().
  FakeWindow& w(std::string_view label) { return windows[std::string(label)]; }
  // Puts the hidden popover in place without a log line, as if it had existed from the start.
  void add_popover() {
    FakeWindow win;
    win.spec = popover_spec();
    windows[win.spec.label] = win;
  }

  std::map<std::string, FakeWindow> windows;
  std::vector<std::string> log;
  std::vector<std::function<void()>> timers;
  // Keeps every delay asked for, also after run_timers has taken the matching callback out of
  // `timers`.
  std::vector<std::chrono::milliseconds> delays;
  std::optional<std::string> create_fails;
  bool visibility_fails = false;
};

}  // namespace wisko_desktop::shell::windows::testing

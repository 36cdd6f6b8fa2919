#include <gtest/gtest.h>

#include "fake_window_host.hpp"
#include "wisko_desktop/shell/windows.hpp"

namespace wisko_desktop::shell::windows {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;
using testing::FakeWindowHost;

class WindowsTest : public ::testing::Test {
 protected:
  WindowsTest() : windows_(host_, clock_) { host_.add_popover(); }
  bool popover_visible() { return host_.w(kPopover).visible; }
  std::size_t shown_events() {
    std::size_t n = 0;
    for (const auto& [e, p] : host_.w(kPopover).events) n += e == "wisko://popover-shown";
    return n;
  }

  FakeWindowHost host_;
  platform::ManualClock clock_;
  Windows windows_;
};

TEST_F(WindowsTest, AClickShowsThePopoverPlacedFocusedAndTellsItsPage) {
  windows_.toggle_popover();
  auto& p = host_.w(kPopover);
  EXPECT_TRUE(p.visible);
  EXPECT_TRUE(p.placed);
  EXPECT_TRUE(p.focused);
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0].first, "wisko://popover-shown");
  EXPECT_TRUE(p.events[0].second.is_null());
  windows_.toggle_popover();
  EXPECT_FALSE(popover_visible());
  EXPECT_EQ(shown_events(), 1u);
}

// A click that follows a hide by less than 350 ms is the click that took the focus away.
TEST_F(WindowsTest, AClickSoonAfterAHideLeavesThePopoverHidden) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    bool shown;
  };
  const Case cases[] = {
      {"at once", 0ms, false},
      {"349 ms", 349ms, false},
      {"350 ms", 350ms, true},
      {"2 s", 2000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.toggle_popover();
    ASSERT_TRUE(popover_visible());
    windows_.handle_window_event(kPopover, WindowEvent::FocusLost);
    ASSERT_FALSE(popover_visible());
    clock_.advance(c.after);
    windows_.toggle_popover();
    EXPECT_EQ(popover_visible(), c.shown);
    if (popover_visible()) windows_.hide_popover();
    clock_.advance(1s);
  }
}

TEST_F(WindowsTest, ToggleHideDoesNotRecordAHide) {
  windows_.toggle_popover();
  windows_.toggle_popover();  // hides, without recording
  EXPECT_FALSE(windows_.state().last_hide().has_value());
  windows_.toggle_popover();
  EXPECT_TRUE(popover_visible());
}

TEST_F(WindowsTest, ShowMainFocusesAVisiblePopoverAndRespectsARecentHide) {
  windows_.toggle_popover();
  host_.w(kPopover).focused = false;
  windows_.show_main();
  EXPECT_TRUE(host_.w(kPopover).focused);
  EXPECT_EQ(shown_events(), 1u);

  windows_.hide_popover();
  clock_.advance(100ms);
  windows_.show_main();
  EXPECT_FALSE(popover_visible());
  clock_.advance(300ms);
  windows_.show_main();
  EXPECT_TRUE(popover_visible());
}

TEST_F(WindowsTest, UnreadableVisibilityCountsAsHidden) {
  host_.visibility_fails = true;
  windows_.show_main();
  EXPECT_TRUE(host_.w(kPopover).visible);
  EXPECT_EQ(shown_events(), 1u);
}

TEST_F(WindowsTest, FocusLossHidesUnlessATrayDragHoldsThePopover) {
  windows_.show_popover_for_drag();
  auto& p = host_.w(kPopover);
  EXPECT_TRUE(p.visible);
  EXPECT_FALSE(p.focused);
  ASSERT_FALSE(p.events.empty());
  EXPECT_EQ(p.events.back().first, "wisko://tray-drag");
  EXPECT_TRUE(windows_.tray_dragging());

  windows_.handle_window_event(kPopover, WindowEvent::FocusLost);
  EXPECT_TRUE(p.visible);
  clock_.advance(59s);
  windows_.handle_window_event(kPopover, WindowEvent::FocusLost);
  EXPECT_TRUE(p.visible);
  clock_.advance(1s);
  EXPECT_FALSE(windows_.tray_dragging());
  windows_.handle_window_event(kPopover, WindowEvent::FocusLost);
  EXPECT_FALSE(p.visible);
}

// A drag onto the tray icon that ends nowhere leaves no page to call `tray_drag_done`, and the
// popover shown without the focus never loses it.
TEST_F(WindowsTest, AnAbandonedTrayDragHidesThePopoverOnceTheHoldHasPassed) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // during the hold
    std::function<void()> at_end;     // when the hold has passed
    bool visible_after;
  };
  const Case cases[] = {
      {"abandoned", [] {}, [] {}, false},
      {"the user took the popover", [] {}, [&] { (void)host_.focus(kPopover); }, true},
      {"a drag is over it", [] {}, [&] { host_.w(kPopover).drag_over = true; }, true},
      {"dropped on it", [&] { windows_.clear_tray_drag(); }, [] {}, true},
      {"hidden already", [&] { windows_.hide_popover(); }, [] {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.w(kPopover) = FakeWindow{};
    host_.w(kPopover).spec = popover_spec();
    host_.timers.clear();
    host_.delays.clear();
    windows_.show_popover_for_drag();
    ASSERT_EQ(host_.delays, (std::vector<std::chrono::milliseconds>{60s}));
    c.meanwhile();
    clock_.advance(60s);
    c.at_end();
    host_.run_timers();
    EXPECT_EQ(popover_visible(), c.visible_after);
    EXPECT_FALSE(windows_.tray_dragging());
  }
}

TEST_F(WindowsTest, ALaterDragOntoTheIconHoldsThePopoverForItsOwnTime) {
  windows_.show_popover_for_drag();
  clock_.advance(30s);
  windows_.show_popover_for_drag();
  clock_.advance(30s);
  host_.run_timers(1);  // the first hold's end: the second still runs
  EXPECT_TRUE(popover_visible());
  EXPECT_TRUE(windows_.tray_dragging());
  clock_.advance(30s);
  host_.run_timers();
  EXPECT_FALSE(popover_visible());
}

// The folder dialog of the popover's contact menu takes the focus; the popover's page shows
// what came of the choice, so it stays.
TEST_F(WindowsTest, ADialogOfThePopoverKeepsItWhileOpen) {
  windows_.toggle_popover();
  windows_.popover_dialog_opened();
  host_.w(kPopover).focused = false;
  windows_.handle_window_event(kPopover, WindowEvent::FocusLost);
  EXPECT_TRUE(popover_visible());
  host_.log.clear();
  windows_.popover_dialog_closed();
  EXPECT_EQ(host_.log, (std::vector<std::string>{"focus popover"}));
  windows_.handle_window_event(kPopover, WindowEvent::FocusLost);
  EXPECT_FALSE(popover_visible());

  // A dialog that closes after the popover hid does not bring it back.
  clock_.advance(1s);
  windows_.toggle_popover();
  windows_.popover_dialog_opened();
  windows_.hide_popover();
  host_.log.clear();
  windows_.popover_dialog_closed();
  EXPECT_TRUE(host_.log.empty());
  EXPECT_FALSE(popover_visible());
}

TEST_F(WindowsTest, AClearedDragNoLongerHoldsThePopover) {
  windows_.show_popover_for_drag();
  windows_.clear_tray_drag();
  windows_.handle_window_event(kPopover, WindowEvent::FocusLost);
  EXPECT_FALSE(popover_visible());
}

TEST_F(WindowsTest, ADragOntoAVisiblePopoverOnlyTellsItsPage) {
  windows_.toggle_popover();
  host_.log.clear();
  windows_.show_popover_for_drag();
  EXPECT_EQ(host_.log, (std::vector<std::string>{"emit popover wisko://tray-drag"}));
}

TEST_F(WindowsTest, ACloseRequestOfThePopoverOnlyHidesIt) {
  windows_.toggle_popover();
  EXPECT_TRUE(windows_.handle_window_event(kPopover, WindowEvent::CloseRequested));
  EXPECT_FALSE(popover_visible());
  EXPECT_TRUE(host_.exists(kPopover));
  EXPECT_TRUE(windows_.state().last_hide().has_value());
  // Other windows close as they are; their focus means nothing here.
  EXPECT_FALSE(windows_.handle_window_event("settings", WindowEvent::CloseRequested));
  EXPECT_FALSE(windows_.handle_window_event("drop-device-ab", WindowEvent::FocusLost));
}

// Without a tray the popover is the application's window: shown ordinary and centred, kept when
// the focus goes, shown again (not hidden) by every request, and closed only by its close button.
TEST_F(WindowsTest, WithoutATrayThePopoverIsAnOrdinaryWindow) {
  windows_.set_tray_shown(false);
  EXPECT_TRUE(host_.log.empty()) << "nothing changes before the window is shown";
  windows_.show_main();
  auto& p = host_.w(kPopover);
  EXPECT_EQ(host_.log,
            (std::vector<std::string>{"ordinary popover", "center popover", "show popover",
                                      "focus popover", "emit popover wisko://popover-shown"}));
  EXPECT_TRUE(p.visible && p.ordinary && p.centred && !p.placed);
  EXPECT_TRUE(windows_.popover_ordinary());

  windows_.handle_window_event(kPopover, WindowEvent::FocusLost);
  EXPECT_TRUE(p.visible);
  // What the person does in it (a window opened from it, Escape) leaves it too.
  windows_.dismiss_popover();
  EXPECT_TRUE(p.visible);
  // A second start, a completed sign-in: each focuses the window, none hides it.
  host_.log.clear();
  windows_.show_main();
  windows_.toggle_popover();
  EXPECT_EQ(host_.log, (std::vector<std::string>{"focus popover", "focus popover"}));
  EXPECT_TRUE(p.visible);

  // Closed, it is shown again at once when asked: no click on an icon hid it.
  EXPECT_TRUE(windows_.handle_window_event(kPopover, WindowEvent::CloseRequested));
  EXPECT_FALSE(p.visible);
  windows_.show_main();
  EXPECT_TRUE(p.visible);
  EXPECT_EQ(shown_events(), 2u);
}

// A tray that comes or goes changes the form at the next show; the window shown meanwhile keeps
// its form, and the rules that go with it, until then.
TEST_F(WindowsTest, TheFormFollowsTheTrayAtTheNextShow) {
  windows_.set_tray_shown(false);
  windows_.show_main();
  auto& p = host_.w(kPopover);
  windows_.set_tray_shown(true);
  EXPECT_TRUE(p.ordinary);
  windows_.show_main();  // visible: focused only
  EXPECT_TRUE(p.visible && p.ordinary);
  windows_.handle_window_event(kPopover, WindowEvent::FocusLost);
  EXPECT_TRUE(p.visible) << "still an ordinary window";
  EXPECT_TRUE(windows_.handle_window_event(kPopover, WindowEvent::CloseRequested));
  clock_.advance(1s);
  windows_.toggle_popover();
  EXPECT_TRUE(p.visible && !p.ordinary && p.placed);
  windows_.handle_window_event(kPopover, WindowEvent::FocusLost);
  EXPECT_FALSE(p.visible);

  // The tray goes while the popover is up: the next request makes it the ordinary window.
  clock_.advance(1s);
  windows_.toggle_popover();
  windows_.set_tray_shown(false);
  p.centred = false;
  windows_.show_main();
  EXPECT_TRUE(p.visible && p.ordinary && p.centred);

  // A drag onto an XEmbed icon that came back: the popover form again, under the icon.
  windows_.set_tray_shown(true);
  windows_.hide_popover();
  p.placed = false;
  windows_.show_popover_for_drag();
  EXPECT_TRUE(p.visible && !p.ordinary && p.placed);
}

TEST_F(WindowsTest, WithoutAPopoverNothingHappens) {
  host_.windows.clear();
  windows_.toggle_popover();
  windows_.hide_popover();
  windows_.show_popover_for_drag();
  windows_.show_main();
  windows_.set_tray_shown(false);
  windows_.show_main();
  windows_.toggle_popover();
  EXPECT_TRUE(host_.log.empty());
  EXPECT_FALSE(windows_.state().last_hide().has_value());
  EXPECT_FALSE(windows_.state().drag_until().has_value());
}

TEST(WindowLabels, DropWindowLabelsAndAddresses) {
  struct Case {
    const char* key;
    const char* label;
    const char* url_end;
  };
  const Case cases[] = {
      {"device:ab12", "drop-device-ab12", "target=device%3Aab12"},
      {"contact:u/1", "drop-contact-u-1", "target=contact%3Au%2F1"},
      {"contact:u:1", "drop-contact-u-1", "target=contact%3Au%3A1"},
      {"contact:a b", "drop-contact-a b", "target=contact%3Aa%20b"},
      {"contact:é", "drop-contact-é", "target=contact%3A%C3%A9"},
      {"device:A-Z.a_z~9", "drop-device-A-Z.a_z~9", "target=device%3AA-Z.a_z~9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(drop_window_label(c.key), c.label);
    EXPECT_EQ(drop_window_url(c.key), std::string("index.html?window=drop&") + c.url_end);
  }
  EXPECT_EQ(percent_encode_key(""), "");
  EXPECT_EQ(popover_url(), "index.html?window=popover");
  EXPECT_EQ(settings_url(), "index.html?window=settings");
}

TEST(WindowSpecs, TheConfiguredWindows) {
  auto p = popover_spec();
  EXPECT_EQ(p.label, "popover");
  EXPECT_EQ(p.title, "Wisko");
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(300, 500));
  EXPECT_FALSE(p.visible);
  EXPECT_FALSE(p.resizable);
  EXPECT_FALSE(p.decorated);
  EXPECT_TRUE(p.transparent && p.always_on_top && p.all_workspaces && p.skip_taskbar);

  auto s = settings_spec();
  EXPECT_EQ(s.title, "Wisko Settings");
  EXPECT_EQ(std::pair(s.width, s.height), std::pair(460, 640));
  EXPECT_EQ(s.min_size, (std::optional<std::pair<int, int>>{{380, 480}}));
  EXPECT_TRUE(s.resizable && s.focus);

  auto d = drop_window_spec("device:ab12", "Phone", false);
  EXPECT_EQ(d.label, "drop-device-ab12");
  EXPECT_EQ(d.title, "Phone");
  EXPECT_EQ(std::pair(d.width, d.height), std::pair(300, 360));
  EXPECT_FALSE(d.resizable);
  EXPECT_FALSE(d.focus);
  EXPECT_TRUE(d.always_on_top && d.all_workspaces);
}

class DropWindowTest : public WindowsTest {};

TEST_F(DropWindowTest, CreatedCentredWithTheFocusAsAsked) {
  ASSERT_TRUE(windows_.open_drop_window("device:ab12", "Phone", true));
  auto& d = host_.w("drop-device-ab12");
  EXPECT_TRUE(d.visible && d.focused && d.centred);
  EXPECT_EQ(d.spec.url, "index.html?window=drop&target=device%3Aab12");

  ASSERT_TRUE(windows_.open_drop_window("contact:u1", "Ada", false));
  auto& c = host_.w("drop-contact-u1");
  EXPECT_TRUE(c.visible);
  EXPECT_FALSE(c.focused);
  EXPECT_FALSE(c.spec.focus);
  EXPECT_TRUE(host_.w("drop-device-ab12").focused);
}

TEST_F(DropWindowTest, ReopeningShowsItAndTakesTheFocusOnlyWhenAsked) {
  ASSERT_TRUE(windows_.open_drop_window("device:ab12", "Phone", true));
  ASSERT_TRUE(windows_.open_drop_window("device:cd34", "Laptop", true));
  host_.w("drop-device-ab12").visible = false;
  host_.log.clear();
  ASSERT_TRUE(windows_.open_drop_window("device:ab12", "Renamed", false));
  EXPECT_EQ(host_.log, (std::vector<std::string>{"show_inactive drop-device-ab12"}));
  EXPECT_TRUE(host_.w("drop-device-cd34").focused);
  EXPECT_EQ(host_.w("drop-device-ab12").spec.title, "Phone");

  ASSERT_TRUE(windows_.open_drop_window("device:ab12", "Phone", true));
  EXPECT_TRUE(host_.w("drop-device-ab12").focused);
}

// Two keys that share a label share the window; the window then serves the key asked for last,
// so a drop on it goes to the person its title names.
TEST_F(DropWindowTest, KeysSharingALabelShareTheWindowAndItFollowsTheLastKey) {
  ASSERT_TRUE(windows_.open_drop_window("contact:u/1", "First", true));
  ASSERT_TRUE(windows_.open_drop_window("contact:u:1", "Second", true));
  EXPECT_EQ(host_.windows.size(), 2u);  // the popover and one drop window
  auto& d = host_.w("drop-contact-u-1");
  EXPECT_EQ(d.spec.url, "index.html?window=drop&target=contact%3Au%3A1");
  EXPECT_EQ(d.spec.title, "Second");
}

TEST_F(DropWindowTest, CreationFailuresReachTheCaller) {
  host_.create_fails = "no display";
  auto r = windows_.open_drop_window("device:ab12", "Phone", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no display");
  auto s = windows_.open_settings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no display");
}

TEST_F(WindowsTest, SettingsIsCreatedOnceThenShownAndFocused) {
  ASSERT_TRUE(windows_.open_settings());
  auto& s = host_.w("settings");
  EXPECT_TRUE(s.visible && s.focused && s.centred);
  s.visible = false;
  (void)host_.focus(kPopover);
  host_.log.clear();
  ASSERT_TRUE(windows_.open_settings());
  EXPECT_EQ(host_.log, (std::vector<std::string>{"show settings", "focus settings"}));
}

TEST(PopoverPlacement, FromTheAnchorAndTheWorkArea) {
  const Rect area{0, 30, 1280, 770};  // a top panel of 30 pixels
  struct Case {
    const char* name;
    std::optional<Rect> anchor;
    Point origin;
    // Where the arrow points from the popover's left edge; nothing: in the middle.
    std::optional<int> arrow_x;
  };
  const Case cases[] = {
      {"icon in a top panel", Rect{1000, 0, 30, 30}, {865, 30}, std::nullopt},
      {"click point in a top panel", Rect{640, 10, 1, 1}, {490, 30}, std::nullopt},
      {"click point below the panel", Rect{640, 40, 1, 1}, {490, 41}, std::nullopt},
      {"near the right edge", Rect{1270, 0, 10, 30}, {980, 30}, 295},
      {"a click at the right edge", Rect{1279, 10, 1, 1}, {980, 30}, 299},
      {"near the left edge", Rect{2, 0, 20, 30}, {0, 30}, 12},
      {"icon in a bottom panel", Rect{600, 780, 30, 20}, {465, 280}, std::nullopt},
      {"icon at the right of a bottom panel", Rect{1240, 780, 30, 20}, {980, 280}, 275},
      {"nothing known", std::nullopt, {980, 30}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(popover_origin(c.anchor, area, 300, 500), c.origin);
    // Above the anchor exactly when its bottom edge lies on the anchor's top.
    EXPECT_EQ(popover_above(c.anchor, area), c.anchor && c.origin.y + 500 == c.anchor->y);
    EXPECT_EQ(popover_arrow_x(c.anchor, c.origin, 300), c.arrow_x);
  }
}

// A window larger than the work area (large text on a small screen) is made smaller, its frame
// included, and placed with its title bar on screen; its minimum size gives way the same way.
TEST(WindowFit, InsideTheWorkArea) {
  const Rect area{0, 30, 1280, 770};
  const Size frame{2, 26};
  struct Case {
    const char* name;
    Size wanted;
    Size fitted;
    Point origin;
  };
  const Case cases[] = {
      {"fits", {460, 640}, {460, 640}, {409, 82}},
      {"settings at 1.5", {690, 960}, {690, 744}, {294, 30}},
      {"settings at 2", {920, 1280}, {920, 744}, {179, 30}},
      {"minimum at 2", {760, 960}, {760, 744}, {259, 30}},
      {"wider than the screen", {1600, 300}, {1278, 300}, {0, 252}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Size fitted = fit_inside(c.wanted, area, frame);
    EXPECT_EQ(fitted, c.fitted);
    Point origin = centred_origin(area, {fitted.width + frame.width, fitted.height + frame.height});
    EXPECT_EQ(origin, c.origin);
    EXPECT_GE(origin.y, area.y) << "the title bar is on screen";
    EXPECT_LE(origin.y + fitted.height + frame.height, area.y + area.height);
  }
}

}  // namespace
}  // namespace wisko_desktop::shell::windows

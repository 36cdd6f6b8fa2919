// The tray icon as a StatusNotifierItem, seen from a watcher and host of the test's own on a
// private session bus: registration, the properties a host reads, Activate, the exported menu
// and its clicks, updates, and the watcher going away and coming back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tray_icon_fixture.hpp"
#include "tray_session.hpp"
#include "wisko_desktop/tray/icons.hpp"
#include "wisko_desktop/tray/tray_icon.hpp"

namespace wisko_desktop::tray {
namespace {

using namespace std::chrono_literals;
using testing::FakeWatcher;
using testing::MenuEntry;
using testing::pump_until;
using testing::TestBus;

// One bus per test program: GDBus keeps its connection to the first session bus it used.
TestBus* shared_bus() {
  // The static is set up on the first call and kept until the program ends, so the tests share one
  // daemon. A failed start is kept as well: later calls return null without trying again.
  static auto bus = TestBus::start();
  return bus ? bus->get() : nullptr;
}

// Plays the desktop's side for each test: it starts a watcher and an icon on the shared bus, then
// talks to the item by the service name it registered with. That name is the `item` argument of
// the helpers below, and their calls go through `watcher_`, which has to be set first.
class StatusNotifierTest : public TrayIconTest {
 protected:
  void SetUp() override {
    // Skipping here returns before a bus is started. GoogleTest then leaves out the test body but
    // still runs TearDown, which copes with a null icon, a null watcher and an empty path.
    if (auto missing = testing::missing_tools({"dbus-daemon"}); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    ASSERT_NE(shared_bus(), nullptr) << "the private session bus did not start";
    // Only works out the path. The folder itself appears when an icon is created, which the thread
    // test relies on when it checks that nothing was written.
    make_icon_folder("wisko-tray-icons-");
  }

  void TearDown() override {
    // The icon has to go here rather than with the fixture: its callbacks write to members
    // declared after `icon_`, which would be destroyed before it. The folder goes last, once no
    // icon uses its path.
    icon_.reset();
    watcher_.reset();
    remove_icon_folder();
  }

  void start_watcher() {
    auto watcher = FakeWatcher::start(shared_bus()->address());
    // A failed ASSERT returns from this helper only, so callers check HasFatalFailure or use
    // ASSERT_NO_FATAL_FAILURE before they touch `watcher_`.
    ASSERT_TRUE(watcher) << watcher.error().chain();
    watcher_ = std::move(*watcher);
  }

  void start_icon() { create_icon(); }

  // A watcher, then the icon: the item's bus name once the watcher has it.
  std::string registered_icon() {
    start_watcher();
    // The empty name passes the failure on: tests assert that the name is not empty and stop
    // there.
    if (HasFatalFailure()) return "";
    start_icon();
    if (HasFatalFailure()) return "";
    return registered_item();
  }

  // The item's bus name once the watcher has it.
  std::string registered_item() {
    // Waits on the icon's own view of its form, up to 10 seconds. A timeout is recorded but does
    // not stop the helper, so the list is checked before back() is used; back() is the newest
    // registration.
    EXPECT_TRUE(pump_until([&] { return icon_->form() == Form::StatusNotifier; }, 10s));
    if (watcher_->registrations().empty()) return "";
    return watcher_->registrations().back().service;
  }

  // Takes both strings and object paths, because "Menu" is a path. Another type gives a text that
  // cannot match by accident and says what came instead: a boolean reads "(not a string: b)".
  std::string string_property(const std::string& item, const std::string& name) {
    auto value = watcher_->item_property(item, name);
    if (!value) {
      ADD_FAILURE() << value.error().chain();
      return "";
    }
    std::string text =
        g_variant_is_of_type(*value, G_VARIANT_TYPE_STRING) ||
                g_variant_is_of_type(*value, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(*value, nullptr)
            : "(not a string: " + std::string(g_variant_get_type_string(*value)) + ")";
    // g_variant_get_string points into the variant, so the text is copied before the variant is
    // released.
    g_variant_unref(*value);
    return text;
  }

  std::string tooltip_text(const std::string& item) {
    auto value = watcher_->item_property(item, "ToolTip");
    // The error becomes the returned text, so the caller's comparison fails and prints the reason.
    if (!value) return std::string("(").append(value.error().chain()).append(")");
    const char* title = nullptr;
    // A tooltip is an icon name, a list of pixmaps, a title and a longer text; only the title is
    // taken. The null arguments skip the others, and `&s` borrows the string, so it is copied
    // before the unref.
    g_variant_get(*value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string text = title;
    g_variant_unref(*value);
    return text;
  }

  // The menu as the host reads it; the menu's object comes on the bus a moment after the item.
  std::vector<MenuEntry> menu(const std::string& item) {
    std::string path = string_property(item, "Menu");
    std::vector<MenuEntry> entries;
    bool read = pump_until(
        [&] {
          // Asks for the layout from the root (id 0), to every depth (-1), with an empty list of
          // property names, which means all properties. An error counts as "not there yet" and the
          // call is tried again.
          auto reply =
              watcher_->call(item, path, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
          if (!reply) return false;
          // The reply is a revision number followed by the layout. The child comes with a
          // reference of its own, so both it and the reply are released.
          GVariant* layout = g_variant_get_child_value(*reply, 1);
          entries = testing::read_menu_entries(layout);
          g_variant_unref(layout);
          g_variant_unref(*reply);
          return true;
        },
        5s);
    EXPECT_TRUE(read) << "GetLayout never answered";
    return entries;
  }

  // Sends what a host sends when an entry is chosen: the entry's id, "clicked", unused data and a
  // zero timestamp. The reply only shows that the event was accepted, so tests wait for the
  // callback's effect separately.
  void click(const std::string& item, int id) {
    std::string path = string_property(item, "Menu");
    auto reply = watcher_->call(item, path, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(reply) << reply.error().chain();
    g_variant_unref(*reply);
  }

  std::unique_ptr<FakeWatcher> watcher_;
};

TEST_F(StatusNotifierTest, RegistersWithTheWatcherUnderANameItOwns) {
  std::string item = registered_icon();
  ASSERT_FALSE(item.empty());
  EXPECT_TRUE(item.starts_with("org.kde.StatusNotifierItem-")) << item;

  // The bus daemon itself says which connection owns the item's name. Its answer is a unique name,
  // and it must be the sender the watcher saw registering.
  auto owner =
      watcher_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetNameOwner", g_variant_new("(s)", item.c_str()));
  ASSERT_TRUE(owner) << owner.error().chain();
  const char* unique = nullptr;
  // `unique` points into the reply, so it is compared before the reply is released.
  g_variant_get(*owner, "(&s)", &unique);
  EXPECT_EQ(unique, watcher_->registrations().back().sender);
  g_variant_unref(*owner);
}

TEST_F(StatusNotifierTest, ShowsTheIdleLookAHostReads) {
  std::string item = registered_icon();
  ASSERT_FALSE(item.empty());

  struct Case {
    const char* property;
    std::string expected;
  };
  // IconThemePath and IconName work together: a host looks for the named icon in that folder,
  // which is why the SVG's presence is checked below.
  const std::vector<Case> cases = {
      {"Id", "wisko"},
      {"Title", "Wisko"},
      {"Status", "Active"},
      {"Category", "ApplicationStatus"},
      {"IconName", "wisko-tray-idle-symbolic"},
      {"IconThemePath", icons_.string()},
      {"Menu", "/MenuBar"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(string_property(item, c.property), c.expected) << c.property;
  EXPECT_EQ(tooltip_text(item), "Wisko");
  EXPECT_TRUE(std::filesystem::exists(icons_ / "wisko-tray-idle-symbolic.svg"));

  // A left click activates the item rather than opening the menu.
  auto is_menu = watcher_->item_property(item, "ItemIsMenu");
  ASSERT_TRUE(is_menu) << is_menu.error().chain();
  EXPECT_FALSE(g_variant_get_boolean(*is_menu));
  g_variant_unref(*is_menu);

  auto pixmaps = watcher_->item_property(item, "IconPixmap");
  ASSERT_TRUE(pixmaps) << pixmaps.error().chain();
  ASSERT_EQ(g_variant_n_children(*pixmaps), 2u);
  for (gsize i = 0; i < 2; ++i) {
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    // Each pixmap is a width, a height and its bytes, four to a pixel: a 22 by 22 image would need
    // 1936. `@ay` hands over a reference, released in each round.
    g_variant_get_child(*pixmaps, i, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, height);
    EXPECT_EQ(g_variant_n_children(bytes), static_cast<gsize>(width) * height * 4);
    g_variant_unref(bytes);
  }
  g_variant_unref(*pixmaps);
}

TEST_F(StatusNotifierTest, ActivateReachesTheCallbackWithTheClickPoint) {
  std::string item = registered_icon();
  ASSERT_FALSE(item.empty());

  // The second point is the origin, to show that zeros are passed on like other coordinates.
  for (Point p : {Point{1210, 14}, Point{0, 0}}) {
    auto reply = watcher_->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                "Activate", g_variant_new("(ii)", p.x, p.y));
    ASSERT_TRUE(reply) << reply.error().chain();
    g_variant_unref(*reply);
  }
  // Nothing is pumped between the last reply and this check, so the callback has to have run by
  // the time Activate's reply is in.
  EXPECT_EQ(activations_, (std::vector<Point>{{1210, 14}, {0, 0}}));

  // A middle click, the context menu request and scrolling do nothing, and fail nothing.
  for (const char* method : {"SecondaryActivate", "ContextMenu"}) {
    auto reply = watcher_->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                                g_variant_new("(ii)", 5, 5));
    ASSERT_TRUE(reply) << method << ": " << reply.error().chain();
    g_variant_unref(*reply);
  }
  auto scrolled = watcher_->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                 "Scroll", g_variant_new("(is)", 120, "vertical"));
  ASSERT_TRUE(scrolled) << scrolled.error().chain();
  g_variant_unref(*scrolled);
  EXPECT_EQ(activations_.size(), 2u);
  // The counters only go up, so a sum of zero means that each one is zero.
  EXPECT_EQ(opens_ + quits_ + drags_, 0);
}

TEST_F(StatusNotifierTest, MenuShowsTheStatusLineTheTwoEntriesAndTheSeparators) {
  std::string item = registered_icon();
  ASSERT_FALSE(item.empty());

  auto entries = menu(item);
  // Stops here on a wrong count, since the loop below indexes `entries` by the expected positions.
  ASSERT_EQ(entries.size(), 5u);
  struct Expected {
    std::string type;
    std::string label;
    bool enabled;
  };
  const std::vector<Expected> expected = {
      {"", "Wisko · idle", false}, {"separator", "", true},  {"", "Open Wisko", true},
      {"separator", "", true},     {"", "Quit Wisko", true},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].type, expected[i].type) << i;
    EXPECT_EQ(entries[i].label, expected[i].label) << i;
    EXPECT_EQ(entries[i].enabled, expected[i].enabled) << i;
  }
}

TEST_F(StatusNotifierTest, ClickingTheEntriesReachesTheirCallbacks) {
  std::string item = registered_icon();
  ASSERT_FALSE(item.empty());
  auto entries = menu(item);
  ASSERT_EQ(entries.size(), 5u);

  struct Case {
    const char* name;
    int index;
    int opens;
    int quits;
  };
  // Cumulative: each click adds to what the ones before did.
  const std::vector<Case> cases = {
      {"the status line does nothing", 0, 0, 0},
      {"Open Wisko opens", 2, 1, 0},
      {"Quit Wisko quits", 4, 1, 1},
      {"Open Wisko again", 2, 2, 1},
  };
  for (const auto& c : cases) {
    // `index` is the position in the menu, while the event needs the id the menu gave that entry.
    click(item, entries[c.index].id);
    // The wait ends as soon as both counters match. The two checks after it print the real numbers
    // if it timed out.
    EXPECT_TRUE(pump_until([&] { return opens_ == c.opens && quits_ == c.quits; }, 2s)) << c.name;
    EXPECT_EQ(opens_, c.opens) << c.name;
    EXPECT_EQ(quits_, c.quits) << c.name;
  }
  EXPECT_TRUE(activations_.empty());
}

TEST_F(StatusNotifierTest, UpdatesReachTheHost) {
  std::string item = registered_icon();
  ASSERT_FALSE(item.empty());

  ASSERT_TRUE(icon_->set_image("both"));
  icon_->set_tooltip("Wisko · ↑ 2 MB/s  ↓ 300 KB/s");
  icon_->set_status_text("Wisko · ↑ 2 MB/s  ↓ 300 KB/s");
  // The signals only say that something changed, so the new values are read back afterwards. At
  // least one of each is asked for, as the number of signals per change is not part of the test.
  EXPECT_TRUE(pump_until(
      [&] {
        return watcher_->signal_count("NewIcon") >= 1 && watcher_->signal_count("NewToolTip") >= 1;
      },
      5s));
  EXPECT_EQ(string_property(item, "IconName"), "wisko-tray-both-symbolic");
  EXPECT_EQ(tooltip_text(item), "Wisko · ↑ 2 MB/s  ↓ 300 KB/s");
  auto entries = menu(item);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].label, "Wisko · ↑ 2 MB/s  ↓ 300 KB/s");
  EXPECT_FALSE(entries[0].enabled);

  // An unknown image is refused and leaves the icon as it was.
  int new_icons = watcher_->signal_count("NewIcon");
  auto refused = icon_->set_image("sideways");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no tray image named \"sideways\"");
  // There is no condition to wait for when nothing should happen, so a stray NewIcon gets 100 ms
  // to arrive before the counts are compared.
  testing::pump_for(100ms);
  EXPECT_EQ(watcher_->signal_count("NewIcon"), new_icons);
  EXPECT_EQ(string_property(item, "IconName"), "wisko-tray-both-symbolic");
}

TEST_F(StatusNotifierTest, FollowsTheWatcherAsItGoesAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  start_icon();
  ASSERT_FALSE(registered_item().empty());

  EXPECT_TRUE(icon_->shown());

  // No display in this program, so no XEmbed icon either: the icon waits.
  watcher_.reset();
  EXPECT_TRUE(pump_until([&] { return icon_->form() == Form::Absent; }, 5s));
  EXPECT_FALSE(icon_->shown());
  EXPECT_EQ(icon_->area(), std::nullopt);

  ASSERT_NO_FATAL_FAILURE(start_watcher());
  std::string item = registered_item();
  ASSERT_FALSE(item.empty());
  // The new watcher starts with an empty list, so one entry means the icon registered with it
  // exactly once.
  EXPECT_EQ(watcher_->registrations().size(), 1u);
  auto reply = watcher_->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                              g_variant_new("(ii)", 3, 4));
  ASSERT_TRUE(reply) << reply.error().chain();
  g_variant_unref(*reply);
  EXPECT_EQ(activations_, (std::vector<Point>{{3, 4}}));
}

// Shown means a host draws the item: a watcher alone is not enough, and the icon follows the
// host's coming (told by a signal) and going (told by a property change).
TEST_F(StatusNotifierTest, IsShownOnlyWhileTheWatcherHasAHost) {
  // start_watcher() would announce a host from the beginning, so this watcher is started directly
  // with `host` false.
  auto watcher = FakeWatcher::start(shared_bus()->address(), false);
  ASSERT_TRUE(watcher) << watcher.error().chain();
  watcher_ = std::move(*watcher);
  start_icon();
  // Waiting for the registration first makes the checks below mean "registered, but no host" and
  // not "not registered yet".
  ASSERT_TRUE(pump_until([&] { return !watcher_->registrations().empty(); }, 10s));
  testing::pump_for(200ms);
  EXPECT_FALSE(icon_->shown());
  EXPECT_EQ(icon_->form(), Form::Absent);
  EXPECT_TRUE(shown_changes_.empty());

  watcher_->set_host(true);
  EXPECT_TRUE(pump_until([&] { return icon_->shown(); }, 5s));
  EXPECT_EQ(icon_->form(), Form::StatusNotifier);
  watcher_->set_host(false);
  EXPECT_TRUE(pump_until([&] { return !icon_->shown(); }, 5s));
  watcher_->set_host(true);
  EXPECT_TRUE(pump_until([&] { return icon_->shown(); }, 5s));
  // The watcher going takes its host along.
  watcher_.reset();
  EXPECT_TRUE(pump_until([&] { return !icon_->shown(); }, 5s));
  // One entry for each real change: host comes, goes, comes, and the watcher leaves. The hidden
  // state at the start is not reported.
  EXPECT_EQ(shown_changes_, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(icon_->form(), Form::Absent);
}

TEST_F(StatusNotifierTest, RegistersWithAWatcherThatStartsLater) {
  start_icon();
  // Lets the icon find that there is no watcher, so the later registration comes from noticing the
  // watcher's arrival.
  testing::pump_for(200ms);
  EXPECT_EQ(icon_->form(), Form::Absent);
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  EXPECT_FALSE(registered_item().empty());
}

TEST_F(StatusNotifierTest, AGoneIconLeavesTheBus) {
  std::string item = registered_icon();
  ASSERT_FALSE(item.empty());
  icon_.reset();
  EXPECT_TRUE(pump_until(
      [&] {
        // NameHasOwner answers false for a name nobody owns, where GetNameOwner would give an
        // error. A failed call can therefore simply be tried again.
        auto owner =
            watcher_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", item.c_str()));
        if (!owner) return false;
        // Must be a gboolean: g_variant_get writes an int-sized value for "b", more than a C++
        // bool holds.
        gboolean has = TRUE;
        g_variant_get(*owner, "(b)", &has);
        g_variant_unref(*owner);
        return !has;
      },
      5s));
  // Nothing calls back into the destroyed icon.
  testing::pump_for(100ms);
}

TEST_F(StatusNotifierTest, RefusesAThreadThatDoesNotRunTheMainLoop) {
  // `held` makes this thread wait until the other owns the default context; `done` keeps it owned
  // until create_tray_icon has returned.
  std::latch held(1), done(1);
  std::thread main_loop_thread([&] {
    // Another thread runs the default main context, as the GTK main thread would.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    held.count_down();
    done.wait();
    g_main_context_release(g_main_context_default());
  });
  held.wait();
  auto icon = create_tray_icon({}, {.icon_folder = icons_});
  // The thread is released and joined before the assertions, because a failing ASSERT returns at
  // once and destroying a joinable std::thread ends the program.
  done.count_down();
  main_loop_thread.join();
  ASSERT_FALSE(icon);
  EXPECT_EQ(icon.error().chain(), "tray icon: not on the main thread");
  // The refusal comes before the images are written, so no folder is left behind.
  EXPECT_FALSE(std::filesystem::exists(icons_));
}

TEST_F(StatusNotifierTest, AnIconFolderThatCannotBeWrittenFailsTheIcon) {
  std::filesystem::create_directories(icons_.parent_path());
  { std::ofstream(icons_) << "a file where the folder would go"; }
  // The path runs through a regular file, so the folder cannot be created. message() gives only
  // the outermost text; chain() would add the cause after it.
  auto icon = create_tray_icon({}, {.icon_folder = icons_ / "icons"});
  ASSERT_FALSE(icon);
  EXPECT_EQ(icon.error().message(), "tray icon");
  std::filesystem::remove(icons_);
}

}  // namespace
}  // namespace wisko_desktop::tray

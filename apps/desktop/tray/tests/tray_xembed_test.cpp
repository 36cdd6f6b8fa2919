// The tray icon where no StatusNotifierWatcher runs: an XEmbed icon in a real XEmbed tray
// (trayer) on a virtual display with a window manager, driven by real pointer events (xdotool):
// the left click, the menu on a right click and its entries, file drags onto the icon, and the
// change to and from a StatusNotifierItem as a watcher comes and goes.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tray_icon_fixture.hpp"
#include "tray_session.hpp"
#include "wisko_desktop/tray/tray_icon.hpp"

namespace wisko_desktop::tray {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;

// The desktop of this test program: its own bus with no watcher, its own display with a window
// manager and an XEmbed tray, and GTK on that display.
struct Desktop {
  std::unique_ptr<testing::TestBus> bus;
  std::unique_ptr<testing::TestDisplay> display;
  std::string failure;
};

Desktop& desktop() {
  static Desktop d = [] {
    Desktop made;
    auto bus = testing::TestBus::start();
    if (!bus) {
      made.failure = bus.error().chain();
      return made;
    }
    made.bus = std::move(*bus);
    auto display = testing::TestDisplay::start(true);
    if (!display) {
      made.failure = display.error().chain();
      return made;
    }
    made.display = std::move(*display);
    // No accessibility bus runs here; GTK would warn at every start.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) made.failure = "GTK cannot open " + made.display->name();
    return made;
  }();
  return d;
}

// xdotool's standard error comes back with its output, so that a failure says what it met.
wisko_base::Status xdotool(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"sh", "-c", "exec xdotool \"$@\" 2>&1", "xdotool"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto ran = WISKO_TRY(testing::run(argv, 10s));
  if (ran.exit_status != 0)
    return wisko_base::fail("xdotool exited " + std::to_string(ran.exit_status) + ": " +
                            ran.output);
  // Let this process see and answer what the pointer did.
  pump_for(150ms);
  return {};
}

// The same, failing the test with xdotool's words.
wisko_base::Status pointer(const std::vector<std::string>& words) {
  auto done = xdotool(words);
  if (!done) ADD_FAILURE() << done.error().chain();
  return done;
}

// A move is tried once more after a failure: the same move twice leaves the pointer where one
// would, and under load the display has been seen to refuse one.
wisko_base::Status move_to(int x, int y) {
  const std::vector<std::string> words = {"mousemove", std::to_string(x), std::to_string(y)};
  if (xdotool(words)) return {};
  pump_for(300ms);
  return pointer(words);
}

// A menu item as it is on screen.
struct ShownItem {
  std::string label;
  bool separator = false;
  bool sensitive = true;
  int x = 0, y = 0;  // its centre, in screen coordinates
};

// The items of the menu that is up, top to bottom; empty when no menu is shown.
std::vector<ShownItem> shown_menu() {
  std::vector<ShownItem> items;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) {
    GtkWidget* window = GTK_WIDGET(t->data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(window)) continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* c = children; c; c = c->next) {
      GtkWidget* widget = GTK_WIDGET(c->data);
      ShownItem item;
      item.separator = GTK_IS_SEPARATOR_MENU_ITEM(widget);
      if (!item.separator) {
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        item.label = label ? label : "";
      }
      item.sensitive = gtk_widget_get_sensitive(widget);
      GtkAllocation a;
      gtk_widget_get_allocation(widget, &a);
      int ox = 0, oy = 0;
      gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
      item.x = ox + a.x + a.width / 2;
      item.y = oy + a.y + a.height / 2;
      items.push_back(item);
    }
    g_list_free(children);
  }
  g_list_free(toplevels);
  return items;
}

// A window offering one file to drag, as a file manager would.
class DragSource {
 public:
  explicit DragSource(std::string uri) : uri_(std::move(uri)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window_), 200, 200);
    gtk_window_move(GTK_WINDOW(window_), 200, 300);
    static const GtkTargetEntry kFiles[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(window_, GDK_BUTTON1_MASK, kFiles, 1, GDK_ACTION_COPY);
    g_signal_connect(window_, "drag-data-get", G_CALLBACK(&DragSource::on_data_get), this);
    g_signal_connect(window_, "drag-end", G_CALLBACK(&DragSource::on_end), this);
    gtk_widget_show_all(window_);
  }
  ~DragSource() { gtk_widget_destroy(window_); }

  bool shown() const { return gtk_widget_get_mapped(window_); }
  // The centre of the window on screen.
  std::pair<int, int> centre() const {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window_), &x, &y);
    return {x + gtk_widget_get_allocated_width(window_) / 2,
            y + gtk_widget_get_allocated_height(window_) / 2};
  }

  int data_requests = 0;
  int ends = 0;

 private:
  static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                          gpointer self_ptr) {
    auto* self = static_cast<DragSource*>(self_ptr);
    ++self->data_requests;
    gchar* uris[] = {const_cast<gchar*>(self->uri_.c_str()), nullptr};
    gtk_selection_data_set_uris(data, uris);
  }
  static void on_end(GtkWidget*, GdkDragContext*, gpointer self_ptr) {
    ++static_cast<DragSource*>(self_ptr)->ends;
  }

  std::string uri_;
  GtkWidget* window_ = nullptr;
};

class XEmbedTest : public TrayIconTest {
 protected:
  void SetUp() override {
    if (auto missing = testing::missing_tools(
            {"dbus-daemon", "Xvfb", "openbox", "trayer", "xdotool", "import"});
        !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    ASSERT_TRUE(desktop().failure.empty()) << desktop().failure;
    make_icon_folder("wisko-tray-xembed-");
    create_icon();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pump_until([&] { return icon_->form() == Form::XEmbed; }, 5s));
    area_ = embedded_area();
    ASSERT_TRUE(area_) << "the tray never embedded the icon";
  }

  void TearDown() override {
    icon_.reset();
    // The tray takes the next icon only once this one is gone from it.
    pump_for(200ms);
    remove_icon_folder();
  }

  // The icon's rectangle once the tray has embedded it and laid it out: the same for 300 ms
  // (the tray resizes and moves its icons as they come and go).
  std::optional<Rect> embedded_area() {
    std::optional<Rect> area;
    auto since = std::chrono::steady_clock::now();
    pump_until(
        [&] {
          auto now = icon_->area();
          if (!now || now->width < 16 || now->height < 16) {
            area.reset();
            return false;
          }
          if (now != area) {
            area = now;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since > 300ms;
        },
        10s);
    return area;
  }

  // The grey levels of the icon's pixels on screen, row by row; the screenshot is kept under
  // $WISKO_TRAY_SCREENSHOT_DIR when that is set.
  std::vector<int> icon_on_screen(const std::string& tag) {
    auto shot = icons_ / ("screen-" + tag + ".png");
    auto taken = desktop().display->screenshot(shot);
    EXPECT_TRUE(taken) << (taken ? "" : taken.error().chain());
    GError* error = nullptr;
    GdkPixbuf* screen = gdk_pixbuf_new_from_file(shot.c_str(), &error);
    EXPECT_NE(screen, nullptr) << (error ? error->message : "");
    if (!screen) return {};
    const guchar* pixels = gdk_pixbuf_get_pixels(screen);
    int stride = gdk_pixbuf_get_rowstride(screen);
    int channels = gdk_pixbuf_get_n_channels(screen);
    std::vector<int> levels;
    for (int y = area_->y; y < area_->y + area_->height; ++y) {
      for (int x = area_->x; x < area_->x + area_->width; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        levels.push_back((p[0] + p[1] + p[2]) / 3);
      }
    }
    g_object_unref(screen);
    if (const char* keep = std::getenv("WISKO_TRAY_SCREENSHOT_DIR")) {
      std::filesystem::copy_file(shot, std::filesystem::path(keep) / shot.filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return levels;
  }

  std::pair<int, int> icon_centre() const {
    return {area_->x + area_->width / 2, area_->y + area_->height / 2};
  }

  void open_menu() {
    auto [x, y] = icon_centre();
    ASSERT_TRUE(move_to(x, y));
    ASSERT_TRUE(pointer({"click", "3"}));
    auto now = icon_->area();
    ASSERT_TRUE(pump_until([] { return shown_menu().size() == 5; }, 5s))
        << "no menu after a click at " << x << "," << y << "; the icon is at "
        << (now ? std::to_string(now->x) + "," + std::to_string(now->y) + " " +
                      std::to_string(now->width) + "x" + std::to_string(now->height)
                : "no place");
  }

  void click_menu_entry(const std::string& label) {
    for (const auto& item : shown_menu()) {
      if (item.label != label) continue;
      ASSERT_TRUE(move_to(item.x, item.y));
      ASSERT_TRUE(pointer({"click", "1"}));
      return;
    }
    FAIL() << "no entry " << label;
  }

  std::optional<Rect> area_;
};

TEST_F(XEmbedTest, TheTrayShowsTheIconAndItsChanges) {
  // The tray stands at the top right of the screen, and the icon inside it.
  EXPECT_GT(area_->x, 1280 / 2);
  EXPECT_LT(area_->y, 40);
  EXPECT_TRUE(icon_->shown());
  EXPECT_EQ(shown_changes_, std::vector<bool>{true});

  // The drawing is on screen: ink on the tray's background.
  auto idle = icon_on_screen("idle");
  ASSERT_EQ(idle.size(), static_cast<std::size_t>(area_->width) * area_->height);
  auto count = [](const std::vector<int>& levels, auto pred) {
    return std::count_if(levels.begin(), levels.end(), pred);
  };
  EXPECT_GT(count(idle, [](int level) { return level < 96; }), 60);
  EXPECT_GT(count(idle, [](int level) { return level > 160; }), 60);

  // A new image reaches the screen: the arrows appear at the top right.
  ASSERT_TRUE(icon_->set_image("both"));
  pump_for(300ms);
  auto both = icon_on_screen("both");
  ASSERT_EQ(both.size(), idle.size());
  int changed = 0;
  for (std::size_t i = 0; i < idle.size(); ++i) changed += std::abs(idle[i] - both[i]) > 64;
  EXPECT_GT(changed, 20);
}

TEST_F(XEmbedTest, ALeftClickActivatesAtThePointer) {
  auto [x, y] = icon_centre();
  ASSERT_TRUE(move_to(x, y));
  // Pressing alone does nothing; the release completes the click.
  ASSERT_TRUE(pointer({"mousedown", "1"}));
  EXPECT_TRUE(activations_.empty());
  ASSERT_TRUE(pointer({"mouseup", "1"}));
  ASSERT_TRUE(pump_until([&] { return !activations_.empty(); }, 3s));
  EXPECT_EQ(activations_, (std::vector<Point>{{x, y}}));

  // The middle button does nothing.
  ASSERT_TRUE(pointer({"click", "2"}));
  pump_for(200ms);
  EXPECT_EQ(activations_.size(), 1u);
  EXPECT_TRUE(shown_menu().empty());
}

TEST_F(XEmbedTest, ARightClickShowsTheMenu) {
  open_menu();
  icon_on_screen("menu");
  auto items = shown_menu();
  ASSERT_EQ(items.size(), 5u);
  struct Expected {
    bool separator;
    std::string label;
    bool sensitive;
  };
  const std::vector<Expected> expected = {
      {false, "Wisko · idle", false}, {true, "", true},
      {false, "Open Wisko", true},    {true, "", true},
      {false, "Quit Wisko", true},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(items[i].separator, expected[i].separator) << i;
    EXPECT_EQ(items[i].label, expected[i].label) << i;
    EXPECT_EQ(items[i].sensitive, expected[i].sensitive) << i;
  }
  EXPECT_TRUE(activations_.empty());

  // The status line is not selectable: clicking it does nothing and leaves the menu up.
  ASSERT_TRUE(move_to(items[0].x, items[0].y));
  ASSERT_TRUE(pointer({"click", "1"}));
  EXPECT_EQ(opens_ + quits_, 0);
  ASSERT_TRUE(pointer({"key", "Escape"}));
  EXPECT_TRUE(pump_until([] { return shown_menu().empty(); }, 3s));
}

TEST_F(XEmbedTest, TheMenuEntriesReachTheirCallbacks) {
  struct Case {
    const char* label;
    int opens;
    int quits;
  };
  for (const auto& c : {Case{"Open Wisko", 1, 0}, Case{"Quit Wisko", 1, 1}}) {
    open_menu();
    click_menu_entry(c.label);
    EXPECT_TRUE(pump_until([&] { return opens_ == c.opens && quits_ == c.quits; }, 3s)) << c.label;
    EXPECT_TRUE(pump_until([] { return shown_menu().empty(); }, 3s)) << c.label;
  }
  EXPECT_TRUE(activations_.empty());
}

TEST_F(XEmbedTest, TheStatusTextChangesInTheMenu) {
  icon_->set_status_text("Wisko · ↓ 1 KB/s");
  icon_->set_tooltip("Wisko · ↓ 1 KB/s");
  ASSERT_TRUE(icon_->set_image("down"));
  open_menu();
  auto items = shown_menu();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].label, "Wisko · ↓ 1 KB/s");
  EXPECT_FALSE(items[0].sensitive);
  ASSERT_TRUE(pointer({"key", "Escape"}));
}

TEST_F(XEmbedTest, AFileDraggedOntoTheIconIsOfferedButNotTaken) {
  DragSource source("file:///tmp/a%20file.txt");
  ASSERT_TRUE(pump_until([&] { return source.shown(); }, 5s));
  pump_for(300ms);
  auto [sx, sy] = source.centre();
  auto [ix, iy] = icon_centre();

  ASSERT_TRUE(move_to(sx, sy));
  ASSERT_TRUE(pointer({"mousedown", "1"}));
  // In steps, as a hand moves, so that the drag starts and then finds the icon.
  const int steps = 12;
  for (int i = 1; i <= steps; ++i) {
    ASSERT_TRUE(move_to(sx + (ix - sx) * i / steps, sy + (iy - sy) * i / steps));
  }
  ASSERT_TRUE(move_to(ix + 1, iy));
  EXPECT_TRUE(pump_until([&] { return drags_ == 1; }, 3s)) << "the icon saw no drag";

  // Out and back in again: a second entry.
  ASSERT_TRUE(move_to(ix - 200, iy + 200));
  ASSERT_TRUE(move_to(ix, iy));
  ASSERT_TRUE(move_to(ix + 1, iy));
  EXPECT_TRUE(pump_until([&] { return drags_ == 2; }, 3s)) << "no second entry";

  // Letting go over the icon: the drag ends, and nothing asked the source for its files.
  ASSERT_TRUE(pointer({"mouseup", "1"}));
  EXPECT_TRUE(pump_until([&] { return source.ends == 1; }, 5s));
  EXPECT_EQ(source.data_requests, 0);
  EXPECT_EQ(drags_, 2);
  EXPECT_TRUE(activations_.empty());
}

TEST_F(XEmbedTest, AWatcherThatAppearsTakesTheIconAndGivesItBack) {
  auto watcher = testing::FakeWatcher::start(desktop().bus->address());
  ASSERT_TRUE(watcher) << watcher.error().chain();
  ASSERT_TRUE(pump_until([&] { return icon_->form() == Form::StatusNotifier; }, 5s));
  EXPECT_EQ((*watcher)->registrations().size(), 1u);
  // Only one icon at a time: the XEmbed one is gone.
  EXPECT_EQ(icon_->area(), std::nullopt);

  watcher->reset();
  ASSERT_TRUE(pump_until([&] { return icon_->form() == Form::XEmbed; }, 5s));
  EXPECT_TRUE(embedded_area()) << "the tray did not take the icon back";
}

// A tray that goes no longer shows the icon; one that comes embeds it again.
TEST_F(XEmbedTest, TheIconFollowsATrayThatGoesAndComes) {
  desktop().display->stop_tray();
  ASSERT_TRUE(pump_until([&] { return !icon_->shown(); }, 5s));
  EXPECT_EQ(icon_->form(), Form::XEmbed);
  EXPECT_EQ(icon_->area(), std::nullopt);
  EXPECT_EQ(shown_changes_, (std::vector<bool>{true, false}));

  auto started = desktop().display->start_tray();
  ASSERT_TRUE(started) << started.error().chain();
  ASSERT_TRUE(pump_until([&] { return icon_->shown(); }, 10s));
  EXPECT_EQ(shown_changes_, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(embedded_area());
}

// A watcher whose host is gone (its panel ended) shows nothing: the XEmbed tray keeps the icon
// until a host comes.
TEST_F(XEmbedTest, AWatcherWithoutAHostLeavesTheIconInTheTray) {
  auto watcher = testing::FakeWatcher::start(desktop().bus->address(), false);
  ASSERT_TRUE(watcher) << watcher.error().chain();
  ASSERT_TRUE(pump_until([&] { return !(*watcher)->registrations().empty(); }, 5s));
  pump_for(300ms);
  EXPECT_EQ(icon_->form(), Form::XEmbed);
  EXPECT_TRUE(icon_->shown());
  EXPECT_TRUE(icon_->area());

  (*watcher)->set_host(true);
  ASSERT_TRUE(pump_until([&] { return icon_->form() == Form::StatusNotifier; }, 5s));
  EXPECT_TRUE(icon_->shown());
  EXPECT_EQ(icon_->area(), std::nullopt);
  // Shown all along, by one tray or the other.
  EXPECT_EQ(shown_changes_, std::vector<bool>{true});
  watcher->reset();
  ASSERT_TRUE(pump_until([&] { return icon_->form() == Form::XEmbed; }, 5s));
  EXPECT_TRUE(embedded_area());
}

// Pixmaps for hosts that draw them as they are: light ink under a dark GTK theme, dark ink
// otherwise.
TEST(TrayPixmaps, FollowTheDarknessOfTheTheme) {
  if (auto missing = testing::missing_tools({"dbus-daemon", "Xvfb", "openbox", "trayer"});
      !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  ASSERT_TRUE(desktop().failure.empty()) << desktop().failure;
  auto icons =
      std::filesystem::temp_directory_path() / ("wisko-tray-pixmaps-" + std::to_string(::getpid()));
  GtkSettings* settings = gtk_settings_get_default();
  struct Case {
    const char* name;
    gboolean prefer_dark;
    int ink;
  };
  for (const auto& c : {Case{"dark theme", TRUE, 255}, Case{"light theme", FALSE, 0}}) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", c.prefer_dark, nullptr);
    auto watcher = testing::FakeWatcher::start(desktop().bus->address());
    ASSERT_TRUE(watcher) << watcher.error().chain();
    auto icon = create_tray_icon({}, {.icon_folder = icons});
    ASSERT_TRUE(icon) << icon.error().chain();
    ASSERT_TRUE(pump_until([&] { return (*icon)->form() == Form::StatusNotifier; }, 5s)) << c.name;
    auto pixmaps =
        (*watcher)->item_property((*watcher)->registrations().back().service, "IconPixmap");
    ASSERT_TRUE(pixmaps) << pixmaps.error().chain();
    GVariant* bytes = nullptr;
    g_variant_get_child(*pixmaps, 0, "(ii@ay)", nullptr, nullptr, &bytes);
    gsize size = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
    int opaque = 0, matching = 0;
    for (gsize i = 0; i + 3 < size; i += 4) {
      if (argb[i] != 255) continue;
      ++opaque;
      matching += argb[i + 1] == c.ink && argb[i + 2] == c.ink && argb[i + 3] == c.ink;
    }
    EXPECT_GT(opaque, 20) << c.name;
    EXPECT_EQ(matching, opaque) << c.name;
    g_variant_unref(bytes);
    g_variant_unref(*pixmaps);
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  std::error_code ec;
  std::filesystem::remove_all(icons, ec);
}

}  // namespace
}  // namespace wisko_desktop::tray

// The real program on the desktop: each start gets a session with a tray host's watcher and a
// notification server of the test's own, and the tests look at what the program leaves there: its
// tray item and menu, its first-start notification, links handed to it, its launch-at-login and
// link-handler entries, its crash report, and its popover without a compositor.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_directory/fake_directory.hpp"
#include "files/files.hpp"
#include "process/child_process.hpp"
#include "program_driver.hpp"
#include "tray_session.hpp"
#include "wisko_base/json.hpp"
#include "wisko_desktop/shell/desktop_entry.hpp"

namespace {

namespace fs = std::filesystem;
namespace tt = wisko_desktop::tray::testing;
using namespace std::chrono_literals;
using wisko_base::json::Json;
using namespace wisko_desktop::shell::testing;
using wisko_test::read_file;

// What shows tray icons in a session: a StatusNotifierWatcher with its host, a watcher whose host
// has gone, an XEmbed tray (trayer), or nothing (stock GNOME).
enum class TrayHost { Watcher, WatcherWithoutHost, XEmbed, None };

// A session of its own for each start of the program: the display, the session bus, the tray
// host and a notification server, all up before the program starts, and folders that outlive the
// session so that a later start finds what an earlier one wrote.
class Session {
 public:
  // Starts the program with `args` in the folders under `root`; `before_start` runs once the
  // session is up, just before the program starts.
  Session(const fs::path& root, const std::string& api_base, const std::vector<std::string>& args,
          TrayHost tray = TrayHost::Watcher, const std::vector<std::string>& extra_env = {},
          const std::function<void(Session&)>& before_start = {})
      : root_(root), env_(program_env(root, api_base)) {
    env_.insert(env_.end(), extra_env.begin(), extra_env.end());
    fs::path ready = root / "session";
    fs::path go = root / "go";
    fs::remove(ready);
    fs::remove(go);
    env_.push_back("WISKO_SESSION_FILE=" + ready.string());
    env_.push_back("WISKO_GO_FILE=" + go.string());
    // The program waits for the go: the watcher and the notification server need the bus first.
    std::vector<std::string> argv = {"timeout",
                                     "300",
                                     "xvfb-run",
                                     "-a",
                                     "-s",
                                     "-screen 0 1280x800x24",
                                     "dbus-run-session",
                                     "--",
                                     WISKO_SESSION_SCRIPT,
                                     "sh",
                                     "-c",
                                     "while [ ! -e \"$WISKO_GO_FILE\" ]; do sleep 0.05; done; "
                                     "exec \"$0\" \"$@\"",
                                     program()};
    argv.insert(argv.end(), args.begin(), args.end());
    program_.emplace(argv, env_);
    driver_.emplace(*program_);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(ready)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the session did not start";
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::istringstream lines(read_file(ready));
    std::getline(lines, display_);
    std::getline(lines, bus_);
    std::getline(lines, xauthority_);
    auto watcher = tray == TrayHost::Watcher              ? tt::FakeWatcher::start(bus_)
                   : tray == TrayHost::WatcherWithoutHost ? tt::FakeWatcher::start(bus_, false)
                                                          : tt::FakeWatcher::client(bus_);
    if (!watcher) {
      ADD_FAILURE() << watcher.error().chain();
      return;
    }
    watcher_ = std::move(*watcher);
    if (tray == TrayHost::XEmbed && !start_xembed_tray()) return;
    auto mock = tt::Child::spawn(
        {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
        {"DBUS_SESSION_BUS_ADDRESS=" + bus_});
    if (!mock) {
      ADD_FAILURE() << mock.error().chain();
      return;
    }
    notifications_.emplace(std::move(*mock));
    if (!tt::pump_until([&] { return has_owner("org.freedesktop.Notifications"); }, 30s)) {
      ADD_FAILURE() << "the notification server did not come up";
      return;
    }
    if (before_start) before_start(*this);
    std::ofstream(go) << "go";
    ready_ =
        program_->wait_line([](const std::string& l) { return l.starts_with("HOOK setup "); }, 90s)
            .has_value();
    EXPECT_TRUE(ready_) << "the program did not finish its setup";
  }
  ~Session() {
    watcher_.reset();
    program_.reset();
    notifications_.reset();
    xembed_tray_.reset();
  }

  static std::string program() { return fs::canonical(WISKO_HOOKED_PROGRAM).string(); }

  bool ready() const { return ready_; }
  Driver& hook() { return *driver_; }
  tt::FakeWatcher& watcher() { return *watcher_; }
  Child& process() { return *program_; }

  // The program's environment in this session, for another start of it or for xdg-mime.
  std::vector<std::string> env() const {
    auto env = env_;
    env.push_back("DISPLAY=" + display_);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    if (!xauthority_.empty()) env.push_back("XAUTHORITY=" + xauthority_);
    return env;
  }

  bool has_owner(const std::string& name) {
    auto reply =
        watcher_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "NameHasOwner", g_variant_new("(s)", name.c_str()));
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(*reply, "(b)", &owned);
    g_variant_unref(*reply);
    return owned;
  }

  // The Notify calls the notification server took: summary and body of each.
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::vector<std::pair<std::string, std::string>> out;
    auto reply = watcher_->call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                "org.freedesktop.DBus.Mock", "GetMethodCalls",
                                g_variant_new("(s)", "Notify"));
    if (!reply) {
      ADD_FAILURE() << reply.error().chain();
      return out;
    }
    GVariant* calls = g_variant_get_child_value(*reply, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* entry = g_variant_get_child_value(calls, i);  // (tav)
      GVariant* args = g_variant_get_child_value(entry, 1);
      auto text = [&](gsize k) {
        GVariant* boxed = g_variant_get_child_value(args, k);
        GVariant* inner = g_variant_get_variant(boxed);
        std::string t = g_variant_get_string(inner, nullptr);
        g_variant_unref(inner);
        g_variant_unref(boxed);
        return t;
      };
      out.emplace_back(text(3), text(4));
      g_variant_unref(args);
      g_variant_unref(entry);
    }
    g_variant_unref(calls);
    g_variant_unref(*reply);
    return out;
  }

  // Once the engine's node runs, which is when a first start tells where the program went.
  bool wait_node_started() {
    if (!driver_->wait_page_ready("popover")) return false;
    for (int i = 0; i < 300; ++i) {
      auto state = driver_->invoke("popover", "get_state", "{}");
      if (state.contains("ok") && state["ok"].value("node_ready", false)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // An X client's output in this session (xprop, xdotool, xwininfo), or the failure's text.
  std::string x_output(const std::vector<std::string>& argv) {
    auto ran = wisko_test::run_child(argv, std::nullopt, 10s, env());
    if (!ran) return ran.error().chain();
    return ran->output;
  }

  // Once the start has found out whether a tray shows the icon; what it found.
  std::optional<bool> tray_found() {
    auto said = [](const std::string& l) {
      return l.find("a tray shows the icon") != std::string::npos ||
             l.find("no tray shows the icon") != std::string::npos;
    };
    auto line = program_->seen(said);
    if (!line) line = program_->wait_line(said, 20s);
    if (!line) return std::nullopt;
    return line->find("no tray") == std::string::npos;
  }

  // Quits as the page's quit_app does; the program's exit status. The hook's answer may never
  // come, as the program goes.
  std::optional<int> quit() {
    program_->send("quit eval popover window.__wiskoNative.invoke('quit_app', {});");
    return program_->wait_exit(30s);
  }

 private:
  fs::path root_;
  std::vector<std::string> env_;
  std::string display_, bus_, xauthority_;
  std::optional<Child> program_;
  std::optional<Driver> driver_;
  // trayer on the session's display, once it has put up its window.
  bool start_xembed_tray() {
    std::vector<std::string> x = {"DISPLAY=" + display_, "HOME=" + (root_ / "home").string()};
    if (!xauthority_.empty()) x.push_back("XAUTHORITY=" + xauthority_);
    auto tray =
        tt::Child::spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                          "--height", "32", "--expand", "false", "--SetDockType", "true"},
                         x);
    if (!tray) {
      ADD_FAILURE() << tray.error().chain();
      return false;
    }
    xembed_tray_.emplace(std::move(*tray));
    for (int i = 0; i < 100; ++i) {
      if (x_output({"xwininfo", "-root", "-tree"}).find("panel") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "trayer did not come up";
    return false;
  }

  std::unique_ptr<tt::FakeWatcher> watcher_;
  std::optional<tt::Child> notifications_;
  std::optional<tt::Child> xembed_tray_;
  bool ready_ = false;
};

using tt::MenuEntry;

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { directory_ = wisko_test::FakeDirectory::start().release(); }
  static void TearDownTestSuite() { delete directory_; }

  void SetUp() override {
    if (auto missing =
            tt::missing_tools({"xvfb-run", "dbus-run-session", "openbox", "python3", "xdg-mime"});
        !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    root_ = wisko_test::make_temp_dir("wisko-desktop");
    ASSERT_FALSE(root_.empty());
    make_program_folders(root_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::unique_ptr<Session> start(const std::vector<std::string>& args = {"--hidden"},
                                 TrayHost tray = TrayHost::Watcher,
                                 const std::vector<std::string>& extra_env = {}) {
    auto s = std::make_unique<Session>(root_, directory_->base_url(), args, tray, extra_env);
    return s;
  }

  // The tray item's bus name, once it registered with the watcher.
  static std::string tray_item(Session& s) {
    bool registered = tt::pump_until([&] { return !s.watcher().registrations().empty(); }, 20s);
    EXPECT_TRUE(registered) << "the tray item never registered";
    return registered ? s.watcher().registrations().back().service : "";
  }

  static std::vector<MenuEntry> menu(Session& s, const std::string& item) {
    std::vector<MenuEntry> entries;
    auto reply = s.watcher().call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) {
      ADD_FAILURE() << reply.error().chain();
      return entries;
    }
    GVariant* layout = g_variant_get_child_value(*reply, 1);
    entries = tt::read_menu_entries(layout);
    g_variant_unref(layout);
    g_variant_unref(*reply);
    return entries;
  }

  static tt::Result<GVariant*> click(Session& s, const std::string& item, int id) {
    return s.watcher().call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }

  static bool popover_visible(Session& s, bool visible) {
    auto w =
        s.hook().window_until("popover", [&](const Json& w) { return w["visible"] == visible; });
    return !w.is_null() && w["visible"] == visible;
  }

  // The session's handler of wisko:// links as xdg-mime answers, once the program's start has
  // registered its entry (or the last answer). The system's folders are left out of the query: an
  // installed package's entry there must not answer for what the program wrote in the session's.
  std::string link_handler(Session& s) const {
    auto env = s.env();
    env.push_back("XDG_DATA_DIRS=" + (root_ / "no-system-data").string());
    env.push_back("XDG_CONFIG_DIRS=" + (root_ / "no-system-config").string());
    std::string handler;
    for (int i = 0; i < 100 && handler != "com.talverdine.wisko.desktop\n"; ++i) {
      auto q = wisko_test::run_child({"xdg-mime", "query", "default", "x-scheme-handler/wisko"},
                                     std::nullopt, 10s, env);
      if (!q) return q.error().chain();
      handler = q->output;
      if (handler != "com.talverdine.wisko.desktop\n") std::this_thread::sleep_for(100ms);
    }
    return handler;
  }

  static inline wisko_test::FakeDirectory* directory_ = nullptr;
  fs::path root_;
};

constexpr const char* kForeignLink = "wisko://auth?pending=someone-elses&code=c0de";
constexpr const char* kForeignNotice =
    "That sign-in link was meant for a different Wisko app. Start again from this app.";

TEST_F(DesktopTest, TheTrayItemRegistersAndItsMenuDrivesTheProgram) {
  auto s = start();
  ASSERT_TRUE(s->ready());
  std::string item = tray_item(*s);
  ASSERT_FALSE(item.empty());
  ASSERT_TRUE(s->hook().wait_page_ready("popover"));
  ASSERT_TRUE(popover_visible(*s, false));

  // A left click, as the host reports it, toggles the popover. Shown, it takes the focus; hidden,
  // it loses it, and the program counts it as hidden from the focus-out, which the window system
  // sends after the window has gone. On a busy machine either can come a second or more after the
  // window's change: each is waited for, so that the hide is not overtaken by a late focus-in and
  // the wait below counts from the focus-out.
  for (bool visible : {true, false}) {
    auto r = s->watcher().call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "Activate", g_variant_new("(ii)", 1200, 10));
    ASSERT_TRUE(r) << r.error().chain();
    g_variant_unref(*r);
    auto w = s->hook().window_until("popover", [&](const Json& w) {
      return w["visible"] == visible && w["focused"] == visible;
    });
    EXPECT_EQ(w["visible"], visible) << "after Activate";
    EXPECT_EQ(w["focused"], visible) << "after Activate";
  }

  std::vector<MenuEntry> entries;
  ASSERT_TRUE(tt::pump_until(
      [&] {
        entries = menu(*s, item);
        return entries.size() == 5 && entries[0].label == "Wisko · idle";
      },
      10s));
  ASSERT_EQ(entries.size(), 5u);
  const std::vector<MenuEntry> expected = {
      {entries[0].id, "", "Wisko · idle", false}, {entries[1].id, "separator", "", true},
      {entries[2].id, "", "Open Wisko", true},    {entries[3].id, "separator", "", true},
      {entries[4].id, "", "Quit Wisko", true},
  };
  EXPECT_EQ(entries, expected);

  // A popover hidden less than 350 ms ago stays hidden when asked to show (a click on the icon
  // that hid it must not show it again): the entry is clicked after that time, counted from the
  // focus-out seen above.
  tt::pump_for(400ms);
  auto open = click(*s, item, entries[2].id);
  ASSERT_TRUE(open) << open.error().chain();
  g_variant_unref(*open);
  EXPECT_TRUE(popover_visible(*s, true));

  // The reply may be lost as the program goes; the exit status tells.
  if (auto quit = click(*s, item, entries[4].id)) g_variant_unref(*quit);
  EXPECT_EQ(s->process().wait_exit(30s), 0);
}

TEST_F(DesktopTest, TheFirstStartSaysWhereTheProgramWentAndLaterStartsDoNot) {
  const std::pair<std::string, std::string> first_run = {
      "Wisko is in your system tray",
      "Click the boat in the system tray to send files. It keeps receiving in the background."};
  {
    auto s = start();
    ASSERT_TRUE(s->ready());
    ASSERT_TRUE(s->wait_node_started());
    std::vector<std::pair<std::string, std::string>> shown;
    tt::pump_until([&] { return !(shown = s->notifications()).empty(); }, 10s);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), first_run), 1) << shown.size();
    EXPECT_EQ(s->quit(), 0);
  }
  auto again = start();
  ASSERT_TRUE(again->ready());
  ASSERT_TRUE(again->wait_node_started());
  tt::pump_for(2s);
  auto shown = again->notifications();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), first_run), 0);
}

TEST_F(DesktopTest, ALinkReachesTheRunningProgramAndAProgramItStarts) {
  {
    auto s = start();
    ASSERT_TRUE(s->ready());
    ASSERT_TRUE(s->hook().wait_page_ready("popover"));
    // As a browser hands over a link: the program again, with the link as its argument.
    Child second({"timeout", "60", Session::program(), kForeignLink}, s->env());
    EXPECT_EQ(second.wait_exit(30s), 0);
    EXPECT_TRUE(s->hook().wait_text("popover", kForeignNotice));
    // A link is no request to show the popover; the notice waits there for the next look.
    EXPECT_EQ(s->hook().window("popover")["visible"], false);

    // A picture of the popover with the notice, for a person to look at.
    s->hook().hook("toggle");
    ASSERT_TRUE(popover_visible(*s, true));
    EXPECT_TRUE(s->hook().wait_text("popover", kForeignNotice));
    // The notice rises in once the shown page paints.
    std::this_thread::sleep_for(700ms);
    fs::path shot = fs::path(WISKO_SCREENSHOT).parent_path() / "popover-link.png";
    auto r = s->hook().hook("snapshot popover " + shot.string());
    EXPECT_TRUE(r.contains("value")) << r.dump();
    EXPECT_GT(fs::file_size(shot), 1000u);
    EXPECT_EQ(s->quit(), 0);
  }
  // Not running: the link starts the program, which handles it once its page can tell.
  auto cold = start({kForeignLink});
  ASSERT_TRUE(cold->ready());
  EXPECT_TRUE(cold->hook().wait_text("popover", kForeignNotice));
}

TEST_F(DesktopTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  auto s = start();
  ASSERT_TRUE(s->ready());
  ASSERT_TRUE(s->hook().wait_page_ready("popover"));
  fs::path entry = root_ / "config" / "autostart" / "com.talverdine.wisko.desktop";
  EXPECT_FALSE(fs::exists(entry));

  EXPECT_EQ(s->hook().invoke("popover", "set_autostart", "{enabled: true}"),
            (Json{{"ok", nullptr}}));
  ASSERT_TRUE(fs::exists(entry));
  std::string text = read_file(entry);
  EXPECT_EQ(wisko_desktop::shell::exec_program(text), Session::program());
  EXPECT_NE(text.find("\nExec=" + Session::program() + " --hidden\n"), std::string::npos) << text;

  EXPECT_EQ(s->hook().invoke("popover", "set_autostart", "{enabled: false}"),
            (Json{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(DesktopTest, TheStartWritesTheLinkHandlerEntryAndRegistersIt) {
  // An entry left by the program at another place is taken over.
  fs::path entry = root_ / "data" / "applications" / "com.talverdine.wisko.desktop";
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << wisko_desktop::shell::link_handler_entry("/opt/old/wisko-desktop");

  auto s = start();
  ASSERT_TRUE(s->ready());
  EXPECT_EQ(read_file(entry), wisko_desktop::shell::link_handler_entry(Session::program()));

  EXPECT_EQ(link_handler(*s), "com.talverdine.wisko.desktop\n");
  // The answer is the program's own registration, in the session's mimeapps.list, and not only
  // its entry's MimeType found by xdg-mime's search.
  EXPECT_NE(read_file(root_ / "config" / "mimeapps.list")
                .find("\nx-scheme-handler/wisko=com.talverdine.wisko.desktop"),
            std::string::npos)
      << read_file(root_ / "config" / "mimeapps.list");
}

// A browser hands the link back to the desktop's opener: the generic xdg-open (a desktop that
// names no environment, as here) and GLib's gio open both find the entry and start the program
// with the link, which reaches the running one.
TEST_F(DesktopTest, TheDesktopsOpenersHandLinksToTheProgram) {
  const std::vector<std::vector<std::string>> openers = {{"xdg-open"}, {"gio", "open"}};
  for (const auto& opener : openers) {
    SCOPED_TRACE(opener.front());
    auto s = start();
    ASSERT_TRUE(s->ready());
    ASSERT_TRUE(s->hook().wait_page_ready("popover"));
    ASSERT_EQ(link_handler(*s), "com.talverdine.wisko.desktop\n");
    auto argv = opener;
    argv.push_back(kForeignLink);
    auto opened = wisko_test::run_child(argv, std::nullopt, 30s, s->env());
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(opened->exit_status, 0) << opened->output;
    EXPECT_TRUE(s->hook().wait_text("popover", kForeignNotice));
    EXPECT_EQ(s->quit(), 0);
  }
}

// Where no tray shows the icon, the application menu's entry is the way in: launched as a menu
// launches it, it shows the running program's popover.
TEST_F(DesktopTest, TheApplicationEntryShowsTheRunningProgramsPopover) {
  auto s = start();
  ASSERT_TRUE(s->ready());
  ASSERT_TRUE(s->hook().wait_page_ready("popover"));
  ASSERT_TRUE(popover_visible(*s, false));
  fs::path entry = root_ / "data" / "applications" / "com.talverdine.wisko.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(read_file(entry).find("NoDisplay"), std::string::npos);
  EXPECT_TRUE(fs::exists(root_ / "data/icons/hicolor/32x32/apps/com.talverdine.wisko.png"));
  auto launched =
      wisko_test::run_child({"gio", "launch", entry.string()}, std::nullopt, 30s, s->env());
  ASSERT_TRUE(launched) << launched.error().chain();
  EXPECT_EQ(launched->exit_status, 0) << launched->output;
  EXPECT_TRUE(popover_visible(*s, true));
}

// The popover's window as the window manager reads it: its state and type.
std::string window_manager_view(Session& s) {
  auto w = s.hook().window("popover");
  return s.x_output(
      {"xprop", "-id", w["xid"].dump(), "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE", "WM_STATE"});
}

bool popover_mapped(Session& s, bool mapped) {
  auto w = s.hook().window_until("popover", [&](const Json& w) { return w["mapped"] == mapped; });
  return !w.is_null() && w["mapped"] == mapped;
}

// Where nothing shows tray icons (stock GNOME), the popover is the application's window: the
// start at login (--hidden) shows nothing, the menu's entry opens it as an ordinary window in the
// middle of the screen and in the taskbar, it stays when another window takes the focus, every
// later start shows it again, and its own line quits the program.
TEST_F(DesktopTest, WithoutATrayThePopoverIsAnOrdinaryWindowOpenedFromTheMenu) {
  if (auto missing = tt::missing_tools({"xprop", "import", "gio", "xdotool"}); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  auto s = start({"--hidden"}, TrayHost::None);
  ASSERT_TRUE(s->ready());
  ASSERT_TRUE(s->hook().wait_page_ready("popover"));
  ASSERT_EQ(s->tray_found(), false);
  tt::pump_for(500ms);
  EXPECT_EQ(s->hook().window("popover")["mapped"], false) << "the start at login shows nothing";

  fs::path entry = root_ / "data" / "applications" / "com.talverdine.wisko.desktop";
  auto launched =
      wisko_test::run_child({"gio", "launch", entry.string()}, std::nullopt, 30s, s->env());
  ASSERT_TRUE(launched) << launched.error().chain();
  EXPECT_EQ(launched->exit_status, 0) << launched->output;
  ASSERT_TRUE(popover_mapped(*s, true));
  auto w = s->hook().window_until("popover", [](const Json& w) { return w["focused"] == true; });
  EXPECT_EQ(w["focused"], true);
  // In the middle of the 1280 x 800 screen (the window manager's frame moves it a little).
  EXPECT_NEAR(w["x"].get<int>() + w["width"].get<int>() / 2, 640, 20) << w.dump();
  EXPECT_NEAR(w["y"].get<int>() + w["height"].get<int>() / 2, 400, 40) << w.dump();
  std::string seen = window_manager_view(*s);
  EXPECT_EQ(seen.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("_NET_WM_STATE_ABOVE"), std::string::npos) << seen;
  EXPECT_NE(seen.find("_NET_WM_WINDOW_TYPE_NORMAL"), std::string::npos) << seen;
  EXPECT_NE(seen.find("window state: Normal"), std::string::npos) << seen;
  Json frame;
  for (int i = 0; i < 50 && frame != Json::array({"window", "none"}); ++i) {
    frame = s->hook().eval("popover",
                           "return [document.documentElement.dataset.frame ?? null, "
                           "getComputedStyle(document.querySelector('.pop-arrow')).display];");
    if (frame != Json::array({"window", "none"})) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(frame, Json::array({"window", "none"})) << "no arrow points at a missing icon";
  std::this_thread::sleep_for(700ms);
  fs::path shot = fs::path(WISKO_SCREENSHOT).parent_path() / "popover-without-tray.png";
  auto taken = wisko_test::run_child({"import", "-window", "root", shot.string()}, std::nullopt,
                                     30s, s->env());
  EXPECT_TRUE(taken && taken->exit_status == 0);

  // Another window takes the focus; this one stays, as windows do.
  auto opened = s->hook().hook("open_drop device:ab12 Studio tower");
  EXPECT_TRUE(opened.contains("value")) << opened.dump();
  s->hook().window_until("popover", [](const Json& w) { return w["focused"] == false; });
  tt::pump_for(1s);
  EXPECT_EQ(s->hook().window("popover")["visible"], true);

  // Closed with the window manager's close, it comes back with the next start, which hands over
  // to this one.
  // The key goes to the window that has the focus when it arrives: on a busy machine the drop
  // window may still take it, so the window takes the focus again until it is closed.
  std::string xid = s->hook().window("popover")["xid"].dump();
  for (int i = 0; i < 5 && s->hook().window("popover")["mapped"] == true; ++i) {
    auto closed = wisko_test::run_child(
        {"xdotool", "windowactivate", "--sync", xid, "key", "alt+F4"}, std::nullopt, 10s, s->env());
    ASSERT_TRUE(closed && closed->exit_status == 0);
    s->hook().window_until("popover", [](const Json& w) { return w["mapped"] == false; });
  }
  ASSERT_TRUE(popover_mapped(*s, false));
  Child second({"timeout", "60", Session::program()}, s->env());
  EXPECT_EQ(second.wait_exit(30s), 0);
  EXPECT_TRUE(popover_mapped(*s, true));

  // "Quit Wisko" at its foot ends the program.
  s->process().send("quit eval popover document.querySelector('.pop-quit button').click();");
  EXPECT_EQ(s->process().wait_exit(30s), 0);
}

// A window's frame on the screen as the window manager placed it: {x, y, width, height}, title
// bar and borders included.
std::optional<std::array<int, 4>> frame_on_screen(Session& s, const std::string& label) {
  auto w = s.hook().window(label);
  if (w.is_null()) return std::nullopt;
  std::string info = s.x_output({"xwininfo", "-frame", "-id", w["xid"].dump()});
  auto number = [&](const std::string& key) -> std::optional<int> {
    auto at = info.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::stoi(info.substr(at + key.size()));
  };
  auto x = number("Absolute upper-left X:"), y = number("Absolute upper-left Y:");
  auto width = number("Width:"), height = number("Height:");
  if (!x || !y || !width || !height) return std::nullopt;
  return std::array<int, 4>{*x, *y, *width, *height};
}

void take_screenshot(Session& s, const std::string& name) {
  std::this_thread::sleep_for(700ms);
  fs::path shot = fs::path(WISKO_SCREENSHOT).parent_path() / name;
  auto taken = wisko_test::run_child({"import", "-window", "root", shot.string()}, std::nullopt,
                                     30s, s.env());
  EXPECT_TRUE(taken && taken->exit_status == 0) << name;
}

// The text under "Start Wisko at login" in the settings window, once its page shows it.
std::string login_text(Session& s) {
  if (!s.hook().wait_page_ready("settings")) return "";
  Json text;
  for (int i = 0; i < 100 && !text.is_string(); ++i) {
    text = s.hook().eval("settings",
                         "const r = [...document.querySelectorAll('.srow')].find("
                         "(e) => e.textContent.includes('Start Wisko at login'));"
                         "return r ? r.querySelector('.srow-desc').textContent : null;");
    if (!text.is_string()) std::this_thread::sleep_for(100ms);
  }
  return text.is_string() ? text.get<std::string>() : "";
}

// Where no tray shows the icon the popover is the application's window, and what opens from it
// opens beside it: Settings and a drop window leave it on screen, and so do closing them, Escape
// and a drag that ended. Settings says what a start at login does there. Under a tray icon the
// popover goes away as before, and Settings keeps its text.
TEST_F(DesktopTest, WithoutATrayTheWindowStaysBesideWhatOpensFromIt) {
  if (auto missing = tt::missing_tools({"import"}); !missing.empty()) GTEST_SKIP() << missing;
  for (TrayHost tray : {TrayHost::None, TrayHost::Watcher}) {
    bool windowed = tray == TrayHost::None;
    SCOPED_TRACE(windowed ? "no tray" : "a tray");
    auto s = start({}, tray);
    ASSERT_TRUE(s->ready());
    ASSERT_TRUE(s->hook().wait_page_ready("popover"));
    ASSERT_EQ(s->tray_found(), !windowed);
    if (!windowed) s->hook().hook("toggle");
    ASSERT_TRUE(popover_mapped(*s, true));

    // Settings, as the popover's gear opens it.
    s->hook().eval("popover", "await window.__wiskoNative.invoke('open_settings_window', {});");
    ASSERT_TRUE(s->hook().window_until("settings", [](const Json& w) {
      return w["mapped"] == true;
    })["mapped"] == true);
    EXPECT_EQ(login_text(*s), windowed ? "Starts with your session so files can arrive any time"
                                       : "Stays in the system tray so files can arrive any time");
    EXPECT_TRUE(popover_mapped(*s, windowed));
    take_screenshot(*s, windowed ? "settings-without-tray.png" : "settings-with-tray.png");
    if (!windowed) {
      EXPECT_EQ(s->quit(), 0);
      continue;
    }
    // Closed with its own Close button, Settings leaves the window on screen.
    s->hook().eval("settings", "document.querySelector('.titlebar-close').click();");
    ASSERT_TRUE(tt::pump_until([&] { return s->hook().window("settings").is_null(); }, 10s));
    EXPECT_TRUE(popover_mapped(*s, true));

    // A drop window opened from it, then closed; Escape; a drag onto the page that ended.
    s->hook().eval("popover",
                   "await window.__wiskoNative.invoke('open_target', "
                   "{key: 'device:ab12', title: 'Studio tower'});");
    ASSERT_TRUE(s->hook().window_until("drop-device-ab12", [](const Json& w) {
      return w["mapped"] == true;
    })["mapped"] == true);
    EXPECT_TRUE(popover_mapped(*s, true));
    take_screenshot(*s, "drop-window-without-tray.png");
    s->hook().eval("drop-device-ab12",
                   "await window.__wiskoNative.invoke('shell:close_window', {});");
    ASSERT_TRUE(
        tt::pump_until([&] { return s->hook().window("drop-device-ab12").is_null(); }, 10s));
    for (const char* call :
         {"await window.__wiskoNative.invoke('hide_popover_window', {});",
          "await window.__wiskoNative.invoke('tray_drag_done', {dropped: false});",
          "await window.__wiskoNative.invoke('shell:hide_window', {});"}) {
      SCOPED_TRACE(call);
      s->hook().eval("popover", call);
      tt::pump_for(300ms);
      EXPECT_EQ(s->hook().window("popover")["mapped"], true);
    }
    take_screenshot(*s, "popover-without-tray-after-settings.png");
    EXPECT_EQ(s->quit(), 0);
  }
}

// At large text scales on a small screen every window is on it whole: the popover, Settings (its
// minimum size gives way) and a drop window, each with its title bar on screen; Settings' page
// scrolls in the room it has.
TEST_F(DesktopTest, LargeTextKeepsEveryWindowOnTheScreen) {
  if (auto missing = tt::missing_tools({"import", "xwininfo"}); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  for (const char* scale : {"1.5", "2"}) {
    SCOPED_TRACE(scale);
    auto s = start({}, TrayHost::None, {std::string("GDK_DPI_SCALE=") + scale});
    ASSERT_TRUE(s->ready());
    ASSERT_TRUE(s->hook().wait_page_ready("popover"));
    ASSERT_TRUE(popover_mapped(*s, true));
    s->hook().eval("popover", "await window.__wiskoNative.invoke('open_settings_window', {});");
    s->hook().hook("open_drop device:ab12 Studio tower");
    for (const char* label : {"popover", "settings", "drop-device-ab12"}) {
      SCOPED_TRACE(label);
      ASSERT_TRUE(s->hook().window_until(
                      label, [](const Json& w) { return w["mapped"] == true; })["mapped"] == true);
      tt::pump_for(500ms);
      auto frame = frame_on_screen(*s, label);
      ASSERT_TRUE(frame);
      auto [x, y, width, height] = *frame;
      EXPECT_GE(x, 0);
      EXPECT_GE(y, 0) << "the title bar is on the screen";
      EXPECT_LE(x + width, 1280);
      EXPECT_LE(y + height, 800) << s->hook().window(label).dump();
    }
    ASSERT_TRUE(s->hook().wait_page_ready("settings"));
    Json scrolls = s->hook().eval("settings",
                                  "const v = document.querySelector('.settings-scroll');"
                                  "return v.scrollHeight > v.clientHeight;");
    EXPECT_EQ(scrolls, true) << "the settings page scrolls";
    take_screenshot(*s, std::string("large-text-") + scale + ".png");
    EXPECT_EQ(s->quit(), 0);
  }
}

// A tray icon at the right edge of a top panel: the popover is held inside the screen, so it
// cannot be centred under the icon, and its arrow points at the click instead of its middle, as
// far as the panel's rounded corner lets it. An icon away from the edge keeps the arrow centred.
TEST_F(DesktopTest, ThePopoversArrowPointsAtAnIconAtTheScreensEdge) {
  if (auto missing = tt::missing_tools({"import"}); !missing.empty()) GTEST_SKIP() << missing;
  auto s = start();
  ASSERT_TRUE(s->ready());
  std::string item = tray_item(*s);
  ASSERT_FALSE(item.empty());
  ASSERT_TRUE(s->hook().wait_page_ready("popover"));
  struct Case {
    int click_x;
    int arrow_x;  // the arrow's middle on the screen
    const char* shot;
  };
  // The popover is 300 wide: held at x = 980, its arrow's middle can go to 980 + 268.
  const Case cases[] = {{1200, 1200, "popover-arrow-right-edge.png"},
                        {1279, 1248, "popover-arrow-corner.png"},
                        {640, 640, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.click_x);
    if (s->hook().window("popover")["visible"] == true) {
      s->hook().eval("popover", "await window.__wiskoNative.invoke('hide_popover_window', {});");
      tt::pump_for(500ms);
    }
    auto r = s->watcher().call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "Activate", g_variant_new("(ii)", c.click_x, 12));
    ASSERT_TRUE(r) << r.error().chain();
    g_variant_unref(*r);
    ASSERT_TRUE(popover_visible(*s, true));
    int expected_x = std::clamp(c.click_x - 150, 0, 980);
    auto w = s->hook().window_until("popover",
                                    [&](const Json& w) { return w["x"].get<int>() == expected_x; });
    ASSERT_EQ(w["x"], expected_x);
    Json middle;
    for (int i = 0; i < 50; ++i) {
      // The page may be drawing a new state just then, with no arrow for a moment.
      middle = s->hook().eval("popover",
                              "const a = document.querySelector('.pop-arrow'); if (!a) return null;"
                              "const r = a.getBoundingClientRect();"
                              "return Math.round(r.x + r.width / 2);");
      if (middle.is_number() && expected_x + middle.get<int>() == c.arrow_x) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(middle.is_number()) << middle.dump();
    EXPECT_EQ(expected_x + middle.get<int>(), c.arrow_x);
    if (c.shot) take_screenshot(*s, c.shot);
  }
}

// Larger text (the desktop's text scaling, here through GDK) makes WebKit zoom the whole page; the
// window grows with it, so the page lays out in the same room as at the normal size.
TEST_F(DesktopTest, LargerTextGrowsTheWindowWithThePage) {
  auto s = start({}, TrayHost::None, {"GDK_DPI_SCALE=1.5"});
  ASSERT_TRUE(s->ready());
  ASSERT_TRUE(s->hook().wait_page_ready("popover"));
  ASSERT_TRUE(popover_mapped(*s, true));
  EXPECT_EQ(s->hook().window("popover")["width"], 450);
  EXPECT_EQ(s->hook().eval("popover", "return window.innerWidth;"), 300)
      << "the page's width in its own pixels, as at the normal size";
  if (tt::missing_tools({"import"}).empty()) {
    std::this_thread::sleep_for(700ms);
    fs::path shot = fs::path(WISKO_SCREENSHOT).parent_path() / "popover-larger-text.png";
    (void)wisko_test::run_child({"import", "-window", "root", shot.string()}, std::nullopt, 30s,
                                s->env());
  }
}

// A watcher whose host has gone shows nothing either: a start from the menu shows the window at
// once, and the first start's notice says where Wisko is.
TEST_F(DesktopTest, WithoutATrayAStartShowsTheWindowAndTheNoticeSaysWhereItIs) {
  auto s = start({}, TrayHost::WatcherWithoutHost);
  ASSERT_TRUE(s->ready());
  EXPECT_FALSE(tray_item(*s).empty()) << "the item waits with the watcher for a host";
  EXPECT_EQ(s->tray_found(), false);
  ASSERT_TRUE(popover_mapped(*s, true));
  std::string seen = window_manager_view(*s);
  EXPECT_EQ(seen.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << seen;
  ASSERT_TRUE(s->wait_node_started());
  const std::pair<std::string, std::string> notice = {
      "Wisko is running",
      "Open Wisko from your applications menu to send files. It keeps receiving in the "
      "background."};
  std::vector<std::pair<std::string, std::string>> shown;
  tt::pump_until([&] { return !(shown = s->notifications()).empty(); }, 10s);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), notice), 1) << shown.size();
}

// Where a tray shows the icon, whichever kind, a start shows no window: the icon is the way in.
TEST_F(DesktopTest, WithATrayAStartShowsNoWindow) {
  for (TrayHost tray : {TrayHost::Watcher, TrayHost::XEmbed}) {
    SCOPED_TRACE(tray == TrayHost::Watcher ? "status notifier host" : "XEmbed tray");
    auto s = start({}, tray);
    ASSERT_TRUE(s->ready());
    ASSERT_TRUE(s->hook().wait_page_ready("popover"));
    EXPECT_EQ(s->tray_found(), true);
    tt::pump_for(2s);
    EXPECT_EQ(s->hook().window("popover")["mapped"], false);
    if (tray == TrayHost::XEmbed) {
      fs::path shot = fs::path(WISKO_SCREENSHOT).parent_path() / "tray-xembed.png";
      (void)wisko_test::run_child({"import", "-window", "root", shot.string()}, std::nullopt, 30s,
                                  s->env());
    }
    EXPECT_EQ(s->quit(), 0);
  }
}

// The program a user starts leaves a crash report that names its own functions: a fault on its
// main thread (a SIGSEGV sent to that thread) writes last-panic.txt with a backtrace whose frames
// in the program carry their names.
TEST_F(DesktopTest, TheShippedProgramsCrashReportNamesItsFunctions) {
  auto env = program_env(root_, directory_->base_url());
  fs::path session_file = root_ / "session";
  env.push_back("WISKO_SESSION_FILE=" + session_file.string());
  // (No core file: the crash is meant.)
  Child program({"sh", "-c", "ulimit -c 0; exec \"$@\"", "sh", "timeout", "300", "xvfb-run", "-a",
                 "-s", "-screen 0 1280x800x24", "dbus-run-session", "--", WISKO_SESSION_SCRIPT,
                 WISKO_PROGRAM, "--hidden"},
                env);
  // The entry is written once the engine, and with it the crash recorder, is in place.
  fs::path entry = root_ / "data" / "applications" / "com.talverdine.wisko.desktop";
  ASSERT_TRUE(tt::pump_until([&] { return fs::exists(entry); }, 90s))
      << "the program did not start";
  std::string pid;
  std::vector<std::string> all{std::to_string(program.pid())};
  for (std::size_t i = 0; i < all.size() && pid.empty(); ++i) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + all[i] + "/exe", ec) == fs::path(WISKO_PROGRAM)) pid = all[i];
    for (const auto& task : fs::directory_iterator("/proc/" + all[i] + "/task", ec)) {
      std::istringstream children(read_file(task.path() / "children"));
      for (std::string child; children >> child;) all.push_back(child);
    }
  }
  ASSERT_FALSE(pid.empty()) << "the program's process was not found";
  ASSERT_EQ(::syscall(SYS_tgkill, std::stoi(pid), std::stoi(pid), SIGSEGV), 0);
  fs::path report = root_ / "data" / "com.talverdine.wisko" / "last-panic.txt";
  ASSERT_TRUE(tt::pump_until([&] { return fs::exists(report) && fs::file_size(report) > 0; }, 30s));
  program.wait_exit(30s);
  std::string text = read_file(report);
  EXPECT_TRUE(text.starts_with("signal SIGSEGV\nsegmentation fault")) << text;
  const std::string name = fs::path(WISKO_PROGRAM).filename().string();
  EXPECT_NE(text.find(name + "(main+0x"), std::string::npos) << text;
  EXPECT_NE(text.find(name + "(_ZN13wisko_desktop5shell3gtk3run"), std::string::npos) << text;
}

// The colour of one pixel of the screen, as ImageMagick reads it from a picture of the root
// window saved at `shot`: {r, g, b}, or nothing.
std::optional<std::array<int, 3>> pixel(const fs::path& shot, int x, int y) {
  auto r = wisko_test::run_child(
      {"convert", shot.string(), "-format", "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]",
       "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "info:"},
      std::nullopt, 30s, {"PATH=/usr/local/bin:/usr/bin:/bin"});
  if (!r || r->exit_status != 0) return std::nullopt;
  std::istringstream in(r->output);
  std::array<int, 3> rgb{};
  if (!(in >> rgb[0] >> rgb[1] >> rgb[2])) return std::nullopt;
  return rgb;
}

// Xvfb with openbox has no compositor: the popover cannot be transparent there.
TEST_F(DesktopTest, WithoutACompositorThePopoverFillsItsMarginsAndPointsAtAnIconBelow) {
  if (auto missing = tt::missing_tools({"import", "convert"}); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  auto s = start();
  ASSERT_TRUE(s->ready());
  std::string item = tray_item(*s);
  ASSERT_FALSE(item.empty());
  ASSERT_TRUE(s->hook().wait_page_ready("popover"));
  // A click on an icon in a panel at the bottom of the 1280 x 800 screen.
  auto r = s->watcher().call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                             g_variant_new("(ii)", 640, 795));
  ASSERT_TRUE(r) << r.error().chain();
  g_variant_unref(*r);
  ASSERT_TRUE(popover_visible(*s, true));
  // The window manager may map it before it takes the move.
  auto w = s->hook().window_until(
      "popover", [](const Json& w) { return w["y"].get<int>() + w["height"].get<int>() == 795; });
  int x = w["x"].get<int>(), y = w["y"].get<int>();
  ASSERT_EQ(y + w["height"].get<int>(), 795) << "the popover opens above the icon";

  Json arrow;
  for (int i = 0; i < 50; ++i) {
    arrow = s->hook().eval("popover",
                           "const a = document.querySelector('.pop-arrow');"
                           "return [document.documentElement.dataset.arrow ?? null, "
                           "a && getComputedStyle(a).bottom];");
    if (arrow == Json::array({"down", "6px"})) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(arrow, Json::array({"down", "6px"})) << "the arrow points down at the icon";

  // The margins around the panel show the page's background, not white.
  Json canvas = s->hook().eval(
      "popover", "return getComputedStyle(document.documentElement).getPropertyValue('--canvas');");
  ASSERT_TRUE(canvas.is_string());
  std::string hex = canvas.get<std::string>();
  hex.erase(0, hex.find('#') + 1);
  ASSERT_GE(hex.size(), 6u) << canvas.dump();
  std::this_thread::sleep_for(700ms);
  fs::path shot = fs::path(WISKO_SCREENSHOT).parent_path() / "popover-no-compositor.png";
  auto taken = wisko_test::run_child({"import", "-window", "root", shot.string()}, std::nullopt,
                                     30s, s->env());
  ASSERT_TRUE(taken && taken->exit_status == 0) << (taken ? taken->output : taken.error().chain());
  // A corner of the margin, beyond the panel's shadow.
  auto corner = pixel(shot, x + 1, y + 1);
  ASSERT_TRUE(corner);
  const std::array<int, 3> expected = {std::stoi(hex.substr(0, 2), nullptr, 16),
                                       std::stoi(hex.substr(2, 2), nullptr, 16),
                                       std::stoi(hex.substr(4, 2), nullptr, 16)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR((*corner)[i], expected[i], 6) << "channel " << i;
  }
}

// The folder dialog of the popover's contact menu takes the focus; the popover stays, so that
// its page can show what came of the choice.
TEST_F(DesktopTest, ThePopoverStaysWhileItsFolderDialogIsOpen) {
  if (auto missing = tt::missing_tools({"xdotool"}); !missing.empty()) GTEST_SKIP() << missing;
  auto s = start();
  ASSERT_TRUE(s->ready());
  ASSERT_TRUE(s->hook().wait_page_ready("popover"));
  s->hook().hook("toggle");
  ASSERT_TRUE(popover_visible(*s, true));
  s->hook().eval("popover",
                 "window.__picked = 'waiting'; window.__wiskoNative.invoke('shell:pick_files', "
                 "{directory: true, multiple: false, title: 'Where should the files go?'})"
                 ".then(v => { window.__picked = v; }); return null;");
  // The dialog is up and has the focus.
  std::string dialog;
  for (int i = 0; i < 100 && dialog.empty(); ++i) {
    auto found = wisko_test::run_child({"xdotool", "search", "--name", "Where should the files go"},
                                       std::nullopt, 10s, s->env());
    if (found && found->exit_status == 0)
      dialog = found->output.substr(0, found->output.find('\n'));
    if (dialog.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(dialog.empty()) << "the folder dialog did not open";
  ASSERT_TRUE(s->hook()
                  .window_until("popover", [](const Json& w) { return !w["focused"]; })
                  .value("focused", true) == false);
  tt::pump_for(1s);
  EXPECT_EQ(s->hook().window("popover")["visible"], true);

  // Cancelled: the popover has the focus again, and leaving it later hides it.
  auto esc = wisko_test::run_child({"xdotool", "windowactivate", "--sync", dialog, "key", "Escape"},
                                   std::nullopt, 10s, s->env());
  ASSERT_TRUE(esc && esc->exit_status == 0);
  auto w = s->hook().window_until("popover", [](const Json& w) { return w["focused"] == true; });
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["focused"], true);
  EXPECT_EQ(s->hook().eval("popover", "return window.__picked;"), Json(nullptr));
}

// The session's keyring daemon, as the session bus knows it: its process, or -1 when none runs.
pid_t keyring_daemon(Session& s) {
  if (!s.has_owner("org.freedesktop.secrets")) return -1;
  auto reply = s.watcher().call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                g_variant_new("(s)", "org.freedesktop.secrets"));
  if (!reply) return -1;
  guint32 pid = 0;
  g_variant_get(*reply, "(u)", &pid);
  g_variant_unref(*reply);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// Ends the session's keyring daemon, as a crash would; true once its name has no owner.
bool end_keyring_daemon(Session& s) {
  pid_t pid = keyring_daemon(s);
  if (pid > 0) ::kill(pid, SIGKILL);
  return tt::pump_until([&] { return !s.has_owner("org.freedesktop.secrets"); }, 20s);
}

// `secret-tool` in the session, on the program's item: lookup's output, or the failure's text.
std::string secret_tool(Session& s, const std::string& verb, const std::optional<std::string>& in) {
  std::vector<std::string> argv = {"secret-tool", verb};
  if (verb == "store") argv.push_back("--label=Wisko sign-in");
  for (const char* a : {"xdg:schema", "com.talverdine.wisko", "account", "sign-in"})
    argv.push_back(a);
  auto ran = wisko_test::run_child(argv, in, 30s, s.env());
  if (!ran) return ran.error().chain();
  return ran->output;
}

// A keyring that is locked when the program starts never holds the start up: with the token
// stored and the login collection locked, the window shows at once and the unlock prompt beside
// it. That prompt is never answered and the keyring daemon then dies: a second start still hands
// over to the running program at once, the page says why the person is not signed in, and the
// token is still stored once the keyring is back.
TEST_F(DesktopTest, ALockedKeyringThatGoesAwayNeverHoldsTheStartUp) {
  if (auto missing = tt::missing_tools({"gnome-keyring-daemon", "secret-tool", "import"});
      !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  constexpr const char* kToken = "tok-locked-keyring";
  std::optional<tt::Child> locked_daemon;
  std::chrono::steady_clock::time_point started;
  auto lock_the_keyring = [&](Session& s) {
    // Stored while the session's keyring is unlocked, then a daemon started afresh over the same
    // files without the password: the login collection is locked, its items hidden.
    ASSERT_EQ(secret_tool(s, "store", std::string(kToken)), "");
    ASSERT_EQ(secret_tool(s, "lookup", std::nullopt), kToken);
    ASSERT_TRUE(end_keyring_daemon(s)) << "the session's keyring daemon did not end";
    auto daemon =
        tt::Child::spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, s.env());
    ASSERT_TRUE(daemon) << daemon.error().chain();
    locked_daemon.emplace(std::move(*daemon));
    ASSERT_TRUE(tt::pump_until([&] { return s.has_owner("org.freedesktop.secrets"); }, 30s))
        << "the locked keyring daemon did not come up";
    started = std::chrono::steady_clock::now();
  };
  // The engine gives up on a keyring that does not answer after 40 s; 10 s here.
  auto s = std::make_unique<Session>(
      root_, directory_->base_url(), std::vector<std::string>{}, TrayHost::None,
      std::vector<std::string>{"WISKO_KEYCHAIN_ANSWER_MS=10000"}, lock_the_keyring);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(s->ready());

  // The window is up within a few seconds, whatever the keyring does meanwhile (it used to wait
  // for the unlock prompt's answer inside the start).
  ASSERT_TRUE(popover_mapped(*s, true));
  auto shown = std::chrono::steady_clock::now() - started;
  EXPECT_LT(shown, 20s) << "the window showed after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count()
                        << " ms";
  std::cout << "window shown "
            << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count()
            << " ms after the start\n";
  ASSERT_TRUE(s->hook().wait_page_ready("popover"));

  // The keyring asks for its password: its prompter comes up beside the window, and nobody
  // answers it. Meanwhile the page says the sign-in is being read.
  bool prompted = tt::pump_until(
      [&] {
        return s->has_owner("org.gnome.keyring.SystemPrompter") ||
               s->has_owner("org.gnome.keyring.PrivatePrompter");
      },
      30s);
  EXPECT_TRUE(prompted) << "the keyring raised no unlock prompt";
  auto state = s->hook().invoke("popover", "get_state", "{}");
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  EXPECT_EQ(state["ok"].value("signed_in", false), false);
  const std::string keychain = state["ok"].value("keychain", "");
  EXPECT_TRUE(keychain == "reading" || keychain == "locked") << keychain;
  take_screenshot(*s, "keyring-locked-prompt.png");

  // The keyring daemon goes away with its prompt unanswered.
  tt::pump_for(2s);
  ASSERT_TRUE(end_keyring_daemon(*s));
  locked_daemon.reset();

  // A second start hands over at once (it waited 31 s for the bus name and then failed).
  auto before = std::chrono::steady_clock::now();
  Child second({"timeout", "60", Session::program()}, s->env());
  EXPECT_EQ(second.wait_exit(30s), 0);
  auto handed = std::chrono::steady_clock::now() - before;
  EXPECT_LT(handed, 5s) << "the second start took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(handed).count()
                        << " ms";
  std::cout << "second start handed over in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(handed).count() << " ms\n";
  EXPECT_EQ(s->hook().window("popover")["mapped"], true);

  // The person reads why the sign-in is unknown, with a way to ask the keyring again.
  Json reason;
  tt::pump_until(
      [&] {
        reason = s->hook().eval("popover",
                                "const t = document.body.innerText;"
                                "return t.includes(\"couldn't reach your keyring\") || "
                                "t.includes('keyring is locked') ? t : null;");
        return reason.is_string();
      },
      90s);
  ASSERT_TRUE(reason.is_string()) << s->hook().eval("popover", "return document.body.innerText;");
  const std::string text = reason.get<std::string>();
  EXPECT_TRUE(text.find("Try again") != std::string::npos ||
              text.find("Unlock the keyring") != std::string::npos)
      << text;
  std::cout << "the reason showed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - before)
                   .count()
            << " ms after the keyring went\n";
  take_screenshot(*s, "keyring-gone.png");

  // Brought back and unlocked, the keyring still holds the token: nothing removed it.
  ASSERT_TRUE(end_keyring_daemon(*s));
  auto back = tt::Child::spawn({"sh", "-c",
                                "printf test | gnome-keyring-daemon --foreground --unlock "
                                "--components=secrets"},
                               s->env());
  ASSERT_TRUE(back) << back.error().chain();
  ASSERT_TRUE(tt::pump_until([&] { return s->has_owner("org.freedesktop.secrets"); }, 30s));
  EXPECT_EQ(secret_tool(*s, "lookup", std::nullopt), kToken);
  EXPECT_EQ(s->quit(), 0);
  end_keyring_daemon(*s);
}

}  // namespace

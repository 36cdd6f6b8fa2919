// The real program on a virtual display with a window manager and its own session bus, against
// the fake directory on loopback, driven through its test hook: its windows, pages and commands,
// its web processes and what it keeps out of its memory. One start serves every test here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_directory/fake_directory.hpp"
#include "files/files.hpp"
#include "process/child_process.hpp"
#include "program_driver.hpp"
#include "wisko_base/json.hpp"
#include "wisko_desktop/shell/app_icon.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wisko_base::json::Json;
using namespace wisko_desktop::shell::testing;
using wisko_test::read_file;

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "wisko-program-XXXXXX").string();
    root_ = new fs::path(::mkdtemp(tmpl.data()));
    directory_ = wisko_test::FakeDirectory::start().release();
    make_program_folders(*root_);
    session_file_ = new fs::path(*root_ / "session");
    env_ = new std::vector<std::string>(base_env());
    env_->push_back("WISKO_SESSION_FILE=" + session_file_->string());
    program_ = new Child(
        {"timeout", "300", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session",
         "--", WISKO_SESSION_SCRIPT, WISKO_HOOKED_PROGRAM, "--hidden"},
        *env_);
    setup_ok_ =
        program_->wait_line([](const std::string& l) { return l.starts_with("HOOK setup "); }, 90s)
            .has_value();
  }
  static void TearDownTestSuite() {
    delete program_;
    delete directory_;
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
    delete session_file_;
    delete env_;
  }
  static std::vector<std::string> base_env() { return program_env(*root_, directory_->base_url()); }
  void SetUp() override { ASSERT_TRUE(setup_ok_) << "the program did not finish its setup"; }

  static Json hook(const std::string& command, std::chrono::milliseconds limit = 20s) {
    return driver().hook(command, limit);
  }
  static Json window(const std::string& label) { return driver().window(label); }
  static Json window_until(const std::string& label, const std::function<bool(const Json&)>& check,
                           std::chrono::milliseconds limit = 10s) {
    return driver().window_until(label, check, limit);
  }
  static Json eval(const std::string& label, const std::string& body) {
    return driver().eval(label, body);
  }
  static Json invoke(const std::string& label, const std::string& cmd, const std::string& args) {
    return driver().invoke(label, cmd, args);
  }
  static bool wait_page_ready(const std::string& label) { return driver().wait_page_ready(label); }
  static bool wait_text(const std::string& label, const std::string& text) {
    return driver().wait_text(label, text);
  }
  static Driver& driver() {
    static Driver d(*program_);
    return d;
  }

  // The process ids of everything the test started for the program, the program included.
  static std::vector<std::string> descendants() {
    std::vector<std::string> all{std::to_string(program_->pid())};
    for (std::size_t i = 0; i < all.size(); ++i) {
      std::error_code ec;
      for (const auto& task : fs::directory_iterator("/proc/" + all[i] + "/task", ec)) {
        std::istringstream children(read_file(task.path() / "children"));
        for (std::string child; children >> child;) all.push_back(child);
      }
    }
    return all;
  }

  // The web processes among everything the program started.
  static std::size_t web_processes() {
    std::size_t web = 0;
    for (const auto& pid : descendants()) {
      if (read_file("/proc/" + pid + "/comm").starts_with("WebKitWebProces")) ++web;
    }
    return web;
  }

  // The program's own process, empty when it is not found.
  static std::string program_pid() {
    for (const auto& pid : descendants()) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + pid + "/exe", ec) == fs::path(WISKO_HOOKED_PROGRAM)) {
        return pid;
      }
    }
    return {};
  }

  static inline fs::path* root_ = nullptr;
  static inline fs::path* session_file_ = nullptr;
  static inline std::vector<std::string>* env_ = nullptr;
  static inline wisko_test::FakeDirectory* directory_ = nullptr;
  static inline Child* program_ = nullptr;
  static inline bool setup_ok_ = false;
};

TEST_F(ProgramTest, ThePopoverExistsHiddenAtStartAndItsPageRunsInTheShell) {
  auto p = window("popover");
  ASSERT_FALSE(p.is_null());
  EXPECT_EQ(p["visible"], false);
  EXPECT_EQ(p["title"], "Wisko");
  EXPECT_EQ(p["url"], "wisko-app://localhost/index.html?window=popover");
  EXPECT_EQ(p["resizable"], false);
  ASSERT_TRUE(wait_page_ready("popover"));
  EXPECT_EQ(eval("popover", "return document.body.dataset.window;"), "popover");
}

TEST_F(ProgramTest, CommandsAnswerAndRejectWithTheirTexts) {
  ASSERT_TRUE(wait_page_ready("popover"));
  auto unknown = invoke("popover", "Get_state", "{}");
  EXPECT_EQ(unknown, (Json{{"err", "command Get_state not found"}}));
  auto bad = invoke("popover", "cancel_transfer", "{id: '0123456789abcdef0123456789abcde'}");
  EXPECT_EQ(bad, (Json{{"err", "bad id"}}));
  auto missing = invoke("popover", "send_files", "{paths: ['/tmp/x']}");
  EXPECT_EQ(missing,
            (Json{{"err", "invalid arguments for command send_files: deviceId is missing"}}));
  auto pending = invoke("popover", "take_pending_target", "{}");
  EXPECT_EQ(pending, (Json{{"ok", nullptr}}));
}

TEST_F(ProgramTest, GetStateAnswersTheState) {
  ASSERT_TRUE(wait_page_ready("popover"));
  auto state = invoke("popover", "get_state", "{}");
  if (state.contains("err") &&
      state["err"].get<std::string>().ends_with("is not available in this build")) {
    GTEST_SKIP() << "the engine's state is not in this build yet";
  }
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  EXPECT_TRUE(state["ok"].is_object());
  EXPECT_TRUE(state["ok"].contains("logged_in"));
}

TEST_F(ProgramTest, OpeningATargetMapsItsDropWindow) {
  ASSERT_TRUE(wait_page_ready("popover"));
  auto r = invoke("popover", "open_target", "{key: 'device:ab12', title: 'Phone'}");
  EXPECT_EQ(r, (Json{{"ok", nullptr}}));
  auto d = window_until("drop-device-ab12", [](const Json& w) { return w["mapped"] == true; });
  ASSERT_FALSE(d.is_null());
  EXPECT_EQ(d["visible"], true);
  EXPECT_EQ(d["title"], "Phone");
  EXPECT_EQ(d["width"], 300);
  EXPECT_EQ(d["height"], 360);
  EXPECT_EQ(d["resizable"], false);
  EXPECT_TRUE(d["url"].get<std::string>().ends_with("?window=drop&target=device%3Aab12"));
  EXPECT_EQ(window("popover")["visible"], false);
  ASSERT_TRUE(wait_page_ready("drop-device-ab12"));
  EXPECT_EQ(eval("drop-device-ab12", "return document.body.dataset.window;"), "drop");
}

// A page that subscribes after the engine failed to start still learns why: the last fatal text
// follows its subscription.
TEST_F(ProgramTest, TheFatalTextReachesPagesThatSubscribeLater) {
  // The engine's own start ends first, so that its outcome cannot replace the text sent here.
  auto start_failed = [](const std::string& l) {
    return l.find("engine start failed") != std::string::npos;
  };
  bool seen = std::any_of(program_->lines().begin(), program_->lines().end(), start_failed);
  if (!seen) program_->wait_line(start_failed, 5s);
  auto r = hook("emit wisko://fatal \"the node could not start\"");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  ASSERT_TRUE(hook("open_drop contact:late Late").contains("value"));
  ASSERT_TRUE(wait_page_ready("drop-contact-late"));
  auto got = eval("drop-contact-late",
                  "const got = []; const page = window.__wiskoNative.emit;"
                  "window.__wiskoNative.emit = (e, p) => { got.push([e, p]); page(e, p); };"
                  "await window.__wiskoNative.invoke('shell:listen', {event: 'wisko://fatal'});"
                  "await new Promise(r => setTimeout(r, 300)); return got;");
  // The page's own subscription may answer after the one here, so the text may come twice.
  ASSERT_TRUE(got.is_array() && !got.empty()) << got.dump();
  for (const auto& e : got) {
    EXPECT_EQ(e, Json::array({"wisko://fatal", "the node could not start"}));
  }
  // Events to which a page does not listen do not reach it.
  eval("drop-contact-late",
       "window.__got = []; window.__wiskoNative.emit = (e, p) => window.__got.push(e);");
  hook("emit wisko://unheard null");
  hook("emit wisko://fatal \"again\"");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(eval("drop-contact-late", "return window.__got;"), (Json{"wisko://fatal"}));
}

TEST_F(ProgramTest, ACrashedPageIsLoadedAgain) {
  ASSERT_TRUE(wait_page_ready("popover"));
  EXPECT_EQ(eval("popover", "window.__marker = 1; return window.__marker;"), 1);
  hook("crash popover");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(wait_page_ready("popover"));
  EXPECT_EQ(eval("popover", "return window.__marker ?? null;"), nullptr);
}

// Every window's page runs in the popover's web process; when that process ends, each of its
// pages is loaded again, and they share one process again.
TEST_F(ProgramTest, ACrashedWebProcessLoadsEveryPageItHeldAgain) {
  ASSERT_TRUE(wait_page_ready("popover"));
  ASSERT_TRUE(hook("open_drop contact:shared Shared").contains("value"));
  ASSERT_TRUE(wait_page_ready("drop-contact-shared"));
  EXPECT_EQ(web_processes(), 1u);
  for (const char* label : {"popover", "drop-contact-shared"}) {
    EXPECT_EQ(eval(label, "window.__marker = 1; return window.__marker;"), 1) << label;
  }
  hook("crash drop-contact-shared");
  std::this_thread::sleep_for(500ms);
  for (const char* label : {"popover", "drop-contact-shared"}) {
    ASSERT_TRUE(wait_page_ready(label)) << label;
    EXPECT_EQ(eval(label, "return window.__marker ?? null;"), nullptr) << label;
  }
  EXPECT_EQ(web_processes(), 1u);
}

TEST_F(ProgramTest, ASecondStartShowsThePopoverAndEnds) {
  ASSERT_TRUE(wait_page_ready("popover"));
  EXPECT_EQ(window("popover")["visible"], false);
  std::istringstream session(read_file(*session_file_));
  std::string display, bus;
  std::getline(session, display);
  std::getline(session, bus);
  ASSERT_FALSE(display.empty());
  auto env = base_env();
  env.push_back("DISPLAY=" + display);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  Child second({"timeout", "60", WISKO_HOOKED_PROGRAM, "--hidden"}, env);
  EXPECT_EQ(second.wait_exit(30s), 0);
  auto p = window_until("popover", [](const Json& w) { return w["visible"] == true; });
  EXPECT_EQ(p["visible"], true);

  // A picture of the shown popover, for a person to look at.
  auto shot = hook("snapshot popover " + std::string(WISKO_SCREENSHOT));
  EXPECT_TRUE(shot.contains("value")) << shot.dump();
  EXPECT_GT(fs::file_size(WISKO_SCREENSHOT), 1000u);
}

// The pages are drawn on the CPU and the tray icon from pixels: neither a GL driver (Mesa's, with
// LLVM) nor an SVG renderer belongs in the program's memory, with its popover and a drop window.
TEST_F(ProgramTest, TheProgramLoadsNoGLDriverAndNoSVGRenderer) {
  ASSERT_TRUE(wait_page_ready("popover"));
  ASSERT_TRUE(hook("open_drop contact:maps Maps").contains("value"));
  ASSERT_TRUE(wait_page_ready("drop-contact-maps"));
  auto pid = program_pid();
  ASSERT_FALSE(pid.empty());
  auto maps = read_file("/proc/" + pid + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"swrast_dri", "libLLVM", "libGLX_mesa", "libEGL_mesa", "librsvg"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
}

// The session's display and X authority, for X clients of the test's own.
std::vector<std::string> display_env(const fs::path& session_file) {
  std::istringstream session(read_file(session_file));
  std::string display, bus, xauthority;
  std::getline(session, display);
  std::getline(session, bus);
  std::getline(session, xauthority);
  return {"DISPLAY=" + display, "XAUTHORITY=" + xauthority};
}

// The icon that a window carries for the window manager and the taskbar (_NET_WM_ICON): width,
// height, then each pixel as one ARGB number; empty when there is none.
std::vector<unsigned long> window_icon(const std::vector<std::string>& env, long xid) {
  auto run = wisko_test::run_child({"xprop", "-id", std::to_string(xid), "-notype", "-f",
                                    "_NET_WM_ICON", "32c", " $0+", "_NET_WM_ICON"},
                                   std::nullopt, 10s, env);
  std::vector<unsigned long> values;
  if (!run || run->exit_status != 0) return values;
  auto at = run->output.find("_NET_WM_ICON ");
  if (at == std::string::npos) return values;
  std::istringstream in(run->output.substr(at + 13));
  for (std::string word; in >> word;) {
    if (!word.empty() && word.back() == ',') word.pop_back();
    if (word.empty() || !std::isdigit(static_cast<unsigned char>(word[0]))) return {};
    values.push_back(std::stoul(word));
  }
  return values;
}

// Every window carries the application's icon, the compiled-in 32 x 32 pixels, so that the
// window manager's title bar and the taskbar show it.
TEST_F(ProgramTest, EveryWindowCarriesTheApplicationIcon) {
  ASSERT_TRUE(wait_page_ready("popover"));
  std::vector<unsigned long> expected = {32, 32};
  auto pixels = wisko_desktop::shell::window_icon_pixels();
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    expected.push_back((static_cast<unsigned long>(pixels[i + 3]) << 24) |
                       (static_cast<unsigned long>(pixels[i]) << 16) |
                       (static_cast<unsigned long>(pixels[i + 1]) << 8) | pixels[i + 2]);
  }
  auto env = display_env(*session_file_);
  // Each window as it is opened (the popover hides when another takes the focus).
  const std::vector<std::pair<std::string, std::function<void()>>> windows = {
      {"popover",
       [] {
         // Earlier tests may have left it shown, or hidden a moment ago (when a click does not
         // show it again).
         for (int i = 0; i < 3 && window("popover")["visible"] != true; ++i) {
           std::this_thread::sleep_for(400ms);
           hook("toggle");
         }
       }},
      {"settings",
       [] {
         EXPECT_EQ(invoke("popover", "open_settings_window", "{}"), (Json{{"ok", nullptr}}));
       }},
      {"drop-contact-icon",
       [] { EXPECT_TRUE(hook("open_drop contact:icon Icon").contains("value")); }},
  };
  for (const auto& [label, open] : windows) {
    open();
    auto w = window_until(label, [](const Json& w) { return w["mapped"] == true; });
    ASSERT_EQ(w["mapped"], true) << label;
    EXPECT_EQ(window_icon(env, w["xid"].get<long>()), expected) << label;
  }

  // The screen as a person sees it: the drop window's title bar with the icon.
  ASSERT_TRUE(wait_page_ready("drop-contact-icon"));
  std::this_thread::sleep_for(500ms);
  fs::path shot = fs::path(WISKO_SCREENSHOT).parent_path() / "window-icon.png";
  auto taken =
      wisko_test::run_child({"import", "-window", "root", shot.string()}, std::nullopt, 20s, env);
  ASSERT_TRUE(taken && taken->exit_status == 0);
  EXPECT_GT(fs::file_size(shot), 1000u);
}

// Runs last: everything the pages printed so far.
TEST_F(ProgramTest, ZzTheConsoleShowsNoPolicyOrModuleErrors) {
  ASSERT_TRUE(wait_page_ready("popover"));
  for (const auto& line : program_->lines()) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("Content Security Policy"), std::string::npos);
    EXPECT_EQ(line.find("Refused to"), std::string::npos);
    EXPECT_EQ(line.find("SyntaxError"), std::string::npos);
    EXPECT_EQ(line.find("Failed to load"), std::string::npos);
    EXPECT_EQ(line.find("Importing a module script failed"), std::string::npos);
  }
}

}  // namespace

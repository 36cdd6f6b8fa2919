// The real program on a virtual display with a window manager and its own session bus, against
// the fake directory on loopback, driven through its test hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_directory/fake_directory.hpp"
#include "wisko_base/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wisko_base::json::Json;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with its standard input and output on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that everything it starts ends with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, a[0], &actions, &attr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGTERM);
      wait_exit(5s);
      if (!exited_) ::kill(-pid_, SIGKILL);
      wait_exit(5s);
    }
    ::close(to_child_);
    ::close(from_child_);
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(to_child_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // The next line of its output that `want` accepts, within `limit`; every line read is kept.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& want,
                                       std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t i = scanned_; i < lines_.size(); ++i) {
        scanned_ = i + 1;
        if (want(lines_[i])) return lines_[i];
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      partial_.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }

  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int to_child_ = -1, from_child_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t scanned_ = 0;
};

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "wisko-program-XXXXXX").string();
    root_ = new fs::path(::mkdtemp(tmpl.data()));
    directory_ = wisko_test::FakeDirectory::start().release();
    for (const char* d : {"home", "config", "data", "cache", "run"})
      fs::create_directories(*root_ / d);
    fs::permissions(*root_ / "run", fs::perms::owner_all);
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
  static std::vector<std::string> base_env() {
    const fs::path& r = *root_;
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + (r / "home").string(),
        "XDG_CONFIG_HOME=" + (r / "config").string(),
        "XDG_DATA_HOME=" + (r / "data").string(),
        "XDG_CACHE_HOME=" + (r / "cache").string(),
        "XDG_RUNTIME_DIR=" + (r / "run").string(),
        "WISKO_API_BASE=" + directory_->base_url(),
        "WISKO_LOG=wisko_desktop=debug,warn",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
    };
    return env;
  }
  void SetUp() override { ASSERT_TRUE(setup_ok_) << "the program did not finish its setup"; }

  // One hook command and its answer.
  static Json hook(const std::string& command, std::chrono::milliseconds limit = 20s) {
    std::string id = std::to_string(++next_id_);
    program_->send(id + " " + command);
    std::string prefix = "HOOK " + id + " ";
    auto line =
        program_->wait_line([&](const std::string& l) { return l.starts_with(prefix); }, limit);
    if (!line) return Json{{"error", "no answer to " + command}};
    auto parsed = wisko_base::json::parse(line->substr(prefix.size()));
    return parsed ? *parsed : Json{{"error", "unreadable answer"}};
  }
  static Json window(const std::string& label) {
    for (const auto& w : hook("windows")) {
      if (w["label"] == label) return w;
    }
    return nullptr;
  }
  // Waits until `check` holds for the window's facts.
  static Json window_until(const std::string& label, const std::function<bool(const Json&)>& check,
                           std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Json w;
    do {
      w = window(label);
      if (!w.is_null() && check(w)) return w;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return w;
  }
  // Runs an async function body in the window's page; its value.
  static Json eval(const std::string& label, const std::string& body) {
    auto r = hook("eval " + label + " " + body);
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return r.contains("value") ? r["value"] : Json(nullptr);
  }
  // Calls a command from the window's page: {"ok": value} or {"err": text}.
  static Json invoke(const std::string& label, const std::string& cmd, const std::string& args) {
    return eval(label, "return await window.__wiskoNative.invoke('" + cmd + "', " + args +
                           ").then(v => ({ok: v ?? null}), e => ({err: e.message}));");
  }
  static bool wait_page_ready(const std::string& label) {
    for (int i = 0; i < 100; ++i) {
      auto v = eval(label,
                    "return document.body && document.body.dataset.native === '1' && "
                    "typeof window.__wiskoNative.emit === 'function';");
      if (v == Json(true)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static bool wait_text(const std::string& label, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      auto v = eval(label, "return document.body.innerText;");
      if (v.is_string() && v.get<std::string>().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The web processes among everything the program started.
  static std::size_t web_processes() {
    std::vector<std::string> all{std::to_string(program_->pid())};
    std::size_t web = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      std::error_code ec;
      for (const auto& task : fs::directory_iterator("/proc/" + all[i] + "/task", ec)) {
        std::istringstream children(read_file(task.path() / "children"));
        for (std::string child; children >> child;) all.push_back(child);
      }
      if (read_file("/proc/" + all[i] + "/comm").starts_with("WebKitWebProces")) ++web;
    }
    return web;
  }

  static inline fs::path* root_ = nullptr;
  static inline fs::path* session_file_ = nullptr;
  static inline std::vector<std::string>* env_ = nullptr;
  static inline wisko_test::FakeDirectory* directory_ = nullptr;
  static inline Child* program_ = nullptr;
  static inline bool setup_ok_ = false;
  static inline int next_id_ = 0;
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
  EXPECT_EQ(got, Json::array({Json::array({"wisko://fatal", "the node could not start"})}));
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

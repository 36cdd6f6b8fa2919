// scripts/run and scripts/run --second as a person uses them: on a virtual display with a window
// manager, a session bus and a keyring, both start against the local directory that the first
// run starts, sign in by opening the address the directory hands out, and then each lists the
// other as one of the account's devices. The program they start is the one with the test hook,
// so that the test can read and drive the pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/files.hpp"
#include "process/child_process.hpp"
#include "process/hook_request.hpp"
#include "process/piped_child.hpp"
#include "wisko_base/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wisko_base::json::Json;
using wisko_test::read_file;

// The child programs the test starts, driven line by line.
class Child : public wisko_test::PipedChild {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : PipedChild(argv, env) {
    EXPECT_TRUE(started()) << argv.front();
  }
  void send(const std::string& line) { EXPECT_TRUE(PipedChild::send(line)) << line; }
};

// One running instance, driven through its hook.
class Instance {
 public:
  Instance(const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : child_(argv, env) {}

  bool wait_setup() {
    return child_.wait_line([](const std::string& l) { return l.starts_with("HOOK setup "); }, 60s)
        .has_value();
  }

  Json hook(const std::string& command, std::chrono::milliseconds limit = 20s) {
    return wisko_test::hook_request(child_, next_id_, command, limit);
  }
  Json eval(const std::string& body) {
    auto r = hook("eval popover " + body);
    return r.contains("value") ? r["value"] : Json(nullptr);
  }
  Json state() {
    return eval(
        "return await window.__wiskoNative.invoke('get_state', {}).then(v => v, e => null);");
  }
  // Polls `probe` (a page function body) until its value is not null; that value.
  Json until(const std::string& probe, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Json v;
    do {
      v = eval(probe);
      if (!v.is_null() && v != Json(false)) return v;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
  }
  // The state once `check` holds for it, or the last state read.
  Json state_until(const std::function<bool(const Json&)>& check,
                   std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Json s;
    do {
      s = state();
      if (s.is_object() && check(s)) return s;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return s;
  }
  Child& child() { return child_; }

 private:
  Child child_;
  int next_id_ = 0;
};

// The other device as `state` lists it among the account's devices, or null.
Json listed(const Json& state, const std::string& endpoint_id) {
  if (!state.is_object() || !state.contains("own_devices")) return nullptr;
  for (const auto& d : state["own_devices"]) {
    if (d.value("id", "") == endpoint_id) return d;
  }
  return nullptr;
}

class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto missing = wisko_test::missing_tools(
        {"xvfb-run", "dbus-run-session", "openbox", "gnome-keyring-daemon", "curl", "flock"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    root_ = wisko_test::make_temp_dir("wisko-run-test");
    ASSERT_FALSE(root_.empty());
    for (const char* d : {"home", "config", "cache", "run"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::path session_file = root_ / "session";
    session_ = std::make_unique<Child>(
        std::vector<std::string>{"timeout", "120", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24",
                                 "dbus-run-session", "--", WISKO_SESSION_SCRIPT, "sh", "-c",
                                 "echo \"$XAUTHORITY\" > \"$WISKO_SESSION_FILE.auth\"; "
                                 "exec sleep 110"},
        std::vector<std::string>{"PATH=" + path(), "HOME=" + (root_ / "home").string(),
                                 "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                 "WISKO_SESSION_FILE=" + session_file.string()});
    for (int i = 0; i < 300 && !fs::exists(session_file); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(session_file)) << "the display and session bus did not start";
    std::istringstream session(read_file(session_file));
    std::getline(session, display_);
    std::getline(session, bus_);
    // The display's key, which xvfb-run hands only to the programs it starts itself.
    fs::path auth_file = session_file.string() + ".auth";
    std::error_code ec;
    for (int i = 0; i < 50 && fs::file_size(auth_file, ec) == static_cast<std::uintmax_t>(-1);
         ++i) {
      std::this_thread::sleep_for(100ms);
    }
    std::istringstream auth(read_file(auth_file));
    std::getline(auth, xauthority_);
  }

  void TearDown() override {
    // All at once: each may take a moment to end.
    for (auto* i : {first_.get(), second_.get()}) {
      if (i) i->child().terminate();
    }
    if (session_) session_->terminate();
    second_.reset();
    first_.reset();
    // The directory runs in a session of its own, as it outlives each run: ended by its id.
    fs::path state = root_ / "run" / "wisko-run" / "directory";
    if (!root_.empty() && fs::exists(state)) {
      std::istringstream in(read_file(state));
      int port = 0;
      pid_t pid = 0;
      if (in >> port >> pid && pid > 0) ::kill(pid, SIGTERM);
    }
    session_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  static std::string path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }

  std::vector<std::string> env() const {
    return {
        "PATH=" + path(),
        "HOME=" + (root_ / "home").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "DISPLAY=" + display_,
        "XAUTHORITY=" + xauthority_,
        "DBUS_SESSION_BUS_ADDRESS=" + bus_,
        "WISKO_RUN_PROGRAM=" WISKO_HOOKED_PROGRAM,
        "WISKO_RUN_DIRECTORY_PROGRAM=" WISKO_FAKE_DIRECTORY_PROGRAM,
        "WISKO_LOG=warn",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
    };
  }

  // Signs `instance` in with a device code: the page's own button, then the address the run
  // printed, opened with curl as a browser would.
  void sign_in(Instance& instance, const std::string& name) {
    SCOPED_TRACE(name);
    auto clicked = instance.until(
        "const b = [...document.querySelectorAll('button')].find("
        "  x => x.textContent.includes('Sign in with a code from another device'));"
        "if (!b || b.disabled) return null; b.click(); return true;",
        30s);
    ASSERT_EQ(clicked, Json(true)) << "the sign-in button never became ready";
    auto code = instance.until("return document.querySelector('.codebox .code')?.textContent;");
    ASSERT_TRUE(code.is_string()) << "no device code shown";
    std::string wanted = "/device?code=" + code.get<std::string>();
    // It may have come while the page was read.
    auto printed = [&](const std::string& l) {
      return l.starts_with("sign-in ") && l.find(wanted) != std::string::npos;
    };
    auto line = instance.child().seen(printed);
    if (!line) line = instance.child().wait_line(printed, 10s);
    ASSERT_TRUE(line) << "the run did not print the sign-in address";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, std::regex("http://127\\.0\\.0\\.1:[0-9]+\\S*")));
    auto opened = wisko_test::run_child({"curl", "-fsS", m.str()}, std::nullopt, 10s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->exit_status, 0);
    EXPECT_NE(opened->output.find("is signed in"), std::string::npos) << opened->output;
    auto state = instance.state_until([](const Json& s) { return s.value("logged_in", false); });
    ASSERT_EQ(state.value("logged_in", false), true) << state.dump();
  }

  // Shows the popover and takes its picture.
  void picture(Instance& instance, const std::string& file) {
    fs::path shot = fs::path(WISKO_SCREENSHOTS) / file;
    ASSERT_TRUE(instance.hook("toggle").contains("value"));
    std::this_thread::sleep_for(1000ms);
    auto r = instance.hook("snapshot popover " + shot.string());
    ASSERT_TRUE(r.contains("value")) << r.dump();
    EXPECT_GT(fs::file_size(shot), 1000u);
  }

  fs::path root_;
  std::string display_, bus_, xauthority_;
  std::unique_ptr<Child> session_;
  std::unique_ptr<Instance> first_, second_;
};

TEST_F(RunScriptTest, TwoInstancesSignInThroughTheLocalDirectoryAndListEachOther) {
  // Started together: the two runs agree on one directory.
  first_ = std::make_unique<Instance>(std::vector<std::string>{WISKO_RUN_SCRIPT}, env());
  second_ =
      std::make_unique<Instance>(std::vector<std::string>{WISKO_RUN_SCRIPT, "--second"}, env());
  ASSERT_TRUE(first_->wait_setup()) << "the first instance did not start";
  ASSERT_TRUE(second_->wait_setup()) << "the second instance did not start";
  sign_in(*first_, "first");
  if (HasFatalFailure()) return;
  // Both use the one directory.
  auto directory_of = [](Instance& i) {
    return i.child().seen([](const std::string& l) { return l.starts_with("Local directory: "); });
  };
  ASSERT_TRUE(directory_of(*first_));
  EXPECT_EQ(directory_of(*second_), directory_of(*first_));

  // The second is another device: a data folder (and identity) of its own, signed out at first.
  auto before = second_->state_until([](const Json& s) { return s.contains("endpoint_id"); });
  EXPECT_EQ(before.value("logged_in", true), false) << before.dump();
  // Each receives into a folder of its own: the usual one, and one beside it.
  const std::string downloads = (root_ / "home" / "Downloads").string();
  EXPECT_EQ(first_->state().value("download_dir", ""), downloads + "/Wisko");
  EXPECT_EQ(before.value("download_dir", ""), downloads + "/Wisko-second") << before.dump();
  sign_in(*second_, "second");
  if (HasFatalFailure()) return;

  std::string first_id = first_->state().value("endpoint_id", "");
  std::string second_id = second_->state().value("endpoint_id", "");
  ASSERT_FALSE(first_id.empty());
  ASSERT_NE(first_id, second_id);

  // Each lists the other, online and with its published address, as the directory tells it.
  auto sees = [](const std::string& other) {
    return [other](const Json& s) {
      auto d = listed(s, other);
      return d.is_object() && d.value("online", false) && !d.value("is_current", true);
    };
  };
  auto in_first = first_->state_until(sees(second_id));
  EXPECT_TRUE(sees(second_id)(in_first)) << in_first.dump();
  auto in_second = second_->state_until(sees(first_id));
  EXPECT_TRUE(sees(first_id)(in_second)) << in_second.dump();

  // The popover's page lists the other device too.
  picture(*first_, "run-first-popover.png");
  picture(*second_, "run-second-popover.png");
  EXPECT_EQ(first_->eval("return document.body.innerText.includes('" +
                         listed(in_first, second_id).value("name", "?") + "');"),
            Json(true));
}

// A newcomer's first command installs what is missing before it builds. The package tools, the
// build and npm are stand-ins that write down how they were called: a package reported missing
// must be installed first, and a failed install stops the script before any build.
TEST(FirstCommand, InstallsWhatIsMissingBeforeItBuilds) {
  fs::path root = wisko_test::make_temp_dir("wisko-first-command");
  ASSERT_FALSE(root.empty());
  fs::path bin = root / "bin";
  fs::path calls = root / "calls";
  fs::create_directories(bin);
  auto tool = [&](const std::string& name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / name, fs::perms(0755));
  };
  const std::string note = "echo \"$(basename \"$0\") $*\" >>\"" + calls.string() + "\"\n";
  // Everything is installed but xclip.
  tool("dpkg-query",
       "shift 2\nfor p; do [ \"$p\" = xclip ] || echo \"$p install ok installed\"; done");
  tool("apt-get", note + "[ \"$1\" = install ] && exit 100\nexit 0");
  tool("sudo", "exec \"$@\"");
  for (const char* name : {"cmake", "npm"}) tool(name, note + "exit 1");

  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"scripts/run", {WISKO_RUN_SCRIPT}},
      {"scripts/run --second", {WISKO_RUN_SCRIPT, "--second"}},
      {"scripts/bench", {WISKO_BENCH_SCRIPT, "app"}},
  };
  for (const auto& c : cases) {
    fs::remove(calls);
    auto run = wisko_test::run_child(
        c.argv, std::nullopt, 60s,
        {"PATH=" + bin.string() + ":/usr/bin:/bin", "WISKO_RUN_PROGRAM=", "WISKO_API_BASE="});
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_NE(run->exit_status, 0) << c.name << ": the failed install stops it";
    std::string called = read_file(calls);
    EXPECT_NE(called.find("apt-get install -y -q --no-install-recommends xclip\n"),
              std::string::npos)
        << c.name << "\n"
        << called;
    EXPECT_EQ(called.find("cmake"), std::string::npos) << c.name << "\n" << called;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

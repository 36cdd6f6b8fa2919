// The whole application end to end: two copies of the real program, each in a display and a
// session bus of its own (a keyring, a window manager and a notification server), with their own
// folders, sign in as the same user with a code and send to each other through the fake directory
// on loopback, which keeps the account as it happens. The test and everything it starts run in a
// network namespace of their own, so that the loopback interface carries nothing but their traffic
// and its byte count says what was sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_directory/account_keeping.hpp"
#include "fake_directory/fake_directory.hpp"
#include "files/files.hpp"
#include "harness/e2e.hpp"
#include "process/child_process.hpp"
#include "process/hook_request.hpp"
#include "process/piped_child.hpp"
#include "wisko_base/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wisko_base::json::Json;
using wisko_test::FakeDirectory;
using wisko_test::read_file;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Polls `ready` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 100ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// A sparse file of `size` bytes with a few blocks of pattern bytes in it, the last at its end.
void write_sparse_file(const fs::path& p, std::uint64_t size, std::uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string block(4096, '\0');
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>((i * 31 + seed) & 0xff);
  for (std::uint64_t at : {std::uint64_t{0}, size / 3, size - block.size()}) {
    out.seekp(static_cast<std::streamoff>(at));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// The file's size; 0 while it is not there.
std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : std::uint64_t{n};
}

// Whether the two files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
}

// Bytes the loopback interface of this network namespace has carried so far.
std::uint64_t loopback_bytes() {
  std::istringstream dev(read_file("/proc/thread-self/net/dev"));
  std::string line;
  while (std::getline(dev, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") continue;
    return std::stoull(line.substr(colon + 1));
  }
  return 0;
}

// The child programs the test starts, driven line by line.
class Child : public wisko_test::PipedChild {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : PipedChild(argv, env) {
    EXPECT_TRUE(started()) << argv.front();
  }
  void send(const std::string& line) { EXPECT_TRUE(PipedChild::send(line)) << line; }
};

// One device: its folders, its desktop session and the program running in it.
class Device {
 public:
  Device(fs::path root, std::string api_base) : root_(std::move(root)) {
    for (const char* d : {"home", "config", "data", "cache", "run"})
      fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // Web addresses open in a stand-in browser that fetches them.
    write_text(root_ / "config" / "mimeapps.list",
               "[Default Applications]\n"
               "x-scheme-handler/http=e2e-browser.desktop\n"
               "x-scheme-handler/https=e2e-browser.desktop\n");
    write_text(root_ / "data" / "applications" / "e2e-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Browser\nNoDisplay=true\n"
               "Exec=" WISKO_E2E_DIR
               "/browser.sh %u\n"
               "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    env_ = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + (root_ / "home").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "WISKO_API_BASE=" + api_base,
        "WISKO_LOG=wisko_desktop=debug,warn",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
    };
  }

  // Starts the display and the session bus with their services.
  void launch_session() {
    auto env = env_;
    env.push_back("WISKO_SESSION_FILE=" + session_file().string());
    session_ = std::make_unique<Child>(
        std::vector<std::string>{"timeout", "600", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24",
                                 "dbus-run-session", "--", WISKO_SESSION_SCRIPT, "--notifications"},
        env);
  }
  // False when the session did not come up.
  bool wait_session() {
    if (!eventually([&] { return fs::exists(session_file()); }, 60s)) return false;
    std::istringstream lines(read_file(session_file()));
    std::getline(lines, display_);
    std::getline(lines, bus_);
    std::getline(lines, xauthority_);
    return !display_.empty() && !bus_.empty();
  }

  // Starts the program in the session.
  void launch_program() {
    auto env = env_;
    env.push_back("DISPLAY=" + display_);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    env.push_back("XAUTHORITY=" + xauthority_);
    program_ = std::make_unique<Child>(
        std::vector<std::string>{"timeout", "600", WISKO_HOOKED_PROGRAM, "--hidden"}, env);
  }
  // True once its setup is done.
  bool wait_program() {
    return program_
        ->wait_line([](const std::string& l) { return l.starts_with("HOOK setup "); }, 90s)
        .has_value();
  }
  // The program's last lines of log, for a failure's message (its hook answers left out).
  std::string log_tail(std::size_t count = 40) const {
    if (!program_) return {};
    std::vector<std::string> kept;
    for (const auto& line : program_->lines()) {
      if (!line.starts_with("HOOK ")) kept.push_back(line);
    }
    std::string out;
    for (auto i = kept.size() > count ? kept.size() - count : 0; i < kept.size(); ++i)
      out += kept[i] + "\n";
    return out;
  }
  // Kills the program where it stands, with the web processes it started.
  void kill_program() {
    program_->kill_now();
    program_.reset();
  }

  // One hook command and its answer.
  Json hook(const std::string& command, std::chrono::milliseconds limit = 20s) {
    return wisko_test::hook_request(*program_, next_id_, command, limit);
  }
  // Runs an async function body in the window's page; its value.
  Json eval(const std::string& label, const std::string& body) {
    auto r = hook("eval " + label + " " + body);
    return r.contains("value") ? r["value"] : Json(nullptr);
  }
  // Calls a command from the window's page: {"ok": value} or {"err": text}.
  Json invoke(const std::string& label, const std::string& cmd, const std::string& args) {
    return eval(label, "return await window.__wiskoNative.invoke('" + cmd + "', " + args +
                           ").then(v => ({ok: v ?? null}), e => ({err: e.message}));");
  }
  Json state() {
    auto s = invoke("popover", "get_state", "{}");
    return s.is_object() && s.contains("ok") && s["ok"].is_object() ? s["ok"] : Json::object();
  }
  bool wait_page_ready(const std::string& label) {
    return eventually(
        [&] {
          return eval(label,
                      "return !!(document.body && document.body.dataset.native === '1' && "
                      "typeof window.__wiskoNative.emit === 'function');") == Json(true);
        },
        20s);
  }
  Json window(const std::string& label) {
    for (const auto& w : hook("windows")) {
      if (w.is_object() && w.value("label", "") == label) return w;
    }
    return Json::object();
  }

  // Every Notify call the session's notification server got: (title, body).
  std::vector<std::pair<std::string, std::string>> notifications() {
    auto run = wisko_test::run_child(
        {"gdbus", "call", "--address", bus_, "--dest", "org.freedesktop.Notifications",
         "--object-path", "/org/freedesktop/Notifications", "--method",
         "org.freedesktop.DBus.Mock.GetMethodCalls", "Notify"},
        std::nullopt, 10s);
    std::vector<std::pair<std::string, std::string>> out;
    if (!run) return out;
    // Each call prints as "(<time>, [<'Wisko'>, <uint32 0>, <''>, <'title'>, <'body'>, ...])".
    const std::string& text = run->output;
    for (auto at = text.find("[<'Wisko'>"); at != std::string::npos;
         at = text.find("[<'Wisko'>", at + 1)) {
      std::vector<std::string> strings;
      std::size_t pos = at + 1;
      while (strings.size() < 4) {
        auto open = text.find("<'", pos);
        if (open == std::string::npos) break;
        auto close = text.find("'>", open + 2);
        if (close == std::string::npos) break;
        strings.push_back(text.substr(open + 2, close - open - 2));
        pos = close + 2;
      }
      if (strings.size() == 4) out.emplace_back(strings[2], strings[3]);
    }
    return out;
  }
  int notified(const std::string& title, const std::string& body) {
    auto all = notifications();
    return static_cast<int>(std::count(all.begin(), all.end(), std::pair{title, body}));
  }

  // The environment of an X client of this device's desktop.
  std::vector<std::string> desktop_env() const {
    auto env = env_;
    env.push_back("DISPLAY=" + display_);
    env.push_back("XAUTHORITY=" + xauthority_);
    return env;
  }

  fs::path home() const { return root_ / "home"; }
  fs::path session_file() const { return root_ / "session"; }
  fs::path downloads() const { return root_ / "home" / "Downloads" / "Wisko"; }
  fs::path data_home() const { return root_ / "data"; }

 private:
  fs::path root_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> session_, program_;
  std::string display_, bus_, xauthority_;
  int next_id_ = 0;
};

// The file of that name anywhere under `dir`, or nothing.
std::optional<fs::path> find_file(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == name) return it->path();
  }
  return std::nullopt;
}

class AppEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "needs a network namespace of its own (root)";
    }
    auto missing = wisko_test::missing_tools(
        {"xvfb-run", "dbus-run-session", "openbox", "gnome-keyring-daemon", "gdbus", "curl", "ip"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    auto up = wisko_test::run_child({"ip", "link", "set", "lo", "up"}, std::nullopt, 10s);
    ASSERT_TRUE(up && up->exit_status == 0) << "cannot bring up the loopback interface";

    root_ = wisko_test::make_temp_dir("wisko-e2e");
    ASSERT_FALSE(root_.empty());
    fake_ = FakeDirectory::start();
    wisko_test::AccountKeepingOptions account;
    account.user = {
        {"id", "u-ann"}, {"email", "ann@example.com"}, {"name", "Ann"}, {"is_admin", false}};
    account_ = wisko_test::AccountKeeping::attach(*fake_, std::move(account));
    a_ = std::make_unique<Device>(root_ / "a", fake_->base_url());
    b_ = std::make_unique<Device>(root_ / "b", fake_->base_url());
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    account_.reset();
    fake_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Signs `d` in through the sign-in panel's code flow: the code it shows is approved in a
  // browser, as on another device, and the panel's polls find it approved.
  void sign_in(Device& d, const std::string& name) {
    ASSERT_TRUE(d.wait_page_ready("popover"));
    ASSERT_TRUE(eventually([&] { return d.state().value("node_ready", false); }, 20s));
    // The panel enables its buttons once its own state says that the node is ready.
    ASSERT_TRUE(eventually(
        [&] {
          return d.eval("popover",
                        "const b = [...document.querySelectorAll('button')].find("
                        "x => x.textContent.includes('Sign in with a code'));"
                        "if (!b || b.disabled) return false; b.click(); return true;") ==
                 Json(true);
        },
        20s))
        << "no code sign-in on the panel, which shows: "
        << d.eval("popover", "return document.body.innerText;").dump()
        << "\nthe engine's state: " << d.state().dump() << "\nthe program's log:\n"
        << d.log_tail();
    std::string code;
    ASSERT_TRUE(eventually(
        [&] {
          auto shown = d.eval("popover",
                              "const c = document.querySelector('.codebox .code');"
                              "return c ? c.textContent : null;");
          if (shown.is_string()) code = shown.get<std::string>();
          return !code.empty();
        },
        20s))
        << "no code shown";
    auto approved = wisko_test::run_child(
        {"curl", "-s", "-o", "/dev/null", fake_->base_url() + "/device?code=" + code}, std::nullopt,
        10s);
    ASSERT_TRUE(approved && approved->exit_status == 0);
    ASSERT_TRUE(eventually([&] { return d.state().value("logged_in", false); }, 20s));
    auto renamed = d.invoke("popover", "set_device_name", "{name: '" + name + "'}");
    ASSERT_FALSE(renamed.contains("err")) << renamed.dump();
  }

  // The requests that published an address of the device with endpoint `id`.
  std::vector<wisko_test::RecordedRequest> publishes(const std::string& id) {
    std::vector<wisko_test::RecordedRequest> out;
    for (const auto& r : fake_->requests()) {
      if (r.target == "/api/devices/addr" && r.body.find(id) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // Whether a device other than the one that made `publish` fetched the account after it.
  bool fetched_after(const wisko_test::RecordedRequest& publish) {
    for (const auto& r : fake_->requests()) {
      if (r.at > publish.at && r.method == "GET" && r.target == "/api/me" &&
          r.header("Authorization") != publish.header("Authorization")) {
        return true;
      }
    }
    return false;
  }

  std::string endpoint_of(Device& d) { return d.state().value("endpoint_id", ""); }

  // Waits until `d` lists `peer` among its own devices, online.
  bool sees_online(Device& d, const std::string& peer) {
    return eventually(
        [&] {
          auto s = d.state();
          if (!s.is_object() || !s.contains("own_devices")) return false;
          for (const auto& dev : s["own_devices"]) {
            if (dev.value("id", "") == peer && dev.value("online", false)) return true;
          }
          return false;
        },
        20s, 300ms);
  }

  // Drops `paths` on the window `label` as the shell delivers a drop. The shell hands a drop
  // only to a page that listens for drops, and a page subscribes once it has drawn: on a busy
  // machine a drop right after the window showed its title would be lost, so it waits for that.
  void drop(Device& d, const std::string& label, const std::vector<fs::path>& paths) {
    auto listens = [&] {
      auto events = d.window(label).value("listens", Json::array());
      return std::find(events.begin(), events.end(), Json("shell://drag-drop")) != events.end();
    };
    ASSERT_TRUE(eventually(listens, 20s)) << "the drop window does not listen for drops";
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p.string());
    Json record{{"type", "drop"}, {"x", 150}, {"y", 150}, {"paths", list}};
    auto r = d.hook("emit shell://drag-drop " + wisko_base::json::dump(record));
    ASSERT_FALSE(r.contains("error")) << r.dump();
  }

  // Both devices running and signed in as the same user, each seeing the other online; their
  // endpoint ids.
  std::pair<std::string, std::string> two_signed_in_devices() {
    // One display at a time picks its number; the rest starts side by side.
    a_->launch_session();
    EXPECT_TRUE(a_->wait_session()) << "the first session did not start";
    b_->launch_session();
    a_->launch_program();
    EXPECT_TRUE(b_->wait_session()) << "the second session did not start";
    b_->launch_program();
    if (HasFailure() || !a_->wait_program() || !b_->wait_program()) {
      ADD_FAILURE() << "the programs did not start";
      return {};
    }
    sign_in(*a_, "Laptop");
    if (HasFatalFailure()) return {};
    sign_in(*b_, "Desk");
    if (HasFatalFailure()) return {};
    std::string a_id = endpoint_of(*a_), b_id = endpoint_of(*b_);
    EXPECT_TRUE(sees_online(*a_, b_id));
    EXPECT_TRUE(sees_online(*b_, a_id));
    return {a_id, b_id};
  }

  // Opens the drop window for the device `id` on `d`, as the popover opens it, and waits until
  // its page names `title`; the window's label.
  std::string open_drop_window(Device& d, const std::string& id, const std::string& title) {
    auto opened =
        d.invoke("popover", "open_target", "{key: 'device:" + id + "', title: '" + title + "'}");
    EXPECT_EQ(opened, (Json{{"ok", nullptr}}));
    const std::string label = "drop-device-" + id;
    EXPECT_TRUE(d.wait_page_ready(label));
    EXPECT_TRUE(eventually(
        [&] {
          auto t = d.eval(label, "return document.body.innerText;");
          return t.is_string() && t.get<std::string>().find(title) != std::string::npos;
        },
        10s));
    return label;
  }

  fs::path root_;
  std::unique_ptr<FakeDirectory> fake_;
  std::shared_ptr<wisko_test::AccountKeeping> account_;
  std::unique_ptr<Device> a_, b_;
};

TEST_F(AppEndToEnd, TwoDevicesOfOneUserSendAFolderAndResumeAfterTheReceiverWasKilled) {
  const auto t0 = std::chrono::steady_clock::now();
  auto step = [&](const char* what) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::printf("[%6.1f s] %s\n", double(ms) / 1000, what);
    std::fflush(stdout);
  };
  auto [a_id, b_id] = two_signed_in_devices();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(a_id.size(), 64u);
  ASSERT_EQ(b_id.size(), 64u);
  step("each sees the other");
  const std::string drop_label = open_drop_window(*a_, b_id, "Desk");
  ASSERT_FALSE(HasFailure());

  // A folder of nested files with a large sparse file and an empty folder.
  const fs::path src = root_ / "src";
  const fs::path tree = src / "tree";
  wisko_test::write_pattern_file(tree / "notes.txt", 1'000, 1);
  wisko_test::write_pattern_file(tree / "photos" / "one.jpg", 300'000, 2);
  wisko_test::write_pattern_file(tree / "photos" / "2026" / "two.jpg", 70'000, 3);
  wisko_test::write_pattern_file(tree / "photos" / "2026" / "empty.txt", 0, 4);
  fs::create_directories(tree / "nothing here");
  write_sparse_file(tree / "disk.img", 256ull << 20, 5);

  step("drop window open, files written");
  drop(*a_, drop_label, {tree});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return b_->notified("Received", "tree from Laptop") == 1; }, 60s))
      << "no notification of the arrival; the receiver's state: " << b_->state().dump()
      << "\nthe receiver's log:\n"
      << b_->log_tail(80) << "\nthe sender's log:\n"
      << a_->log_tail(40);
  ASSERT_TRUE(eventually([&] { return a_->notified("Sent", "tree to Desk") == 1; }, 20s))
      << "no notification of the sending";
  step("first transfer notified");
  EXPECT_EQ(wisko_test::e2e::compare_trees(tree, b_->downloads() / "tree"), "");
  EXPECT_EQ(fs::file_size(b_->downloads() / "tree" / "disk.img"), 256ull << 20);
  EXPECT_EQ(wisko_test::e2e::names_in(b_->downloads()), (std::vector<std::string>{"tree"}));

  // The receipt is the receiving side's alone.
  auto receipts = find_file(b_->data_home(), "receipts.json");
  ASSERT_TRUE(receipts) << "no receipts on the receiving side";
  auto kept = wisko_base::json::parse(read_file(*receipts));
  ASSERT_TRUE(kept) << read_file(*receipts);
  EXPECT_NE(wisko_base::json::dump(*kept).find("\"tree\""), std::string::npos) << kept->dump();
  auto sender_receipts = find_file(a_->data_home(), "receipts.json");
  if (sender_receipts) {
    EXPECT_EQ(wisko_base::json::dump(*wisko_base::json::parse(read_file(*sender_receipts)))
                  .find("\"tree\""),
              std::string::npos);
  }

  // The receiver's popover afterwards, for a person to look at.
  b_->hook("toggle");
  ASSERT_TRUE(eventually([&] { return b_->window("popover").value("visible", false); }, 10s));
  std::this_thread::sleep_for(500ms);
  const std::string popover_png = WISKO_SCREENSHOT_DIR "/e2e-receiver-popover.png";
  auto shot = b_->hook("snapshot popover " + popover_png);
  EXPECT_TRUE(shot.contains("value")) << shot.dump();
  EXPECT_GT(fs::file_size(popover_png), 1000u);

  step("receiver popover pictured");
  // A second, bigger transfer; the receiver is killed half way.
  constexpr std::uint64_t kBig = 512ull << 20;
  write_sparse_file(src / "big.img", kBig, 6);
  drop(*a_, drop_label, {src / "big.img"});
  ASSERT_FALSE(HasFatalFailure());
  const fs::path big = b_->downloads() / "big.img";
  ASSERT_TRUE(eventually([&] { return size_of(big) >= kBig / 8; }, 60s, 2ms));
  const std::string drop_png = WISKO_SCREENSHOT_DIR "/e2e-drop-window.png";
  auto drop_shot = a_->hook("snapshot " + drop_label + " " + drop_png);
  EXPECT_TRUE(drop_shot.contains("value")) << drop_shot.dump();
  ASSERT_TRUE(eventually([&] { return size_of(big) >= kBig / 2; }, 60s, 2ms));
  const std::size_t published = publishes(b_id).size();
  b_->kill_program();
  const std::uint64_t held = size_of(big);
  ASSERT_LT(held, kBig) << "it arrived before it could be interrupted";

  step("receiver killed");
  b_->launch_program();
  ASSERT_TRUE(b_->wait_program()) << "the program did not start again";
  ASSERT_TRUE(b_->wait_page_ready("popover"));
  ASSERT_TRUE(eventually([&] { return b_->state().value("logged_in", false); }, 20s))
      << "signed out by the restart";
  // The sender learns where the receiver listens now, and the same file dropped again goes on.
  // The directory tells the sender that the receiver's address changed; the sender fetches it.
  ASSERT_TRUE(eventually([&] { return publishes(b_id).size() > published; }, 20s))
      << "the restarted program published no address";
  // (The first address after the restart is the new one; later ones may repeat it.)
  ASSERT_TRUE(eventually([&] { return fetched_after(publishes(b_id)[published]); }, 20s))
      << "the sender did not learn the new address";
  ASSERT_TRUE(sees_online(*a_, b_id));
  step("receiver back, sender knows its address");
  const std::uint64_t before = loopback_bytes();
  drop(*a_, drop_label, {src / "big.img"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return b_->notified("Received", "big.img from Laptop") == 1; }, 90s))
      << "the interrupted transfer did not arrive";
  step("resumed transfer arrived");
  const std::uint64_t carried = loopback_bytes() - before;
  EXPECT_TRUE(eventually([&] { return a_->notified("Sent", "big.img to Desk") == 1; }, 20s));
  EXPECT_EQ(size_of(big), kBig);
  EXPECT_TRUE(same_bytes(src / "big.img", big));

  // What the loopback carried beyond what the receiver lacked: packet headers, and at most the
  // pieces in flight when it was killed.
  const std::uint64_t lacking = kBig - held;
  const std::uint64_t again = carried > lacking ? carried - lacking : 0;
  std::printf(
      "resume: held %llu of %llu bytes; loopback carried %llu after the restart; "
      "sent again at most %.2f%%\n",
      static_cast<unsigned long long>(held), static_cast<unsigned long long>(kBig),
      static_cast<unsigned long long>(carried), 100.0 * double(again) / double(kBig));
  EXPECT_LE(carried, lacking + lacking / 10 + (64ull << 20)) << "sent again what had arrived";
}

// Files dragged from another program onto a drop window, through the window system: a GTK drag
// source offering them as text/uri-list and a pointer moved by xdotool, as a hand would, reach
// `send_files` and arrive on the other device.
TEST_F(AppEndToEnd, FilesDraggedOntoADropWindowThroughTheWindowSystemAreSent) {
  if (auto missing = wisko_test::missing_tools({"xdotool"}); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  auto [a_id, b_id] = two_signed_in_devices();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(b_id.size(), 64u);
  const std::string drop_label = open_drop_window(*a_, b_id, "Desk");
  ASSERT_FALSE(HasFailure());

  const fs::path dragged = root_ / "src" / "dragged notes.txt";
  wisko_test::write_pattern_file(dragged, 20'000, 7);
  Child source({"timeout", "120", WISKO_DRAG_SOURCE, dragged.string()}, a_->desktop_env());
  auto ready = source.wait_line([](const std::string& l) { return l.starts_with("ready "); }, 20s);
  ASSERT_TRUE(ready) << "the drag source did not show";
  int sx = 0, sy = 0;
  ASSERT_EQ(std::sscanf(ready->c_str(), "ready %d %d", &sx, &sy), 2) << *ready;

  Json w = a_->window(drop_label);
  ASSERT_TRUE(w.value("visible", false)) << w.dump();
  const int wx = w.value("x", 0), wy = w.value("y", 0);
  const int ww = w.value("width", 0), wh = w.value("height", 0);
  const int tx = wx + ww / 2, ty = wy + wh / 2;
  ASSERT_FALSE(sx >= wx && sx < wx + ww && sy >= wy && sy < wy + wh)
      << "the drop window covers the drag source: " << w.dump();

  auto pointer = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"sh", "-c", "exec xdotool \"$@\" 2>&1", "xdotool"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto ran = wisko_test::run_child(argv, std::nullopt, 10s, a_->desktop_env());
    EXPECT_TRUE(ran && ran->exit_status == 0)
        << "xdotool " << words.front() << ": " << (ran ? ran->output : ran.error().chain());
    std::this_thread::sleep_for(100ms);
  };
  auto move = [&](int x, int y) { pointer({"mousemove", std::to_string(x), std::to_string(y)}); };
  move(sx, sy);
  pointer({"mousedown", "1"});
  // In steps, as a hand moves, so that the drag starts and then finds the window.
  const int steps = 16;
  for (int i = 1; i <= steps; ++i) move(sx + (tx - sx) * i / steps, sy + (ty - sy) * i / steps);
  move(tx + 2, ty + 2);
  move(tx, ty);
  pointer({"mouseup", "1"});

  EXPECT_TRUE(source.wait_line([](const std::string& l) { return l == "data"; }, 10s))
      << "the drop window never asked for the files";
  auto end = source.wait_line([](const std::string& l) { return l.starts_with("end "); }, 10s);
  ASSERT_TRUE(end) << "the drag did not end";
  EXPECT_EQ(*end, "end dropped");
  ASSERT_TRUE(eventually(
      [&] { return b_->notified("Received", "dragged notes.txt from Laptop") == 1; }, 60s))
      << "the dragged file did not arrive";
  EXPECT_TRUE(same_bytes(dragged, b_->downloads() / "dragged notes.txt"));
  EXPECT_TRUE(
      eventually([&] { return a_->notified("Sent", "dragged notes.txt to Desk") == 1; }, 20s));
}

}  // namespace

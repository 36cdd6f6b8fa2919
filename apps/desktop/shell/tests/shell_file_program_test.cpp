// The file commands in the real program, called from its pages: default applications chosen by
// a mimeapps.list of the test, a file manager on the program's private session bus
// (python3-dbusmock), and the clipboard read back with xclip after the copying window closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_directory/fake_directory.hpp"
#include "files/files.hpp"
#include "process/child_process.hpp"
#include "wisko_base/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wisko_base::json::Json;
using wisko_test::read_file;

// Runs the hooked desktop program end to end and checks what its file commands do outside it. The
// suite builds a temporary tree, starts a fake directory server and then one program under a
// virtual display with a private session bus, which the tests share. A call goes as a numbered
// line to the program's standard input, runs as script in a page and returns as JSON on standard
// output. Effects are then read from opened.log, from a mocked file manager's log or through
// xclip. As opened.log grows from test to test, counts are compared with an earlier count.
constexpr const char* kPython = "/usr/bin/python3";  // Debian's, which has python3-dbusmock
// Compared whole with the text the page receives, so a change of the program's wording has to be
// made here too.
const std::string kRefused = "that file is not one Wisko received or you chose";

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Waits until `check` holds, polling.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s) {
  // The limit is looked at between checks, so a check that blocks, such as a hook call, can run
  // past it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // A last look after the deadline, so that a condition which came true during the final sleep
  // still counts.
  return check();
}

// The program under its session, driven through its hook on standard input.
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of the mock and the tools started later. A stray
    // copy of a write end would hide the end of file from the reader.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The child reads commands from in[0] and writes answers to out[1]; its standard error stays
    // that of the test.
    pid_ = wisko_test::spawn_child(argv, env, {in[0], out[1], wisko_test::kInherit});
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed here, reading from_ meets end of file once the last process
    // holding the write end is gone, and wait_line can give up before its limit.
    to_ = in[1];
    from_ = out[0];
  }
  ~Program() {
    // The child is stopped while both pipes are still open, so it does not meet a closed pipe
    // first.
    wisko_test::stop_child(pid_);
    ::close(to_);
    ::close(from_);
  }
  // One hook command and its answer.
  Json hook(const std::string& command, std::chrono::milliseconds limit = 20s) {
    // Numbers start at 1, so the first command goes out as "1 choose_folder ..." and its answer is
    // awaited as "HOOK 1 ".
    std::string id = std::to_string(++next_id_);
    // The newline ends the command, so a command must not hold one itself; js() escapes those in
    // its text.
    std::string line = id + " " + command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return Json{{"error", "the program is gone"}};
    }
    // The space after the number matters: without it, waiting for "HOOK 1" would also accept the
    // answer "HOOK 12 ...".
    auto got = wait_line("HOOK " + id + " ", limit);
    if (!got) return Json{{"error", "no answer to " + command}};
    auto parsed = wisko_base::json::parse(got->substr(("HOOK " + id + " ").size()));
    return parsed ? *parsed : Json{{"error", "unreadable answer"}};
  }
  // Returns the first line with the prefix, prefix included, or nothing at the limit, at end of
  // file or on a read error. Lines before the match are dropped and those after it stay in
  // partial_, so answers have to be awaited in the order they come.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t nl;
      // Buffered lines are used up before polling: bytes already read would not make poll() report
      // the pipe ready again.
      while ((nl = partial_.find('\n')) != std::string::npos) {
        std::string l = partial_.substr(0, nl);
        partial_.erase(0, nl + 1);
        if (l.starts_with(prefix)) return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Less than a millisecond left rounds to 0 and counts as expired, so poll() below is not
      // handed a negative timeout, which would wait without end.
      if (left <= 0ms) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // A timeout and an interrupted poll both go back to the top, where the remaining time is
      // worked out again.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      // A read can end in the middle of a line; the tail waits in partial_ until a later read
      // brings its newline.
      partial_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string partial_;
  int next_id_ = 0;
};

class FileProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(wisko_test::make_temp_dir("wisko-files-program"));
    // Started before the program, whose environment below needs its address.
    directory_ = wisko_test::FakeDirectory::start().release();
    const fs::path& r = *root_;
    for (const char* d : {"home", "config", "data", "cache", "run", "dl/sub"})
      fs::create_directories(r / d);
    // The XDG base directory rules ask for a runtime directory that its owner alone can access.
    fs::permissions(r / "run", fs::perms::owner_all);
    // The default application of folders, text files and web addresses: a script that writes
    // down what it was given.
    write_file(r / "opener.sh", "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\" >> " +
                                    (r / "opened.log").string() + "; done\n");
    // A file written through a stream has no execute permission, and the desktop entry's Exec line
    // needs it.
    fs::permissions(r / "opener.sh", fs::perms::owner_all);
    // Lies in applications/ under XDG_DATA_HOME, where desktop entries are looked up. NoDisplay
    // keeps it out of menus but not from being a default, and %u passes one address or file per
    // start.
    write_file(r / "data" / "applications" / "wisko-test-opener.desktop",
               "[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\nExec=" +
                   (r / "opener.sh").string() +
                   " %u\nMimeType=inode/directory;text/plain;x-scheme-handler/http;"
                   "x-scheme-handler/https;\n");
    // The lines name the entry by its file name, so renaming the file above without these would
    // leave the types without this default.
    write_file(r / "config" / "mimeapps.list",
               "[Default Applications]\ninode/directory=wisko-test-opener.desktop\n"
               "text/plain=wisko-test-opener.desktop\n"
               "x-scheme-handler/http=wisko-test-opener.desktop\n"
               "x-scheme-handler/https=wisko-test-opener.desktop\n");
    write_file(r / "dl" / "a.txt", "hello\n");
    // The space in the name makes percent-encoding visible: "b c.txt" has to appear as b%20c.txt
    // in a URI.
    write_file(r / "dl" / "b c.txt", "world\n");

    session_file_ = new fs::path(r / "session");
    env_ = new std::vector<std::string>{
        "HOME=" + (r / "home").string(),
        "XDG_CONFIG_HOME=" + (r / "config").string(),
        "XDG_DATA_HOME=" + (r / "data").string(),
        "XDG_CACHE_HOME=" + (r / "cache").string(),
        "XDG_RUNTIME_DIR=" + (r / "run").string(),
        "WISKO_API_BASE=" + directory_->base_url(),
        "WISKO_LOG=wisko_desktop=debug,warn",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "WISKO_SESSION_FILE=" + session_file_->string(),
    };
    // From the outside in: timeout ends a hung run after 300 s, which has to cover the setup and
    // all the tests; xvfb-run -a picks a free display number; dbus-run-session inherits that
    // display and gives its command a bus of its own.
    program_ = new Program(
        {"timeout", "300", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session",
         "--", WISKO_SESSION_SCRIPT, WISKO_HOOKED_PROGRAM, "--hidden"},
        *env_);
    setup_ok_ = program_->wait_line("HOOK setup ", 90s).has_value();
    if (setup_ok_) {
      // Three lines in a fixed order: display, bus address, X authority file. session_env() hands
      // them to xclip, gdbus and the mock so that they reach the program's own display and bus.
      std::istringstream session(read_file(*session_file_));
      std::getline(session, display_);
      std::getline(session, bus_);
      std::getline(session, xauthority_);
      // Received files go to dl/ from now on, chosen as the settings' folder dialog would.
      program_->hook("choose_folder " + dl().string());
      auto r2 = invoke_when_ready("popover", "set_download_dir",
                                  "{path: " + Json(dl().string()).dump() + "}");
      // An error text or a lost answer also ends as false here, and SetUp then stops each test at
      // its start.
      setup_ok_ = r2 == Json{{"ok", nullptr}};
    }
  }
  static void TearDownTestSuite() {
    // The program goes first, as it uses both the server and the tree removed after it.
    delete program_;
    delete directory_;
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
    delete session_file_;
    delete env_;
  }
  void SetUp() override { ASSERT_TRUE(setup_ok_) << "the program did not finish its setup"; }

  static fs::path dl() { return *root_ / "dl"; }
  // The tail starts with a slash and must already be percent-encoded, as in uri("/b%20c.txt").
  static std::string uri(const std::string& tail) { return "file://" + dl().string() + tail; }
  // A JSON string is also a JavaScript literal, so a path with quotes or spaces can be put
  // straight into the script.
  static std::string js(const std::string& text) { return Json(text).dump(); }

  static Json eval(const std::string& label, const std::string& body) {
    auto r = program_->hook("eval " + label + " " + body);
    // A failed hook call has no "value" and becomes null, which differs from the {"ok": null} of a
    // command that succeeded without a result.
    return r.contains("value") ? r["value"] : Json(nullptr);
  }
  static bool wait_page_ready(const std::string& label) {
    return eventually(
        [&] {
          // While the page is loading there may be no body, or no page to answer; both give
          // something other than true, and the poll tries again.
          return eval(label, "return document.body && document.body.dataset.native === '1';") ==
                 Json(true);
        },
        20s);
  }
  // Calls a command from the window's page: {"ok": value} or {"err": text}.
  static Json invoke(const std::string& label, const std::string& cmd, const std::string& args) {
    // The args are JavaScript source, not strict JSON. An undefined result is turned into null
    // because JSON leaves undefined members out, and the answer would otherwise be {} instead of
    // {"ok": null}.
    return eval(label, "return await window.__wiskoNative.invoke('" + cmd + "', " + args +
                           ").then(v => ({ok: v ?? null}), e => ({err: e.message}));");
  }
  static Json invoke_when_ready(const std::string& label, const std::string& cmd,
                                const std::string& args) {
    if (!wait_page_ready(label)) return Json{{"err", "the page did not load"}};
    return invoke(label, cmd, args);
  }
  // The lines the test's default application was given so far.
  static std::vector<std::string> opened() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(*root_ / "opened.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Whether the default application was given the local file `path`, which GIO hands over as
  // the path or as its URI.
  static bool was_opened(const std::string& what) {
    // Polls because the command can answer before the started script has written its line.
    return eventually([&] {
      auto all = opened();
      for (const auto& line : all) {
        if (line == what || line == "file://" + what) return true;
      }
      return false;
    });
  }
  static std::vector<std::string> session_env() {
    return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_, "XAUTHORITY=" + xauthority_};
  }
  static wisko_test::ChildRun run(const std::vector<std::string>& argv) {
    auto r = wisko_test::run_child(argv, std::nullopt, 15s, session_env());
    // Fails the test when the command could not be run to its end; a nonzero exit is left to the
    // caller, who reads exit_status.
    EXPECT_TRUE(r) << argv[0] << ": " << (r ? "" : r.error().message());
    return r ? *r : wisko_test::ChildRun{};
  }

  static inline fs::path* root_ = nullptr;
  static inline fs::path* session_file_ = nullptr;
  static inline std::vector<std::string>* env_ = nullptr;
  static inline wisko_test::FakeDirectory* directory_ = nullptr;
  static inline Program* program_ = nullptr;
  static inline bool setup_ok_ = false;
  static inline std::string display_, bus_, xauthority_;
};

TEST_F(FileProgramTest, OpenPathAndOpenUrlStartTheDefaultApplication) {
  EXPECT_EQ(invoke("popover", "open_path", "{path: " + js(dl() / "a.txt") + "}"),
            (Json{{"ok", nullptr}}));
  EXPECT_TRUE(was_opened((dl() / "a.txt").string()));
  EXPECT_EQ(invoke("popover", "open_url", "{url: 'https://example.test/page?x=1'}"),
            (Json{{"ok", nullptr}}));
  EXPECT_TRUE(was_opened("https://example.test/page?x=1"));

  EXPECT_EQ(invoke("popover", "open_path", "{path: '/etc/passwd'}"), (Json{{"err", kRefused}}));
  // This path begins with the text of dl/ but leads to opener.sh beside it, so a comparison of
  // prefixes alone would let it through.
  EXPECT_EQ(invoke("popover", "open_path", "{path: " + js(dl() / ".." / "opener.sh") + "}"),
            (Json{{"err", kRefused}}));
  EXPECT_EQ(invoke("popover", "open_url", "{url: 'HTTP://example.test'}"),
            (Json{{"err", "only http(s) urls"}}));
  // a.txt lies in the download folder and passes the path rule, so the answer comes from the image
  // check.
  EXPECT_EQ(invoke("popover", "thumb_data", "{path: " + js(dl() / "a.txt") + "}"),
            (Json{{"err", "not an image"}}));
}

// A page cannot make the whole disk a root of the gate, nor send what it names.
TEST_F(FileProgramTest, APageWidensNothingWithAFolderSettingOrASend) {
  const std::string not_chosen = "that folder was not chosen in Wisko's folder dialog";
  EXPECT_EQ(invoke("popover", "set_contact_folder", "{userId: 'u1', path: '/'}"),
            (Json{{"err", not_chosen}}));
  EXPECT_EQ(invoke("popover", "set_download_dir", "{path: " + js(*root_) + "}"),
            (Json{{"err", not_chosen}}));
  // Asked again after the refused "/" above, to show that the refusal left the set of allowed
  // folders as it was.
  EXPECT_EQ(invoke("popover", "open_path", "{path: '/etc/passwd'}"), (Json{{"err", kRefused}}));
  EXPECT_EQ(invoke("popover", "send_files", "{paths: ['/etc/passwd'], deviceId: 'd'}"),
            (Json{{"err", kRefused}}));
  // The folder the settings hold already may be named again.
  EXPECT_EQ(invoke("popover", "set_contact_folder", "{userId: 'u1', path: " + js(dl()) + "}"),
            (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("popover", "set_contact_folder", "{userId: 'u1', path: null}"),
            (Json{{"ok", nullptr}}));
}

TEST_F(FileProgramTest, RevealWithoutAFileManagerOpensTheFolder) {
  // Depends on nobody owning the file manager's bus name; the test that starts the mock stops it
  // at its end.
  EXPECT_EQ(invoke("popover", "reveal_path", "{path: " + js(dl() / "a.txt") + "}"),
            (Json{{"ok", nullptr}}));
  EXPECT_TRUE(was_opened(dl().string()));
  // The one file named is gone, so there is nothing to show. In the next test a missing file among
  // present ones is left out instead.
  EXPECT_EQ(invoke("popover", "reveal_paths", "{paths: [" + js(dl() / "gone.txt") + "]}"),
            (Json{{"err", "those files are no longer on this device"}}));
}

TEST_F(FileProgramTest, RevealAsksTheFileManagerToShowTheFiles) {
  // The import is tried with the same interpreter that runs the mock, as another Python may lack
  // the module.
  if (!wisko_test::missing_tools({"gdbus"}).empty() ||
      run({kPython, "-c", "import dbusmock"}).exit_status != 0) {
    GTEST_SKIP() << "python3-dbusmock or gdbus is missing (scripts/install-deps adds them)";
  }
  const fs::path log = *root_ / "file-manager.log";
  pid_t mock = wisko_test::spawn_child(
      {kPython, "-m", "dbusmock", "-l", log.string(), "org.freedesktop.FileManager1",
       "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"},
      session_env());
  ASSERT_GT(mock, 0);
  const std::vector<std::string> call = {"gdbus",
                                         "call",
                                         "--session",
                                         "--dest",
                                         "org.freedesktop.FileManager1",
                                         "--object-path",
                                         "/org/freedesktop/FileManager1",
                                         "--method"};
  auto add = call;
  // Adds ShowItems to the mock. The signature "ass" is an array of strings, the URIs, followed by
  // one string.
  for (const char* a : {"org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.FileManager1",
                        "ShowItems", "ass", "", ""})
    add.push_back(a);
  // gdbus fails until the mock has claimed its name on the bus, so the call is repeated.
  ASSERT_TRUE(eventually([&] { return run(add).exit_status == 0; }));
  auto before = opened().size();

  EXPECT_EQ(invoke("popover", "reveal_paths",
                   "{paths: [" + js(dl() / "a.txt") + ", " + js(dl() / "gone.txt") + ", " +
                       js(dl() / "b c.txt") + "]}"),
            (Json{{"ok", nullptr}}));
  // The missing file is dropped, the other two keep their order, and the space is encoded.
  const std::string two =
      "ShowItems [\"" + uri("/a.txt") + "\", \"" + uri("/b%20c.txt") + "\"] \"\"";
  EXPECT_TRUE(eventually([&] { return read_file(log).find(two) != std::string::npos; }))
      << read_file(log);
  EXPECT_EQ(invoke("popover", "reveal_path", "{path: " + js(dl() / "b c.txt") + "}"),
            (Json{{"ok", nullptr}}));
  // Cannot match the earlier call's line: there b%20c.txt follows a comma, here it comes right
  // after the bracket.
  const std::string one = "ShowItems [\"" + uri("/b%20c.txt") + "\"] \"\"";
  EXPECT_TRUE(eventually([&] { return read_file(log).find(one) != std::string::npos; }))
      << read_file(log);
  // The file manager took both: no folder was opened instead.
  std::this_thread::sleep_for(300ms);
  // A wrongly opened folder would have added a line by now. As there is no event to wait for, the
  // test allows a fixed time.
  EXPECT_EQ(opened().size(), before);
  wisko_test::stop_child(mock);
}

TEST_F(FileProgramTest, CopiedFilesStayOnTheClipboardAfterTheWindowCloses) {
  if (!wisko_test::missing_tools({"xclip"}).empty()) {
    GTEST_SKIP() << "xclip is missing (scripts/install-deps adds it)";
  }
  // The label the program gives the window opened for contact:clip.
  const std::string label = "drop-contact-clip";
  ASSERT_TRUE(program_->hook("open_drop contact:clip Clip").contains("value"));
  ASSERT_TRUE(wait_page_ready(label));
  EXPECT_EQ(invoke(label, "copy_paths", "{paths: []}"), (Json{{"err", "nothing to copy"}}));
  // "not yet.txt" does not exist; copying takes it all the same, unlike revealing.
  EXPECT_EQ(invoke(label, "copy_paths",
                   "{paths: [" + js(dl() / "a.txt") + ", " + js(dl() / "not yet.txt") + "]}"),
            (Json{{"ok", nullptr}}));
  // The call is not awaited, because the page goes away with its window and could not deliver the
  // answer.
  eval(label, "window.__wiskoNative.invoke('shell:close_window', {}); return true;");
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : program_->hook("windows")) {
      if (w["label"] == label) return false;
    }
    return true;
  })) << "the drop window did not close";

  // The X clipboard is served by its owner on request, so a successful read shows that the data
  // outlived the window. The inner limit of 10 s ends a stuck xclip before the 15 s of run().
  auto read = [&](const char* target) {
    return run({"timeout", "10", "xclip", "-selection", "clipboard", "-o", "-t", target});
  };
  auto uris = read("text/uri-list");
  EXPECT_EQ(uris.exit_status, 0);
  // A URI list ends each line with CR LF, the last one included.
  EXPECT_EQ(uris.output, uri("/a.txt") + "\r\n" + uri("/not%20yet.txt") + "\r\n");
  auto gnome = read("x-special/gnome-copied-files");
  // Here the verb comes first, lines are parted by a plain newline and none follows the last.
  EXPECT_EQ(gnome.output, "copy\n" + uri("/a.txt") + "\n" + uri("/not%20yet.txt"));
  auto text = read("UTF8_STRING");
  EXPECT_EQ(text.output, (dl() / "a.txt").string() + "\n" + (dl() / "not yet.txt").string());
}

}  // namespace

/*
 * Checks the command table, the argument reader and the dispatcher that runs commands for a page.
 * The table tests compare names, arguments and run kinds with a written list and with the page's
 * own bridge script. The DispatchTest fixture then joins a real engine to a fake window host, a
 * manual clock and a temporary folder, and sends calls through the dispatcher as a page would.
 * Tasks and main thread work wait in queues that the test drains itself, so each step happens when
 * the test says so.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fake_window_host.hpp"
#include "process/child_process.hpp"
#include "wisko_desktop/engine/engine.hpp"
#include "wisko_desktop/engine/testing/recording_shell.hpp"
#include "wisko_desktop/platform/clock.hpp"
#include "wisko_desktop/platform/host_facts.hpp"
#include "wisko_desktop/platform/secret_store.hpp"
#include "wisko_desktop/shell/autostart.hpp"
#include "wisko_desktop/shell/commands.hpp"
#include "wisko_desktop/shell/engine_ops.hpp"
#include "wisko_desktop/shell/file_commands.hpp"
#include "wisko_desktop/shell/windows.hpp"

namespace wisko_desktop::shell::commands {
namespace {

namespace fs = std::filesystem;
using windows::kPopover;

// Compares by position, so the order of the table's rows and of each command's arguments is part
// of what is fixed here. A new command needs a row at the same place in the list below and new
// totals.
TEST(CommandTable, EveryCommandWithItsArgumentsAndHowItRuns) {
  using K = ArgKind;
  struct Expected {
    const char* name;
    std::vector<std::pair<const char*, ArgKind>> args;
    Runs runs;
  };
  const Runs S = Runs::Sync, T = Runs::Task, W = Runs::Window;
  const std::vector<Expected> expected = {
      {"get_state", {}, S},
      {"list_transfers", {}, S},
      {"login_start", {}, T},
      {"login_start_app", {}, T},
      {"login_poll", {{"deviceCode", K::Text}}, T},
      {"logout", {}, T},
      {"refresh", {}, T},
      {"unlock_keychain", {}, S},
      {"send_files", {{"paths", K::TextList}, {"deviceId", K::Text}}, T},
      {"share_send", {{"target", K::Text}}, T},
      {"share_discard", {}, S},
      {"cancel_transfer", {{"id", K::Text}}, S},
      {"approve_transfer", {{"id", K::Text}, {"accept", K::Bool}}, S},
      {"clear_finished", {}, S},
      {"contact_request", {{"email", K::Text}, {"note", K::OptionalText}}, T},
      {"contact_action", {{"userId", K::Text}, {"action", K::Text}}, T},
      {"set_auto_accept", {{"userId", K::Text}, {"enabled", K::Bool}}, S},
      {"set_device_name", {{"name", K::Text}}, T},
      {"remove_device", {{"deviceId", K::Text}}, T},
      {"set_download_dir", {{"path", K::OptionalText}}, S},
      {"set_contact_folder", {{"userId", K::Text}, {"path", K::OptionalText}}, S},
      {"set_notifications", {{"enabled", K::Bool}}, S},
      {"notification_setup",
       {{"incoming", K::Bool}, {"results", K::Bool}, {"requests", K::Bool}},
       S},
      {"set_autostart", {{"enabled", K::Bool}}, S},
      {"open_path", {{"path", K::Text}}, S},
      {"open_url", {{"url", K::Text}}, S},
      {"reveal_path", {{"path", K::Text}}, S},
      {"reveal_paths", {{"paths", K::TextList}}, S},
      {"copy_paths", {{"paths", K::TextList}}, S},
      {"thumb_data", {{"path", K::Text}}, S},
      {"open_target", {{"key", K::Text}, {"title", K::Text}}, S},
      {"open_settings_window", {}, S},
      {"hide_popover_window", {}, S},
      {"tray_drag_done", {{"dropped", K::Bool}}, S},
      {"quit_app", {}, S},
      {"take_pending_target", {}, S},
      {"check_for_updates", {}, T},
      {"restart_to_update", {}, S},
      {"app_resumed", {}, T},
      {"app_paused", {}, S},
      {"shell:listen", {{"event", K::Text}}, W},
      {"shell:unlisten", {{"event", K::Text}}, W},
      {"shell:close_window", {}, W},
      {"shell:hide_window", {}, W},
      {"shell:set_window_size", {{"width", K::Number}, {"height", K::Number}}, W},
      {"shell:start_dragging", {}, W},
      {"shell:pick_files",
       {{"multiple", K::Bool},
        {"directory", K::Bool},
        {"title", K::Text},
        {"filters", K::TextList}},
       W},
  };
  auto table = command_table();
  // These stop the test on a mismatch, so the loop below cannot index past the end of the shorter
  // list.
  ASSERT_EQ(table.size(), 47u);
  ASSERT_EQ(expected.size(), 47u);
  int sync = 0, window = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& c = table[i];
    EXPECT_EQ(c.name, expected[i].name);
    EXPECT_EQ(c.runs, expected[i].runs);
    // Must hold before the inner loop, which uses one index for both argument lists.
    ASSERT_EQ(c.args.size(), expected[i].args.size());
    for (std::size_t a = 0; a < c.args.size(); ++a) {
      EXPECT_EQ(c.args[a].key, expected[i].args[a].first);
      EXPECT_EQ(c.args[a].kind, expected[i].args[a].second);
    }
    // Compares addresses: the lookup has to return the very row the table exposes, not an equal
    // copy. It would also fail for the second of two rows with the same name.
    EXPECT_EQ(find_command(expected[i].name), &c);
    sync += c.runs == Runs::Sync;
    window += c.runs == Runs::Window;
  }
  // With 47 rows, 27 synchronous and 7 window calls leave 13 that run as tasks.
  EXPECT_EQ(sync, 27);
  EXPECT_EQ(window, 7);
}

// Near misses of real names: other case, spaces around, a dash for the underscore, a cut end, and
// a shell call without its prefix. None may be accepted as close enough.
TEST(CommandTable, NamesMatchWholeAndByteForByte) {
  for (const char* name : {"Get_state", "get_state ", " get_state", "GET_STATE", "get-state", "",
                           "get_stat", "shell:Listen", "listen"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_command(name), nullptr);
  }
}

// The page's bridge calls each command by its name in the table with the table's argument names,
// and makes the table's page calls with theirs; the table holds nothing the bridge lacks.
TEST(CommandTable, ThePagesBridgeCallsWhatTheTableHolds) {
  // Without node the test is skipped instead of failing, so a machine that lacks it does not check
  // the bridge.
  if (auto missing = wisko_test::missing_tools({"node"}); !missing.empty()) GTEST_SKIP() << missing;
  // The bridge's `COMMANDS` rows ([method, command, argument names or AS_GIVEN]), and each call
  // it makes of a shell call with the keys of the object it sends.
  const std::string script = R"js(
    const src = require('fs').readFileSync(process.argv[1], 'utf8');
    const list = src.slice(src.indexOf('const COMMANDS = ['), src.indexOf('];', src.indexOf('const COMMANDS = [')));
    const commands = [...list.matchAll(/\['(\w+)', '(\w+)', (\[[^\]]*\]|AS_GIVEN)\]/g)].map(
      (m) => [m[2], m[3] === 'AS_GIVEN' ? null : JSON.parse(m[3].replace(/'/g, '"'))]);
    const shell = [...src.matchAll(/call\('(shell:\w+)', \{([^}]*)\}/g)].map((m) => [m[1],
      m[2].split(',').map((p) => p.split(':')[0].trim()).filter((k) => k !== '')]);
    console.log(JSON.stringify({ commands, shell }));
  )js";
  // With `node -e` the first extra argument arrives as process.argv[1], which is where the script
  // looks for the bridge file.
  auto ran = wisko_test::run_child({"node", "-e", script, WISKO_BRIDGE_JS}, std::nullopt,
                                   std::chrono::seconds(30));
  // Shows the script's output when it ran and exited with an error, and the launch error when it
  // did not run.
  ASSERT_TRUE(ran && ran->exit_status == 0) << (ran ? ran->output : ran.error().message());
  auto page = wisko_base::json::parse(ran->output);
  ASSERT_TRUE(page) << ran->output;
  // Lists the keys in table order. JSON arrays compare element by element, so the bridge must name
  // its arguments in that order too.
  auto keys = [](const CommandSpec& c) {
    Json out = Json::array();
    for (const auto& a : c.args) out.push_back(std::string(a.key));
    return out;
  };
  std::vector<const CommandSpec*> commands, calls;
  // Splits the rows and keeps their order. The ordinary commands are compared with the bridge by
  // position below, the page calls by name.
  for (const auto& c : command_table()) (c.runs == Runs::Window ? calls : commands).push_back(&c);
  const Json& listed = (*page)["commands"];
  ASSERT_EQ(listed.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]->name);
    EXPECT_EQ(listed[i][0], std::string(commands[i]->name));
    // A method that sends its caller's object as it is names no keys.
    if (!listed[i][1].is_null()) {
      EXPECT_EQ(listed[i][1], keys(*commands[i]));
    }
  }
  // A set, because the bridge may make the same call in several places.
  std::set<std::string> made;
  for (const auto& call : (*page)["shell"]) {
    const std::string name = call.at(0);
    SCOPED_TRACE(name);
    made.insert(name);
    const CommandSpec* spec = find_command(name);
    ASSERT_TRUE(spec && spec->runs == Runs::Window);
    EXPECT_EQ(call[1], keys(*spec));
  }
  // Each name in the set was found in the table as a window call, so equal counts mean that the
  // bridge makes every one of them.
  EXPECT_EQ(made.size(), calls.size());
}

// A key that is missing and a key that is null give different errors for a required text, while an
// optional text takes both. Commands without arguments accept any body, even one that is not an
// object.
TEST(ArgumentReader, KindsMissingKeysAndNulls) {
  struct Case {
    const char* name;
    const char* command;
    Json body;
    std::optional<std::string> error;  // nothing: read fine
  };
  const std::string sf = "invalid arguments for command send_files: ";
  const std::string cr = "invalid arguments for command contact_request: ";
  const Case cases[] = {
      {"all there", "send_files", {{"paths", {"/a", "/b"}}, {"deviceId", "d1"}}, std::nullopt},
      {"empty list", "send_files", {{"paths", Json::array()}, {"deviceId", "d1"}}, std::nullopt},
      {"missing deviceId", "send_files", {{"paths", {"/a"}}}, sf + "deviceId is missing"},
      {"null deviceId",
       "send_files",
       {{"paths", {"/a"}}, {"deviceId", nullptr}},
       sf + "deviceId must be a text"},
      {"number deviceId",
       "send_files",
       {{"paths", {"/a"}}, {"deviceId", 7}},
       sf + "deviceId must be a text"},
      {"paths not a list",
       "send_files",
       {{"paths", "/a"}, {"deviceId", "d"}},
       sf + "paths must be a list of texts"},
      {"a path not a text",
       "send_files",
       {{"paths", {"/a", 1}}, {"deviceId", "d"}},
       sf + "paths must be a list of texts"},
      {"body a list", "send_files", Json::array(), sf + "the arguments must be an object"},
      {"body null", "send_files", nullptr, sf + "the arguments must be an object"},
      {"note missing", "contact_request", {{"email", "a@b.c"}}, std::nullopt},
      {"note null", "contact_request", {{"email", "a@b.c"}, {"note", nullptr}}, std::nullopt},
      {"note a number",
       "contact_request",
       {{"email", "a@b.c"}, {"note", 3}},
       cr + "note must be a text or null"},
      {"flag as text",
       "tray_drag_done",
       {{"dropped", "true"}},
       "invalid arguments for command tray_drag_done: dropped must be true or false"},
      {"flag as number",
       "approve_transfer",
       {{"id", "x"}, {"accept", 1}},
       "invalid arguments for command approve_transfer: accept must be true or false"},
      {"no arguments, anything given", "take_pending_target", {{"x", 1}}, std::nullopt},
      {"no arguments, not an object", "take_pending_target", "text", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup is dereferenced unchecked, so each case must name a command that is in the table.
    auto r = read_args(*find_command(c.command), c.body);
    if (c.error) {
      // Stops here if reading succeeded, as there would be no error to look at in the next line.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  // The cases above look only at success or failure; from here on the values are read back. A null
  // note reads as no value, the same as one left out.
  auto a = read_args(*find_command("contact_request"), {{"email", "a@b.c"}, {"note", nullptr}});
  EXPECT_EQ(a->text("email"), "a@b.c");
  EXPECT_FALSE(a->optional_text("note").has_value());
  auto b = read_args(*find_command("contact_request"), {{"email", "a@b.c"}, {"note", "hi"}});
  EXPECT_EQ(b->optional_text("note"), "hi");
  auto s = read_args(*find_command("send_files"), {{"paths", {"/a", "/b"}}, {"deviceId", "d"}});
  EXPECT_EQ(s->texts("paths"), (std::vector<std::string>{"/a", "/b"}));
}

// Each context wraps the one before, and the page gets only the last one added: "inner cause" and
// "middle" do not appear in the text.
TEST(ErrorText, TheOutermostTextAlone) {
  wisko_base::Error e("inner cause");
  e.context("middle").context("409 /api/contacts/request: already invited");
  EXPECT_EQ(err(e), "409 /api/contacts/request: already invited");
  EXPECT_EQ(not_available("get_state").message(), "get_state is not available in this build");
  EXPECT_EQ(unknown_command_text("Get_state"), "command Get_state not found");
}

// RecordingReply fills exactly one of the two: `value` for a resolved call, `error` for a rejected
// one. A command that answers null still has a value, one that holds JSON null.
struct Answer {
  std::optional<Json> value;
  std::optional<std::string> error;
};

// Keeps every answer instead of the latest, so a command that answers twice is noticed.
class RecordingReply : public Reply {
 public:
  void resolve(Json value) override { answers.push_back({std::move(value), std::nullopt}); }
  void reject(std::string text) override { answers.push_back({std::nullopt, std::move(text)}); }
  std::vector<Answer> answers;
};

// Notes each request before it decides whether to fail, so `calls` holds the failed ones as well.
// is_enabled answers false whatever was set.
class FailingAutostart : public shell::Autostart {
 public:
  wisko_base::Status set_enabled(bool enabled) override {
    calls.push_back(enabled);
    if (fail) return wisko_base::fail(*fail);
    return {};
  }
  wisko_base::Result<bool> is_enabled() override { return false; }
  std::optional<std::string> fail;
  std::vector<bool> calls;
};

// Builds everything a dispatcher needs around a fresh temporary folder for each test. The engine's
// node is not started, so commands that need it answer as they do before a start.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : windows_(host_, *clock_) {
    // mkdtemp writes the unique name over the X characters, so it needs a buffer that can be
    // changed, which a string literal is not.
    std::string tmpl = (fs::temp_directory_path() / "wisko-shell-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    data_dir_ = root_ / "data";
    // The popover must be there before any toggle, because the window rules return early when it
    // does not exist.
    host_.add_popover();
    engine::EngineParts p;
    p.shell = shell_ = std::make_shared<engine::testing::RecordingShell>(data_dir_);
    p.secrets = std::make_shared<platform::FakeSecretStore>();
    auto facts = std::make_shared<platform::FakeHostFacts>();
    facts->downloads = root_ / "Downloads";
    p.host = facts;
    p.clock = clock_;
    // An empty function, so that creating an engine installs nothing in the test process.
    p.install_crash_recorder = [](const fs::path&) {};
    // The engine's asynchronous work shares io_ with the command tasks, so what is posted there
    // moves only while a test polls it.
    p.executor = io_.get_executor();
    p.env_api_base = "https://dir.test";
    auto made = engine::Engine::create(std::move(p));
    EXPECT_TRUE(made) << (made ? "" : made.error().chain());
    engine_ = made->engine;
    if (engine_) engine_->wait_for_saves();  // the start's keychain read, and the state it sent
    // Forgets what the start emitted, so published() counts from zero in each test.
    shell_->clear();

    // The context points at the fixture's own members and does not own them. File operations are
    // left out on purpose, which CommandsWithoutTheirOperationSaySo relies on.
    Context ctx;
    ctx.engine = engine_;
    ctx.windows = &windows_;
    ctx.autostart = &autostart_;
    ctx.gate = &gate_;
    ctx.quit = [this] { ++quits_; };
    // Only queues the task: nothing of it runs before io_ is polled.
    ctx.spawn = [this](wisko_base::Task<void> t) {
      boost::asio::co_spawn(io_, std::move(t), boost::asio::detached);
    };
    // Stores the work instead of running it, so a test can look at the state before and after the
    // main thread's part.
    ctx.to_main = [this](std::function<void()> fn) { main_queue_.push_back(std::move(fn)); };
    dispatcher_ = std::make_unique<Dispatcher>(std::move(ctx));
  }
  ~DispatchTest() override {
    std::error_code ec;
    // The form with an error code does not throw, which matters in a destructor.
    fs::remove_all(root_, ec);
  }

  // Dispatches one call; runs tasks and the main thread's queue until the call is answered.
  Answer call(const std::string& name, Json args = Json::object()) {
    auto reply = std::make_shared<RecordingReply>();
    bool handled = dispatcher_->dispatch({name, std::move(args), "popover", reply});
    EXPECT_TRUE(handled) << name;
    // The limit turns a command that does not answer into a failed check below instead of an
    // endless loop. poll() does not wait, so the rounds are not a measure of time.
    for (int i = 0; i < 100 && reply->answers.empty(); ++i) {
      // A context that has run out of work stays stopped, and poll() would then do nothing.
      // restart() makes it usable for the next round.
      io_.restart();
      io_.poll();
      while (!main_queue_.empty()) {
        // Taken out of the queue before it runs, since the function may queue more work.
        auto fn = std::move(main_queue_.front());
        main_queue_.pop_front();
        fn();
      }
    }
    EXPECT_EQ(reply->answers.size(), 1u) << name;
    return reply->answers.empty() ? Answer{} : reply->answers.front();
  }
  // How often the engine emitted its state to the windows.
  int published() const { return static_cast<int>(shell_->emitted("wisko://state").size()); }
  // Reads the file from disk rather than asking the engine, so a test sees what was really saved.
  std::string settings_file() {
    std::ifstream in(engine_->settings_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The order of these members matters: windows_ is constructed from host_ and clock_, so both
  // must come before it.
  boost::asio::io_context io_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  windows::testing::FakeWindowHost host_;
  windows::Windows windows_;
  FailingAutostart autostart_;
  fs::path root_, data_dir_;
  std::shared_ptr<engine::testing::RecordingShell> shell_;
  std::shared_ptr<engine::Engine> engine_;
  // The roots are looked up when the gate asks for them, not when it is built; at construction
  // engine_ is still empty.
  shell::PathGate gate_{[this] { return shell::received_roots(*engine_); }};
  std::unique_ptr<Dispatcher> dispatcher_;
  std::deque<std::function<void()>> main_queue_;
  int quits_ = 0;
};

TEST_F(DispatchTest, AnUnknownNameIsNotHandledAndNothingRuns) {
  auto reply = std::make_shared<RecordingReply>();
  // The name differs from a real command by one capital, and the next by a trailing space. The
  // dispatcher returns false and leaves the reply untouched, so the caller still has to answer it.
  EXPECT_FALSE(dispatcher_->dispatch({"Quit_app", Json::object(), "popover", reply}));
  EXPECT_FALSE(dispatcher_->dispatch({"quit_app ", Json::object(), "popover", reply}));
  EXPECT_TRUE(reply->answers.empty());
  EXPECT_EQ(quits_, 0);
}

// Arguments are checked before the command starts. That no state was published shows that nothing
// was changed on the way to the error.
TEST_F(DispatchTest, AMissingArgumentRejectsAndTheCommandDoesNotRun) {
  auto a = call("set_notifications", Json::object());
  EXPECT_EQ(a.error, "invalid arguments for command set_notifications: enabled is missing");
  auto b = call("send_files", {{"paths", {"/tmp/x"}}});
  EXPECT_EQ(b.error, "invalid arguments for command send_files: deviceId is missing");
  EXPECT_EQ(published(), 0);
}

TEST_F(DispatchTest, CancelTransferReadsItsIdStrictly) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string id;
    bool bad;
  };
  // "g" plus 31 digits has the right length, so that case fails on the character alone. Both
  // letter cases are accepted as hexadecimal.
  const Case cases[] = {
      {"31 digits", hex32.substr(1), true},
      {"33 digits", hex32 + "0", true},
      {"not hexadecimal", "g" + hex32.substr(1), true},
      {"empty", "", true},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF", false},
      {"lower case", hex32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("cancel_transfer", {{"id", c.id}});
    if (c.bad) {
      EXPECT_EQ(a.error, "bad id");
    } else {
      // Before the node has started no transfer is known.
      EXPECT_EQ(a.value, Json(false));
    }
  }
}

TEST_F(DispatchTest, SetDownloadDirStoresAChosenFolderAndResetsOnEmptyOrNull) {
  struct Case {
    const char* name;
    Json path;
    std::optional<std::string> stored;
  };
  // Both folders must be chosen first, as the command refuses a folder the gate does not know.
  gate_.choose_folder("/home/u/In");
  gate_.choose_folder("/home/u/Other");
  // Each reset follows a case that stored a folder, so it has something to clear; a reset that did
  // nothing would leave the old path behind.
  const Case cases[] = {
      {"a folder", "/home/u/In", "/home/u/In"},
      {"empty text", "", std::nullopt},
      {"another folder", "/home/u/Other", "/home/u/Other"},
      {"null", nullptr, std::nullopt},
  };
  int publishes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("set_download_dir", {{"path", c.path}});
    ASSERT_TRUE(a.value);
    EXPECT_TRUE(a.value->is_null());
    EXPECT_EQ(engine_->settings().download_dir, c.stored);
    EXPECT_EQ(published(), ++publishes);
    auto file = settings_file();
    // Checks both directions: the path is in the file while it is set and gone from it after the
    // reset.
    EXPECT_EQ(file.find("/home/u/In") != std::string::npos, c.stored == "/home/u/In");
  }
  // A missing key is none as well.
  gate_.choose_folder("/x");
  call("set_download_dir", {{"path", "/x"}});
  call("set_download_dir", Json::object());
  EXPECT_FALSE(engine_->settings().download_dir.has_value());
}

TEST_F(DispatchTest, SetContactFolderSetsReplacesAndRemoves) {
  gate_.choose_folder("/a");
  gate_.choose_folder("/b");
  call("set_contact_folder", {{"userId", "u1"}, {"path", "/a"}});
  call("set_contact_folder", {{"userId", "u1"}, {"path", "/b"}});
  EXPECT_EQ(engine_->settings().contact_folders.at("u1"), "/b");
  EXPECT_NE(settings_file().find("/b"), std::string::npos);
  call("set_contact_folder", {{"userId", "u1"}, {"path", ""}});
  EXPECT_EQ(engine_->settings().contact_folders.count("u1"), 0u);
  // Removing what is not there still saves and publishes.
  auto a = call("set_contact_folder", {{"userId", "nobody"}, {"path", nullptr}});
  EXPECT_TRUE(a.value && a.value->is_null());
  // Four calls, four publishes: set, replace, remove by an empty text, and the removal of an
  // unknown user.
  EXPECT_EQ(published(), 4);
}

TEST_F(DispatchTest, SetNotificationsChangesOnlyTheMasterSwitch) {
  // Turned off beforehand, so a command that switched all the notification settings together would
  // show in the checks below. Writing the settings directly does not publish, which leaves one
  // publish for the command itself.
  engine_->write_settings([](engine::Settings& s) { s.notif_results = false; });
  call("set_notifications", {{"enabled", false}});
  auto s = engine_->settings();
  EXPECT_FALSE(s.notifications);
  EXPECT_TRUE(s.notif_incoming);
  EXPECT_FALSE(s.notif_results);
  EXPECT_EQ(published(), 1);
}

// The autostart facility is asked first, and settings follow only if it succeeds. Otherwise the
// settings could claim an autostart the system does not have.
TEST_F(DispatchTest, SetAutostartChangesNothingWhenTheFacilityFails) {
  autostart_.fail = "creating /ro/autostart: Permission denied";
  auto before = settings_file();
  auto a = call("set_autostart", {{"enabled", true}});
  EXPECT_EQ(a.error, "creating /ro/autostart: Permission denied");
  EXPECT_FALSE(engine_->settings().autostart);
  EXPECT_EQ(published(), 0);
  // Comparing the whole file also catches a save that changed some other setting.
  EXPECT_EQ(settings_file(), before);

  autostart_.fail.reset();
  auto b = call("set_autostart", {{"enabled", true}});
  EXPECT_TRUE(b.value && b.value->is_null());
  EXPECT_TRUE(engine_->settings().autostart);
  EXPECT_EQ(published(), 1);
  // Two entries, because the failed attempt is recorded as well as the one that worked.
  EXPECT_EQ(autostart_.calls, (std::vector<bool>{true, true}));
  call("set_autostart", {{"enabled", false}});
  EXPECT_FALSE(engine_->settings().autostart);
}

TEST_F(DispatchTest, OpenTargetHidesThePopoverAndOpensTheDropWindowFocused) {
  windows_.toggle_popover();
  auto a = call("open_target", {{"key", "device:ab12"}, {"title", "Phone"}});
  EXPECT_TRUE(a.value && a.value->is_null());
  EXPECT_FALSE(host_.w(kPopover).visible);
  // The key "device:ab12" turns into this label, with the colon replaced by a dash.
  auto& d = host_.w("drop-device-ab12");
  EXPECT_TRUE(d.visible && d.focused);
  EXPECT_EQ(d.spec.title, "Phone");

  // From here on the host refuses new windows. The host's own text must reach the page unchanged.
  host_.create_fails = "cannot open display";
  windows_.toggle_popover();
  clock_->advance(std::chrono::seconds(1));
  auto b = call("open_target", {{"key", "contact:u1"}, {"title", "Ada"}});
  EXPECT_EQ(b.error, "cannot open display");
  EXPECT_FALSE(host_.w(kPopover).visible);
}

TEST_F(DispatchTest, OpenSettingsWindowAndHidePopover) {
  windows_.toggle_popover();
  EXPECT_TRUE(call("open_settings_window").value);
  EXPECT_FALSE(host_.w(kPopover).visible);
  EXPECT_TRUE(host_.w("settings").visible);
  // Moves past the time in which a hide counts as recent; without this step the toggle would take
  // itself for the same click and leave the popover hidden.
  clock_->advance(std::chrono::seconds(1));
  windows_.toggle_popover();
  EXPECT_TRUE(call("hide_popover_window").value);
  EXPECT_FALSE(host_.w(kPopover).visible);
  // The command records the hide time, so it went through hide_popover and a tray click right
  // after it is recognised.
  EXPECT_TRUE(windows_.state().last_hide().has_value());
}

TEST_F(DispatchTest, TrayDragDoneClearsTheDragAndHidesOnlyWithoutADrop) {
  windows_.show_popover_for_drag();
  call("tray_drag_done", {{"dropped", true}});
  EXPECT_TRUE(host_.w(kPopover).visible);
  EXPECT_FALSE(windows_.tray_dragging());
  // While the drag was held a loss of focus would have been ignored. That it hides the popover now
  // shows the hold was really cleared after the drop.
  windows_.handle_window_event(kPopover, windows::WindowEvent::FocusLost);
  EXPECT_FALSE(host_.w(kPopover).visible);

  clock_->advance(std::chrono::seconds(1));
  windows_.show_popover_for_drag();
  call("tray_drag_done", {{"dropped", false}});
  EXPECT_FALSE(host_.w(kPopover).visible);
  EXPECT_FALSE(windows_.tray_dragging());
}

// Where no tray shows the icon the popover is the application's window: what the person does in
// it (opening a drop window or the settings, Escape, a drag that ended) leaves it on screen, and
// so does closing what it opened.
TEST_F(DispatchTest, WithoutATrayTheWindowStaysWhateverItOpens) {
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"open_target", {{"key", "device:ab12"}, {"title", "Phone"}}},
      {"open_settings_window", Json::object()},
      {"hide_popover_window", Json::object()},
      {"tray_drag_done", {{"dropped", false}}},
  };
  windows_.set_tray_shown(false);
  // set_tray_shown alone leaves the window's form as it was; showing it applies the ordinary form,
  // which the cases depend on.
  windows_.show_main();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto a = call(c.command, c.args);
    EXPECT_TRUE(a.value && a.value->is_null()) << a.error.value_or("");
    EXPECT_TRUE(host_.w(kPopover).visible);
  }
  EXPECT_TRUE(host_.w("settings").visible);
  EXPECT_TRUE(host_.w("drop-device-ab12").visible);
  // Nothing was recorded, so none of the commands hid the popover, not even for a moment before
  // showing it again.
  EXPECT_FALSE(windows_.state().last_hide().has_value());
  // Closing another window is not handled here and must not touch the popover.
  EXPECT_FALSE(windows_.handle_window_event("settings", windows::WindowEvent::CloseRequested));
  EXPECT_TRUE(host_.w(kPopover).visible);
}

TEST_F(DispatchTest, StateAndTransfersBeforeTheNodeStarts) {
  auto state = call("get_state");
  ASSERT_TRUE(state.value) << state.error.value_or("");
  EXPECT_EQ((*state.value)["logged_in"], false);
  EXPECT_EQ((*state.value)["node_ready"], false);
  auto transfers = call("list_transfers");
  // An empty list, not null, so the page can go through it before the node runs.
  EXPECT_EQ(transfers.value, Json::array());
  // Clearing finished transfers before the node runs still publishes the state.
  auto cleared = call("clear_finished");
  EXPECT_TRUE(cleared.value && cleared.value->is_null());
  EXPECT_EQ(published(), 1);
}

TEST_F(DispatchTest, ApprovalsAndSendingBeforeTheNodeStarts) {
  // No offer waits: answering one gives false, whichever the verdict.
  EXPECT_EQ(call("approve_transfer", {{"id", "nothing"}, {"accept", true}}).value, Json(false));
  EXPECT_EQ(call("approve_transfer", {{"id", "nothing"}, {"accept", false}}).value, Json(false));
  // Without this the call would be refused for its path and would not get as far as the engine.
  gate_.admit({"/tmp/x"});
  auto sent = call("send_files", {{"paths", {"/tmp/x"}}, {"deviceId", "d"}});
  EXPECT_EQ(sent.error, "engine not ready");
}

// A page may widen the file gate only with a folder the user chose in the shell's own dialog;
// the default and the folders the settings hold may be named again.
TEST_F(DispatchTest, FolderSettingsTakeOnlyFoldersChosenInTheDialog) {
  const fs::path chosen = root_ / "chosen";
  fs::create_directories(chosen);
  // The link leads to the chosen folder, so naming it reaches the same place by another path.
  fs::create_symlink(chosen, root_ / "link-to-chosen");
  gate_.choose_folder(chosen.string());
  engine_->write_settings(
      [&](engine::Settings& s) { s.contact_folders["old"] = (root_ / "old").string(); });
  const std::string refused(shell::kFolderNotChosenText);
  struct Case {
    const char* name;
    const char* command;
    std::string path;
    bool taken;
  };
  // The refused cases include the parent of the chosen folder and a folder inside it: choosing one
  // folder permits that folder, not its neighbours on the way up or down. The default folder
  // follows from the Downloads folder given to the fake host facts.
  const Case cases[] = {
      {"the whole disk as a contact folder", "set_contact_folder", "/", false},
      {"the whole disk as the download folder", "set_download_dir", "/", false},
      {"a home folder", "set_contact_folder", root_.string(), false},
      {"inside the chosen folder", "set_download_dir", (chosen / "sub").string(), false},
      {"relative", "set_download_dir", "chosen", false},
      {"the chosen folder", "set_contact_folder", chosen.string(), true},
      {"the chosen folder by a link", "set_download_dir", (root_ / "link-to-chosen").string(),
       true},
      {"the chosen folder with a trailing slash", "set_download_dir", chosen.string() + "/", true},
      {"a folder the settings hold", "set_contact_folder", (root_ / "old").string(), true},
      {"the default folder", "set_contact_folder", (root_ / "Downloads" / "Wisko").string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case stored, so a value found afterwards comes from this one. The entry
    // "old" stays, as one case depends on it.
    engine_->write_settings([](engine::Settings& s) {
      s.download_dir.reset();
      s.contact_folders.erase("u1");
    });
    // Read after the reset above, so that only the command's own publish is counted.
    int before = published();
    Json args = {{"path", c.path}};
    if (std::string(c.command) == "set_contact_folder") args["userId"] = "u1";
    auto a = call(c.command, args);
    auto s = engine_->settings();
    // Reads back the setting that this command writes, with no value when the user has no folder
    // of their own.
    auto stored = std::string(c.command) == "set_contact_folder"
                      ? (s.contact_folders.count("u1") ? std::optional(s.contact_folders.at("u1"))
                                                       : std::nullopt)
                      : s.download_dir;
    if (c.taken) {
      EXPECT_TRUE(a.value && a.value->is_null()) << a.error.value_or("");
      // The path is stored as it was sent: the link is not replaced by its target and the trailing
      // slash stays.
      EXPECT_EQ(stored, c.path);
      EXPECT_EQ(published(), before + 1);
    } else {
      EXPECT_EQ(a.error, refused);
      EXPECT_EQ(stored, std::nullopt);
      EXPECT_EQ(published(), before);
    }
  }
  // So a refused root opens nothing below it.
  EXPECT_FALSE(gate_.check({"/etc/passwd"}));
}

// The paths a page sends pass the same gate as the file commands: picked, dropped or received.
TEST_F(DispatchTest, SendFilesTakesOnlyPathsTheUserGaveOrThatWereReceived) {
  const fs::path received = root_ / "Downloads" / "Wisko" / "photo.jpg";
  // None of these paths exist on disk; the gate decides by where a path lies.
  gate_.admit({(root_ / "picked.txt").string(), (root_ / "dropped").string()});
  const std::string refused(shell::kNotAllowedText);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool passes;
  };
  // One path outside is enough to refuse the whole list. "dropped/../secret" begins with an
  // allowed folder but leads out of it, so comparing the beginning of the text would not do.
  const Case cases[] = {
      {"a system file", {"/etc/passwd"}, false},
      {"a picked file", {(root_ / "picked.txt").string()}, true},
      {"inside a dropped folder", {(root_ / "dropped" / "a" / "b.txt").string()}, true},
      {"a received file", {received.string()}, true},
      {"one outside among allowed", {(root_ / "picked.txt").string(), "/etc/shadow"}, false},
      {"a way out by ..", {(root_ / "dropped" / ".." / "secret").string()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("send_files", {{"paths", c.paths}, {"deviceId", "d"}});
    // Past the gate, the engine answers: its node has not started here.
    EXPECT_EQ(a.error, c.passes ? "engine not ready" : refused);
  }
}

// The offer's notification says "tap to accept": a click brings up where the offer waits.
TEST_F(DispatchTest, AClickOnAnOfferNotificationOpensTheSendersDropWindow) {
  const std::string ann(64, 'a'), mine(64, 'b');
  // The two entries differ in the first flag, false for Ann and true for one's own laptop. It
  // decides between a window for the contact, titled with the person's name, and one for the
  // device, titled with the device's name.
  engine_->write_cache([&](engine::Cache& c) {
    c.peers[ann] = engine::PeerEntry{"u1", "Ann", "Ann's phone", false, true};
    c.peers[mine] = engine::PeerEntry{"me", "Me", "Work laptop", true, true};
  });
  auto click = [](const std::string& device) {
    return Json{{"wisko", {{"from_device", device}, {"kind", "approval"}, {"transfer_id", "01"}}}};
  };
  struct Case {
    const char* name;
    Json data;
    std::string window, title;  // empty: the popover shows
  };
  // The last three cases give no usable sender, each in another way, and all fall back to the
  // popover.
  const Case cases[] = {
      {"a contact's device", click(ann), "drop-contact-u1", "Ann"},
      {"one's own device", click(mine), "drop-device-" + mine, "Work laptop"},
      {"a device no longer known", click(std::string(64, 'c')), "", ""},
      {"no sender", Json{{"wisko", Json::object()}}, "", ""},
      {"not an offer's data", Json("wisko.incoming"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every window is put out of sight by hand, so one seen afterwards was shown by this click.
    for (auto& [label, w] : host_.windows) w.visible = w.focused = false;
    // A hide in the case before must no longer count as recent, or the popover would stay hidden
    // when it is the one to show.
    clock_->advance(std::chrono::seconds(1));
    shell::open_for_click(*engine_, windows_, c.data);
    const std::string shown = c.window.empty() ? std::string(kPopover) : c.window;
    // Checked before w() is used, because w() would add the missing window.
    ASSERT_TRUE(host_.exists(shown));
    EXPECT_TRUE(host_.w(shown).visible && host_.w(shown).focused);
    if (!c.window.empty()) {
      EXPECT_EQ(host_.w(shown).spec.title, c.title);
      EXPECT_FALSE(host_.w(kPopover).visible);
    }
  }
}

// A reply holds web view objects that only the main thread may release.
TEST_F(DispatchTest, TheLastReferenceToATaskCommandsReplyGoesOnTheMainThread) {
  // Notes the thread on which the last reference goes away, since that is where the destructor
  // runs.
  struct ThreadReply : RecordingReply {
    ~ThreadReply() override { *released_on = std::this_thread::get_id(); }
    std::thread::id* released_on = nullptr;
  };
  std::thread::id released_on;
  boost::asio::io_context runtime;
  // Without work of its own run() would return at once, before the task is posted to it.
  auto guard = boost::asio::make_work_guard(runtime);
  std::thread runner([&] { runtime.run(); });

  // The main thread's queue, with the wait of a shell that posts and waits for the answer.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool ran = false;
  // Starts from the fixture's context and replaces only the two ways of running work, so here the
  // task has a thread of its own.
  Context ctx = dispatcher_->context();
  ctx.spawn = [&](wisko_base::Task<void> t) {
    boost::asio::co_spawn(runtime, std::move(t), boost::asio::detached);
  };
  ctx.to_main = [&](std::function<void()> fn) {
    std::unique_lock lock(m);
    queue.push_back(std::move(fn));
    cv.notify_all();
    // Holds the task's thread until the test has run and destroyed the queued function. A
    // reference the task kept for itself would then be released on that thread, and the last check
    // would fail.
    cv.wait(lock, [&] { return ran; });
  };
  Dispatcher dispatcher(ctx);
  {
    // The test's own reference ends with this block, so it cannot be the one that keeps the reply
    // alive.
    auto reply = std::make_shared<ThreadReply>();
    reply->released_on = &released_on;
    ASSERT_TRUE(dispatcher.dispatch({"check_for_updates", Json::object(), "popover", reply}));
  }
  std::function<void()> fn;
  {
    std::unique_lock lock(m);
    // Waits with a limit, so a task that does not post its answer fails the test instead of
    // hanging it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !queue.empty(); }));
    fn = std::move(queue.front());
    queue.pop_front();
  }
  fn();
  // Destroys the function, and the reply it holds, on this thread while the task is still waiting.
  fn = nullptr;
  {
    std::lock_guard lock(m);
    // Set under the lock, so the waiting thread cannot miss it between testing the condition and
    // going to sleep.
    ran = true;
  }
  cv.notify_all();
  // Lets run() return once the task has finished. After the join nothing else writes released_on,
  // so it can be read without a lock.
  guard.reset();
  runner.join();
  EXPECT_EQ(released_on, std::this_thread::get_id());
}

TEST_F(DispatchTest, TakePendingTargetAndQuit) {
  // The argument is not one the command knows, and it is ignored. With no target waiting the
  // answer is null.
  auto a = call("take_pending_target", {{"anything", 1}});
  EXPECT_TRUE(a.value && a.value->is_null());
  EXPECT_EQ(quits_, 0);
  auto q = call("quit_app");
  EXPECT_TRUE(q.value && q.value->is_null());
  EXPECT_EQ(quits_, 1);
}

// The file commands answer by name that they are not available while the shell has given them
// no file facility.
TEST_F(DispatchTest, CommandsWithoutTheirOperationSaySo) {
  const std::set<std::string> lacking = {"open_path",    "open_url",   "reveal_path",
                                         "reveal_paths", "copy_paths", "thumb_data"};
  for (const auto& c : command_table()) {
    std::string name(c.name);
    if (!lacking.count(name)) continue;
    SCOPED_TRACE(name);
    // Fills in a valid value for each argument by its kind. Otherwise the argument check would
    // answer first, and the missing operation would not be reached.
    Json args = Json::object();
    for (const auto& a : c.args) {
      switch (a.kind) {
        case ArgKind::Text:
          args[std::string(a.key)] = "x";
          break;
        case ArgKind::Bool:
          args[std::string(a.key)] = true;
          break;
        case ArgKind::TextList:
          args[std::string(a.key)] = Json::array({"/x"});
          break;
        case ArgKind::OptionalText:
          args[std::string(a.key)] = nullptr;
          break;
        case ArgKind::Number:
          args[std::string(a.key)] = 1;
          break;
      }
    }
    auto answer = call(name, args);
    EXPECT_EQ(answer.error, name + " is not available in this build");
  }
}

// Goes through the two stages by hand: polling finishes the task but leaves the reply empty, and
// only the function in the main thread's queue answers.
TEST_F(DispatchTest, TaskCommandsAnswerOnTheMainThreadQueue) {
  auto reply = std::make_shared<RecordingReply>();
  ASSERT_TRUE(dispatcher_->dispatch({"check_for_updates", Json::object(), "popover", reply}));
  EXPECT_TRUE(reply->answers.empty());
  io_.restart();
  io_.poll();
  EXPECT_TRUE(reply->answers.empty());
  // Must hold before front() is used, which is undefined on an empty queue.
  ASSERT_EQ(main_queue_.size(), 1u);
  main_queue_.front()();
  EXPECT_EQ(reply->answers.size(), 1u);
}

}  // namespace
}  // namespace wisko_desktop::shell::commands

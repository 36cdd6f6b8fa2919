// The shell's smaller parts: launch at login, event routing with the kept fatal text, the
// embedded assets and the background loops.
#include <gtest/gtest.h>
#include <sodium.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wisko_base/log.hpp"
#include "wisko_desktop/platform/clock.hpp"
#include "wisko_desktop/platform/environment.hpp"
#include "wisko_desktop/shell/app_config.hpp"
#include "wisko_desktop/shell/assets.hpp"
#include "wisko_desktop/shell/autostart.hpp"
#include "wisko_desktop/shell/background.hpp"
#include "wisko_desktop/shell/event_router.hpp"

namespace wisko_desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the shell's parts without a window or a running program. The autostart tests work on real
// files in a temporary home that is removed when its guard leaves scope, with the environment
// passed in as fixed values. The router, asset and label tests call plain functions and objects.
// The loop tests spawn coroutines on an io_context that the fixture polls by hand, and time passes
// when a test advances the manual clock, so hours are covered without waiting.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer of its own.
    std::string tmpl = (fs::temp_directory_path() / "wisko-shell-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are restored first, since a directory without them could not be emptied. Both
    // steps take an error code, so the destructor does not throw.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Autostart, WritesAnEntryThatStartsHiddenAndRemovesIt) {
  TempDir home;
  auto env = platform::fixed_environment(
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home.path() / "cfg").string()}});
  // The space in the path shows that the Exec line puts the program in quotes and leaves --hidden
  // outside them.
  XdgAutostart autostart("/opt/wisko dir/wisko-desktop", env);
  fs::path file = home.path() / "cfg" / "autostart" / "com.talverdine.wisko.desktop";
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.set_enabled(true));
  auto text = read(file);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/wisko dir/wisko-desktop\" --hidden\n"), std::string::npos);
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.set_enabled(false));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.set_enabled(false));  // already off
}

TEST(Autostart, FallsBackToTheHomeConfigAndReportsFileSystemErrors) {
  TempDir home;
  // The base directory rules count a relative XDG_CONFIG_HOME as invalid, so the entry has to land
  // in .config under HOME.
  XdgAutostart plain("/usr/bin/wisko-desktop",
                     platform::fixed_environment({{"HOME", home.path().string()},
                                                  {"XDG_CONFIG_HOME", "relative/ignored"}}));
  ASSERT_TRUE(plain.set_enabled(true));
  EXPECT_TRUE(fs::exists(home.path() / ".config/autostart/com.talverdine.wisko.desktop"));

  // A file where the folder should be.
  std::ofstream(home.path() / "blocked") << "x";
  // The configuration directory is a regular file here, so autostart/ cannot be created under it.
  // This fails for root too, whereas removed permissions would not stop root.
  XdgAutostart blocked(
      "/usr/bin/wisko-desktop",
      platform::fixed_environment({{"HOME", home.path().string()},
                                   {"XDG_CONFIG_HOME", (home.path() / "blocked").string()}}));
  auto r = blocked.set_enabled(true);
  ASSERT_FALSE(r);
  // The message has to name the path, so that the user can tell what stands in the way.
  EXPECT_NE(r.error().message().find("blocked"), std::string::npos) << r.error().message();
}

TEST(AutostartEntry, QuotesThePathAsTheEntryFormatAsks) {
  // Two layers of escaping meet here. Inside a quoted Exec argument the quote and the dollar sign
  // each get a backslash, and the entry's string format then doubles that backslash. The path
  // /a/b"c$d is thus written as /a/b\\"c\\$d.
  auto text = autostart_entry("/a/b\"c$d");
  EXPECT_NE(text.find("Exec=\"/a/b\\\\\"c\\\\$d\" --hidden\n"), std::string::npos) << text;
}

TEST(EventRouter, DeliversOnlyToListenersAndReplaysTheFatalText) {
  EventRouter r;
  EXPECT_FALSE(r.listens("popover", "wisko://state"));
  // listen() returns the text kept for the event, and nothing when there is none; the subscription
  // is made in both cases.
  EXPECT_FALSE(r.listen("popover", "wisko://state").has_value());
  EXPECT_TRUE(r.listens("popover", "wisko://state"));
  EXPECT_FALSE(r.listens("settings", "wisko://state"));
  EXPECT_FALSE(r.listen("popover", "shell://drag-drop").has_value());
  EXPECT_EQ(r.events_of("popover"),
            (std::vector<std::string>{"shell://drag-drop", "wisko://state"}));
  EXPECT_TRUE(r.events_of("settings").empty());

  // State is not kept for later listeners, so the next listen() returns nothing although a value
  // was passed in.
  r.remember("wisko://state", Json::object());
  EXPECT_FALSE(r.listen("settings", "wisko://state").has_value());

  // Remembered before anyone listens, as a failure at start can come before the page has loaded.
  r.remember("wisko://fatal", "node failed");
  auto kept = r.listen("popover", "wisko://fatal");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, Json("node failed"));
  // A page that loads again subscribes again and gets it again.
  r.forget("popover");
  EXPECT_FALSE(r.listens("popover", "wisko://state"));
  EXPECT_TRUE(r.events_of("popover").empty());
  EXPECT_EQ(r.listen("popover", "wisko://fatal"), Json("node failed"));
  r.unlisten("popover", "wisko://fatal");
  EXPECT_FALSE(r.listens("popover", "wisko://fatal"));
}

TEST(Assets, ThePagesAndTheirPolicy) {
  const Asset* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  std::string html(index->bytes.begin(), index->bytes.end());
  EXPECT_NE(html.find("<title>Wisko</title>"), std::string::npos);
  EXPECT_EQ(find_asset("/nothing.js"), nullptr);
  // Asset paths start with a slash, and a path without it is not completed.
  EXPECT_EQ(find_asset("index.html"), nullptr);
  // The query or fragment is cut off before the lookup; the encoded colon goes with it and is
  // never decoded.
  EXPECT_EQ(path_of("/index.html?window=drop&target=device%3Aab"), "/index.html");
  EXPECT_EQ(path_of("/index.html#x"), "/index.html");
  EXPECT_EQ(mime_type_for("/assets/index-1.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/index-1.css"), "text/css");
  EXPECT_EQ(mime_type_for("/assets/font.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");

  std::string_view csp = content_security_policy();
  const std::string base =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: "
      "http://asset.localhost; connect-src 'self' ipc: http://ipc.localhost";
  // A change to the base policy has to change this number as well as the text.
  EXPECT_EQ(base.size(), 150u);
  ASSERT_TRUE(csp.starts_with(base));
  // Every script asset is allowed by its digest, and nothing else is.
  ASSERT_EQ(sodium_init() < 0, false);
  int scripts = 0;
  for (const auto& a : embedded_assets()) {
    if (!a.path.ends_with(".js")) continue;
    ++scripts;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, a.bytes.data(), a.bytes.size());
    // The size includes the closing zero byte: 32 digest bytes give 44 characters, so 45 are
    // reserved.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    // Policy hashes are compared in standard base64 with padding, which is this variant.
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    std::string token = std::string("'sha256-") + b64 + "'";
    // One quote, the 7 characters of sha256-, 44 of base64 and one quote make 53.
    EXPECT_EQ(token.size(), 53u);
    EXPECT_NE(csp.find(token), std::string_view::npos) << a.path;
  }
  // Keeps the loop from passing without having checked a script. The number has to follow when the
  // pages are built into more or fewer script files.
  EXPECT_EQ(scripts, 3);
}

TEST(AppConfig, ShellCallsOnlyForTheApplicationsWindows) {
  // Drop windows are recognised by the prefix "drop-", even with nothing after it; the other two
  // labels must match whole.
  for (const char* label : {"popover", "settings", "drop-device-ab", "drop-"}) {
    EXPECT_TRUE(shell_calls_allowed(label)) << label;
  }
  // Near misses: another case, the prefix without its hyphen, and a known label with something
  // added.
  for (const char* label : {"other", "Popover", "drop", "settings2", ""}) {
    EXPECT_FALSE(shell_calls_allowed(label)) << label;
  }
  EXPECT_EQ(page_address("index.html?window=popover"),
            "wisko-app://localhost/index.html?window=popover");
  EXPECT_EQ(kAppIdentifier, "com.talverdine.wisko");
}

class LoopTest : public ::testing::Test {
 protected:
  // Runs the io_context until nothing is ready.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      // Once poll() runs out of work the context counts as stopped, and a further poll() would
      // return at once without this.
      io_.restart();
      io_.poll();
    }
  }
  void advance(std::chrono::nanoseconds d) {
    // Moving the clock makes sleeps due, but the coroutines go on when settle() polls the context.
    clock_->advance(d);
    settle();
  }
  boost::asio::io_context io_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
};

TEST_F(LoopTest, TheFirstUpdateCheckAt30sThenEverySixHoursAfterTheLast) {
  int checks = 0;
  boost::asio::co_spawn(io_,
                        update_task(clock_,
                                    [&]() -> wisko_base::Task<void> {
                                      ++checks;
                                      co_return;
                                    }),
                        boost::asio::detached);
  // Lets the coroutine run up to its first sleep. Without this the clock would move before the
  // sleep began, and the 30 s would be counted from a later moment.
  settle();
  EXPECT_EQ(checks, 0);
  advance(29s);
  EXPECT_EQ(checks, 0);
  advance(1s);
  EXPECT_EQ(checks, 1);
  // Six hours are 21,600 s: one second short of that nothing happens, and the next second brings
  // the second check.
  advance(21'599s);
  EXPECT_EQ(checks, 1);
  advance(1s);
  EXPECT_EQ(checks, 2);
}

TEST_F(LoopTest, RefreshTicksAtOnceThenEvery120sAndOnlyWhenSignedIn) {
  bool signed_in = false;
  int refreshes = 0;
  boost::asio::co_spawn(io_,
                        refresh_task(
                            clock_, [&] { return signed_in; },
                            [&]() -> wisko_base::Task<void> {
                              ++refreshes;
                              co_return;
                            }),
                        boost::asio::detached);
  // The tick at 0 s takes place here but finds nobody signed in, so it passes without a refresh.
  settle();
  EXPECT_EQ(refreshes, 0);
  // Signing in does not cause a refresh by itself; the condition is asked again at the next tick,
  // at 120 s.
  signed_in = true;
  advance(119s);
  EXPECT_EQ(refreshes, 0);
  advance(1s);
  EXPECT_EQ(refreshes, 1);
  advance(120s);
  EXPECT_EQ(refreshes, 2);
}

TEST_F(LoopTest, TicksMissedDuringARefreshComeRightAfterItOnePerPeriod) {
  int refreshes = 0;
  bool slow = true;
  boost::asio::co_spawn(io_,
                        refresh_task(
                            clock_, [] { return true; },
                            [&]() -> wisko_base::Task<void> {
                              ++refreshes;
                              // The first refresh takes ten periods.
                              if (std::exchange(slow, false)) co_await clock_->sleep_for(1200s);
                            }),
                        boost::asio::detached);
  settle();
  EXPECT_EQ(refreshes, 1);
  advance(1199s);
  EXPECT_EQ(refreshes, 1);
  advance(1s);
  // One refresh from 0 s and ten that were due meanwhile make 11. A loop that slept 120 s after
  // each refresh would still be at 1 here.
  EXPECT_EQ(refreshes, 11);  // the ten ticks due at 120 s, 240 s, ... 1200 s
  // The period keeps its phase: the next tick at 1320 s.
  advance(119s);
  EXPECT_EQ(refreshes, 11);
  advance(1s);
  EXPECT_EQ(refreshes, 12);
}

TEST_F(LoopTest, AFailedStartLogsTheChainAndReportsTheOutermostText) {
  std::ostringstream logged;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  wisko_base::log::add_sink(sink);
  std::vector<std::string> fatal;
  std::vector<std::pair<std::string, std::string>> shown;
  auto notify = [&](std::string title, std::string body) { shown.emplace_back(title, body); };
  boost::asio::co_spawn(io_,
                        start_task(
                            []() -> wisko_base::Task<wisko_base::Status> {
                              wisko_base::Error e("Address already in use");
                              // Each context wraps the error from outside, so the last one added,
                              // "starting the node", is the outermost text. The log gets the whole
                              // chain from there inwards, while the page and the notification get
                              // the outermost text alone.
                              e.context("binding the endpoint").context("starting the node");
                              co_return tl::unexpected(e);
                            },
                            [&](std::string text) { fatal.push_back(std::move(text)); }, notify),
                        boost::asio::detached);
  settle();
  // The sink writes into the local stream, and the logger outlives this test, so the sink has to
  // be taken out before the stream goes away.
  wisko_base::log::remove_sink(sink);
  EXPECT_EQ(fatal, (std::vector<std::string>{"starting the node"}));
  // Also on the desktop, since the page that shows the fatal text may be hidden.
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                       {"Wisko", "Couldn't start: starting the node"}}));
  EXPECT_NE(
      logged.str().find(
          "engine start failed: starting the node: binding the endpoint: Address already in use"),
      std::string::npos)
      << logged.str();

  // fatal is emptied but shown is not, so the success below must leave the single notification of
  // the failed start as it is.
  fatal.clear();
  boost::asio::co_spawn(
      io_,
      start_task([]() -> wisko_base::Task<wisko_base::Status> { co_return wisko_base::Status{}; },
                 [&](std::string text) { fatal.push_back(std::move(text)); }, notify),
      boost::asio::detached);
  settle();
  EXPECT_TRUE(fatal.empty());
  EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace wisko_desktop::shell

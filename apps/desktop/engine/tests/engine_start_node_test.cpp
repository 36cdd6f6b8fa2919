// The engine's start: the relay list from the directory and the relays the node gets, the node
// cell filled once, the first state, and the work after start only while signed in, in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "engine_road_fixture.hpp"
#include "fake_directory/fake_directory.hpp"

namespace wisko_desktop::engine::testing::road {
namespace {

using wisko_core::RelayChoice;
using wisko_test::FakeAccount;
using wisko_test::FakeDirectory;
using wisko_test::Reply;

// Starts an engine against a fake directory and looks at what comes out: the configuration chosen
// for the node, the settings on disk, the states emitted to the shell and the requests the
// directory received. The relay table tests relay_choice alone; the other tests get a Device,
// prepare its files, updater or configuration, and then start it. The fake has to be scripted or
// edited before the start, because the relay list is fetched during it. This token goes to both
// the fake's account and the device, which is what makes a device signed in.
constexpr const char* kToken = "tok-fake-0001";

std::vector<std::string> urls_of(const RelayChoice& choice) {
  std::vector<std::string> out;
  for (const auto& u : choice.urls) out.push_back(u.text());
  return out;
}

TEST(RelayChoiceTable, ListAndPublicRelaysDecide) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    bool allow_public;
    RelayChoice::Kind kind;
    std::vector<std::string> urls;
  };
  // One entry that parses is enough for Custom, whatever allow_public says; with none,
  // allow_public picks between Default and Disabled. In the first case three entries go in and two
  // URLs come out, in the order of the list.
  const std::vector<Case> cases = {
      {"two_urls_and_one_text",
       {"https://r1.example/", "not a url", "https://r2.example:8443/x"},
       true,
       RelayChoice::Kind::Custom,
       {"https://r1.example/", "https://r2.example:8443/x"}},
      {"custom_even_without_public",
       {"https://r1.example/"},
       false,
       RelayChoice::Kind::Custom,
       {"https://r1.example/"}},
      {"empty_public_allowed", {}, true, RelayChoice::Kind::Default, {}},
      {"empty_public_refused", {}, false, RelayChoice::Kind::Disabled, {}},
      // A list none of whose entries parses would turn relaying off for good; it counts as
      // empty.
      {"nothing_parses_public_allowed", {"not a url", ""}, true, RelayChoice::Kind::Default, {}},
      {"nothing_parses_public_refused", {"::"}, false, RelayChoice::Kind::Disabled, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = relay_choice(c.list, c.allow_public);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(urls_of(choice), c.urls);
  }
}

class EngineStart : public ::testing::Test {
 protected:
  EngineStart() : fake_(FakeDirectory::start()) {}

  // A device of the fake's account; signed in when `signed_in`.
  Device& device(bool signed_in) {
    // The account must know the token before a device presents it.
    if (signed_in) fake_->edit([](FakeAccount& a) { a.session_token = kToken; });
    // A second call destroys the earlier device, so a reference returned before is then dead. The
    // data folder ends up under "a", where a test may put files before calling this.
    device_.emplace(rt_, root_.path() / "a", fake_->base_url(),
                    signed_in ? std::optional<std::string>(kToken) : std::nullopt);
    return *device_;
  }

  // A snapshot of the requests so far; call it again to see later ones.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests()) out.push_back(r.target);
    return out;
  }

  // Members are destroyed in reverse order: the device goes first, then the fake, the folder and
  // the runtime it was built on.
  Runtime rt_;
  TempRoot root_;
  std::unique_ptr<FakeDirectory> fake_;
  std::optional<Device> device_;
};

TEST_F(EngineStart, SignedOutStartsTheNodeAndNothingElse) {
  // The list cannot be fetched, yet the start must succeed all the same.
  fake_->script("GET", "/api/relays", Reply::error(503, "down"));
  auto& d = device(false);
  write_file(d.data_dir() / "last-panic.txt", "old crash");
  EXPECT_FALSE(d.engine().node());

  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.engine().node());
  auto states = d.shell().emitted("wisko://state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front().at("node_ready"), true);
  // Nothing stored, the public relays (the test then keeps the node on loopback).
  EXPECT_EQ(d.chosen_config()->relays.kind, RelayChoice::Kind::Default);
  EXPECT_TRUE(d.engine().settings().relays.empty());

  // That nothing more happens cannot be waited for, so stray work gets a fixed time to show
  // itself.
  std::this_thread::sleep_for(300ms);
  // An exact match, so a second fetch of the list would fail here as well.
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/relays"});
  EXPECT_TRUE(fs::exists(d.data_dir() / "last-panic.txt"));
}

// An updater that can never update here says so from the first state on: the windows then offer
// no check, and a check asked for all the same ends at once with the reason.
TEST_F(EngineStart, UpdatesOffForGoodShowInTheFirstState) {
  const std::string text = "updates are turned off in this build";
  auto& d = device(false);
  // Set before the start, since the very first state must carry the reason.
  d.shell().fake_updater()->set_available(
      wisko_base::fail(wisko_base::Error::Kind::Permanent, text));
  ASSERT_TRUE(d.start());
  auto states = d.shell().emitted("wisko://state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front().at("update_off"), true);
  EXPECT_EQ(states.front().at("update_error"), text);
  auto checked = rt_.run(d.engine().check_updates(false));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), text);
  // The refusal came without the updater being asked to check.
  EXPECT_EQ(d.shell().fake_updater()->checks(), 0);
}

TEST_F(EngineStart, NodeConfigurationIsTheEngines) {
  fake_->edit([](FakeAccount& a) { a.relays = Json::array(); });
  auto& d = device(false);
  ASSERT_TRUE(d.start());
  const auto& c = *d.chosen_config();
  EXPECT_EQ(c.idle_timeout, 45s);
  // Well below the idle time-out: four keep-alives fit into 45 s, so a quiet connection is not
  // taken for a dead one.
  EXPECT_EQ(c.keep_alive, 10s);
  EXPECT_EQ(c.parallel_files, 4u);
  EXPECT_EQ(c.send_window, 134'217'728u);
  // 4 × 33,554,432 = 134,217,728: the full windows of four streams, as many as parallel_files,
  // exactly fill the connection's receive window.
  EXPECT_EQ(c.stream_receive_window, 33'554'432u);
  EXPECT_EQ(c.receive_window, 134'217'728u);
  EXPECT_FALSE(c.bind_port);
  EXPECT_TRUE(c.mdns);
  EXPECT_EQ(c.secret_key.public_key().to_hex(), d.id());
  EXPECT_EQ(d.engine().node()->id().to_hex(), d.id());
}

TEST_F(EngineStart, DirectoryListIsStoredWholeAndItsUrlsUsed) {
  fake_->edit([](FakeAccount& a) {
    a.relays = Json::array({"https://r1.example/", "https://r2.example/", "not a url"});
  });
  auto& d = device(false);
  ASSERT_TRUE(d.start());
  std::vector<std::string> all = {"https://r1.example/", "https://r2.example/", "not a url"};
  // The entry that is no URL is stored too; it is dropped only when the node's relays are chosen.
  EXPECT_EQ(d.engine().settings().relays, all);
  // Saving may still be under way when the start returns, so the file is read only after this.
  d.engine().wait_for_saves();
  EXPECT_NE(file_text(d.data_dir() / "settings.json").find("not a url"), std::string::npos);
  EXPECT_EQ(d.chosen_config()->relays.kind, RelayChoice::Kind::Custom);
  EXPECT_EQ(urls_of(d.chosen_config()->relays),
            (std::vector<std::string>{"https://r1.example/", "https://r2.example/"}));
}

TEST_F(EngineStart, EmptyOrFailedListKeepsTheStoredOne) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"empty", Reply(200, R"({"relays":[]})")},
      {"refused", Reply::error(500, "oops")},
      {"garbage", Reply(200, "<html>")},
      {"slower_than_the_time_out", Reply(200, R"({"relays":["https://new.example/"]})").after(3s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, so no settings carry over from the case before.
    TempRoot root;
    fs::path data = root.path() / "data";
    fs::create_directories(data);
    // The first-run notice has been shown: nothing else rewrites the file at start.
    const std::string stored =
        "{\n  \"relays\": [\n    \"https://old.example/\"\n  ],\n  \"hide_notice_shown\": true\n}";
    write_file(data / "settings.json", stored);
    fake_->script("GET", "/api/relays", c.reply);
    Device d(rt_, root.path(), fake_->base_url(), std::nullopt, 500ms);
    // Taken once the device exists, so only a write made by the start itself can change it.
    auto before = fs::last_write_time(data / "settings.json");
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.start());
    // The bound lies between the 500ms given to the device and the 3s delay of the slow reply: a
    // start that waited for that reply would take longer than 2500ms and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
    EXPECT_EQ(d.engine().settings().relays, std::vector<std::string>{"https://old.example/"});
    EXPECT_EQ(file_text(data / "settings.json"), stored);
    // Writing the same text again would pass the comparison above; the unchanged time shows that
    // the file was not written at all.
    EXPECT_EQ(fs::last_write_time(data / "settings.json"), before);
    EXPECT_EQ(urls_of(d.chosen_config()->relays), std::vector<std::string>{"https://old.example/"});
  }
}

TEST_F(EngineStart, NoRelaysWithoutAListWhenPublicOnesAreRefused) {
  fake_->edit([](FakeAccount& a) { a.relays = Json::array(); });
  fs::path data = root_.path() / "a" / "data";
  fs::create_directories(data);
  // Only this key is given, so the others keep their defaults. With an empty list from the
  // directory, nothing is left to relay through.
  write_file(data / "settings.json", "{\"allow_public_relays\": false}");
  auto& d = device(false);
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.chosen_config()->relays.kind, RelayChoice::Kind::Disabled);
}

TEST_F(EngineStart, SecondStartFailsAndKeepsTheFirstNode) {
  auto& d = device(false);
  ASSERT_TRUE(d.start());
  auto first = d.engine().node();
  auto second = rt_.run(d.engine().start());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "node already started");
  // The same pointer as before, so the failed second start did not replace the running node.
  EXPECT_EQ(d.engine().node(), first);
}

TEST_F(EngineStart, FailedNodeStartLeavesTheCellEmptyAndEmitsNothing) {
  auto& d = device(false);
  // 24 * 365 * 1000 = 8,760,000 hours, about a thousand years: an idle time-out the node does not
  // accept, which makes its start fail after the configuration has been chosen.
  d.adjust([](wisko_core::NodeConfig& c) { c.idle_timeout = std::chrono::hours(24 * 365 * 1000); });
  auto started = d.start();
  ASSERT_FALSE(started);
  EXPECT_FALSE(d.engine().node());
  // No state goes out for a failed start, so the windows are not told of a node that does not
  // exist.
  EXPECT_TRUE(d.shell().emitted("wisko://state").empty());
}

TEST_F(EngineStart, SignedInRunsTheWorkAfterStartInOrder) {
  auto& d = device(true);
  write_file(d.data_dir() / "last-panic.txt", "src/a.cpp:1\nboom\n");
  ASSERT_TRUE(d.start());

  // The crash report, then the profile, then the contacts; the presence link, when it is
  // started, after them.
  auto order = [&] {
    std::vector<std::string> out;
    for (const auto& t : targets()) {
      // Drops requests that are not part of this sequence, such as the relay list. The rename is
      // kept although none is expected: one among the first four would break the comparison.
      if (t == "/api/debug/panic" || t == "/api/me" || t == "/api/contacts" ||
          t == "/api/devices/rename" || t.rfind("/api/ws", 0) == 0) {
        out.push_back(t);
      }
    }
    return out;
  };
  // The work goes on after start() has returned, so the requests are polled for until four have
  // come.
  ASSERT_TRUE(eventually([&] { return order().size() >= 4; }));
  auto seen = order();
  // Only the first four are compared; later requests may follow freely.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"/api/debug/panic", "/api/me", "/api/contacts", "/api/ws"}));
  // The report is deleted once sent, whereas the signed-out start leaves it in place.
  EXPECT_FALSE(fs::exists(d.data_dir() / "last-panic.txt"));
}

}  // namespace
}  // namespace wisko_desktop::engine::testing::road

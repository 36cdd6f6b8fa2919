// The presence link against the fake directory's WebSocket: what each pushed event makes the
// engine do, and how pause, resume and a replaced link set the online flag.

#include <gtest/gtest.h>

#include "engine_accounts_fixture.hpp"

namespace wisko_desktop::engine::testing {
namespace {

namespace dir = wisko_core::directory;

Notification note(std::string title, std::string body) {
  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  return n;
}

class AccountsPresence : public AccountsFixture {
 protected:
  const std::string friend_ = device_hex('b');
  const std::string stranger_ = device_hex('e');

  // Signed in, account read, link up.
  void connect() {
    dir_->edit([&](wisko_test::FakeAccount& a) {
      a.contacts = Json::array(
          {contact_json("u2", "Bea", "accepted", Json::array({device_json(friend_, "Phone")}))});
    });
    ASSERT_TRUE(signed_in_engine());
    run(engine_->refresh());
    engine_->start_presence();
    ASSERT_TRUE(eventually([&] { return online(); }));
    dir_->clear_requests();
    shell_->clear();
  }

  // Sends one event and waits until the engine handled it: every event ends in a state event,
  // a notification or a knock, or in the requests given.
  void push(const Json& event) { ASSERT_TRUE(ws_->send_text(wisko_base::json::dump(event))); }
};

TEST_F(AccountsPresence, ConnectedBeforeTheNodeStartedPublishesNothing) {
  connect();
  EXPECT_FALSE(last_request("POST", "/api/devices/addr"));
  ASSERT_TRUE(ws_->drop());
  EXPECT_TRUE(eventually([&] { return !online(); }));
  // The windows hear of it just after the cache changed.
  EXPECT_TRUE(eventually([&] {
    auto state = last_state();
    return state && (*state)["directory_online"] == false;
  }));
  // The link comes back by itself.
  EXPECT_TRUE(eventually([&] { return online(); }));
}

TEST_F(AccountsPresence, AKnownDeviceGoesOnlineWithoutADirectoryCall) {
  connect();
  clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  push({{"type", "presence"}, {"user_id", "u2"}, {"device_id", friend_}, {"online", true}});
  auto seen = [&] {
    return engine_->read_cache([&](const Cache& c) -> std::optional<dir::DeviceInfo> {
      return c.contacts.empty() || c.contacts[0].devices.empty()
                 ? std::nullopt
                 : std::optional(c.contacts[0].devices[0]);
    });
  };
  ASSERT_TRUE(eventually([&] { return seen() && seen()->online; }));
  EXPECT_EQ(seen()->last_seen, std::optional<std::uint64_t>(1'700'000'000));
  EXPECT_TRUE(eventually([&] { return !shell_->emitted("wisko://state").empty(); }));
  EXPECT_TRUE(targets().empty());

  push({{"type", "presence"}, {"user_id", "u2"}, {"device_id", friend_}, {"online", false}});
  ASSERT_TRUE(eventually([&] { return seen() && !seen()->online; }));
}

TEST_F(AccountsPresence, AnUnknownDeviceMakesTheEngineFetchTheContactsFirst) {
  connect();
  dir_->edit([&](wisko_test::FakeAccount& a) {
    a.contacts.push_back(
        contact_json("u5", "Eve", "accepted", Json::array({device_json(stranger_, "Pad")})));
  });
  push({{"type", "presence"}, {"user_id", "u5"}, {"device_id", stranger_}, {"online", true}});
  auto eve_online = [&] {
    return engine_->read_cache([&](const Cache& c) {
      for (const auto& ct : c.contacts) {
        for (const auto& d : ct.devices) {
          if (d.id == stranger_) return d.online;
        }
      }
      return false;
    });
  };
  ASSERT_TRUE(eventually(eve_online));
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /api/contacts"});
  EXPECT_TRUE(engine_->read_cache([&](const Cache& c) { return c.peers.count(stranger_) > 0; }));
}

TEST_F(AccountsPresence, WhatEachEventDoes) {
  struct Case {
    const char* name;
    Json event;
    std::vector<std::string> calls;  // the requests it causes, in order
    std::vector<Notification> notifications;
  };
  const Json bea = user_json("u2", "Bea");
  const Case cases[] = {
      {"contact request with a note",
       {{"type", "contact_request"}, {"from", bea}, {"note", "hi there"}},
       {"GET /api/contacts"},
       {note("Contact request", "Bea wants to send you files: hi there")}},
      {"contact request without a note",
       {{"type", "contact_request"}, {"from", bea}, {"note", nullptr}},
       {"GET /api/contacts"},
       {note("Contact request", "Bea wants to send you files")}},
      {"contact updated",
       {{"type", "contact_updated"}, {"user_id", "u2"}, {"status", "blocked"}},
       {"GET /api/me", "GET /api/contacts"},
       {}},
      {"devices changed", {{"type", "devices_changed"}}, {"GET /api/me", "GET /api/contacts"}, {}},
      {"limits changed", {{"type", "limits_changed"}}, {"GET /api/me"}, {}},
      {"notice",
       {{"type", "notice"}, {"text", "Maintenance at noon"}},
       {},
       {note("Wisko", "Maintenance at noon")}},
  };
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_->clear_requests();
    shell_->clear();
    push(c.event);
    ASSERT_TRUE(eventually([&] {
      return calls().size() >= c.calls.size() &&
             shell_->notifications().size() >= c.notifications.size() &&
             (c.calls.empty() || !shell_->emitted("wisko://state").empty());
    }));
    // Anything further would have come by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(shell_->notifications(), c.notifications);
  }
}

TEST_F(AccountsPresence, SwitchedOffNotificationsShowNothing) {
  connect();
  engine_->write_settings([](Settings& s) { s.notif_requests = false; });
  push({{"type", "contact_request"}, {"from", user_json("u2", "Bea")}, {"note", "hi"}});
  ASSERT_TRUE(eventually([&] { return !calls().empty(); }));
  engine_->write_settings([](Settings& s) { s.notifications = false; });
  push({{"type", "notice"}, {"text", "quiet"}});
  push({{"type", "limits_changed"}});
  ASSERT_TRUE(eventually([&] { return calls().size() >= 2; }));
  EXPECT_TRUE(shell_->notifications().empty());
}

TEST_F(AccountsPresence, AKnockReachesTheWindowsAsItCame) {
  connect();
  push({{"type", "knock"},
        {"from_device", friend_},
        {"from_user", "Bea"},
        {"root_name", "Photos"},
        {"total_bytes", 0}});
  ASSERT_TRUE(eventually([&] { return !shell_->emitted("wisko://knock").empty(); }));
  EXPECT_EQ(
      wisko_base::json::dump(shell_->emitted("wisko://knock")[0]),
      R"({"from":"Bea","root_name":"Photos","total_bytes":0,"from_device":")" + friend_ + R"("})");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(shell_->notifications().empty());
}

TEST_F(AccountsPresence, PauseAndResumeFlipTheOnlineFlag) {
  connect();
  engine_->paused();
  EXPECT_FALSE(online());
  auto state = last_state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["directory_online"], false);
  EXPECT_TRUE(eventually([&] { return !ws_->live(); }));

  run(engine_->resumed());
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/me", "GET /api/contacts"}));
  EXPECT_TRUE(eventually([&] { return online(); }));
  EXPECT_EQ(ws_->accepted(), 2u);
}

// A network change replaces the link; the windows keep showing the directory reachable while the
// fresh link connects, and show it offline only when that link cannot connect within the grace.
TEST_F(AccountsPresence, ANetworkChangeShowsTheDirectoryOfflineOnlyWhenTheFreshLinkFails) {
  connect();
  run(engine_->network_changed());
  EXPECT_TRUE(eventually([&] { return ws_->accepted() == 2u; }));
  std::this_thread::sleep_for(kRelinkGrace + std::chrono::milliseconds(300));
  EXPECT_TRUE(online());
  for (const auto& state : shell_->emitted("wisko://state")) {
    EXPECT_EQ(state["directory_online"], true) << "no flash of \"Reconnecting\"";
  }

  // The directory no longer takes the link: offline once the grace has passed, not before.
  ws_->set_fallback(wisko_test::FakePresence::Handshake::refuse);
  shell_->clear();
  auto changed = std::chrono::steady_clock::now();
  run(engine_->network_changed());
  if (std::chrono::steady_clock::now() - changed < kRelinkGrace) {
    EXPECT_TRUE(online());
  }
  ASSERT_TRUE(eventually([&] { return !online(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - changed, kRelinkGrace);
  auto state = last_state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["directory_online"], false);
}

TEST_F(AccountsPresence, PausedWithoutALinkAndResumedSignedOut) {
  ASSERT_TRUE(start_engine());
  engine_->paused();
  EXPECT_FALSE(online());
  EXPECT_EQ(shell_->emitted("wisko://state").size(), 1u);
  shell_->clear();
  run(engine_->resumed());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(dir_->requests().empty());
  EXPECT_TRUE(shell_->emitted().empty());
}

TEST_F(AccountsPresence, ALateHandshakeAfterAPauseDoesNotSetTheFlag) {
  connect();
  engine_->paused();
  ASSERT_TRUE(eventually([&] { return !ws_->live(); }));
  ws_->set_accept_delay(std::chrono::milliseconds(300));
  auto attempts = ws_->attempts().size();
  engine_->start_presence();
  ASSERT_TRUE(eventually([&] { return ws_->attempts().size() > attempts; }));
  engine_->paused();
  // Long past the slow answer to the handshake.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(online());
}

TEST_F(AccountsPresence, AReplacedLinkNeverClearsTheFlagOfTheCurrentOne) {
  connect();
  // The first link's consumer is kept busy by a slow profile read while its link goes down, so
  // its "disconnected" is handled only after the next link is up.
  dir_->script("GET", "/api/me", Reply::error(500, "slow").after(std::chrono::milliseconds(800)));
  push({{"type", "limits_changed"}});
  ASSERT_TRUE(eventually([&] { return !calls().empty(); }));
  ASSERT_TRUE(ws_->drop());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  engine_->start_presence();
  ASSERT_TRUE(eventually([&] { return ws_->accepted() >= 2 && ws_->live(); }));
  ASSERT_TRUE(eventually([&] { return online(); }));
  // The slow read ends and the old "disconnected" is handled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(online());
}

TEST_F(AccountsPresence, StartingTwiceLeavesOneLiveLink) {
  connect();
  engine_->start_presence();
  ASSERT_TRUE(eventually([&] { return ws_->accepted() >= 2; }));
  ASSERT_TRUE(eventually([&] { return online(); }));
  // Only the newest link delivers: a knock on it arrives once.
  push({{"type", "knock"},
        {"from_device", friend_},
        {"from_user", "Bea"},
        {"root_name", "a"},
        {"total_bytes", 1}});
  ASSERT_TRUE(eventually([&] { return !shell_->emitted("wisko://knock").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shell_->emitted("wisko://knock").size(), 1u);
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

// The account refresh and sign-out against the fake directory: the order of the two reads, who
// may send after each, what a failed read leaves, and the sign-out a refused token causes.

#include <gtest/gtest.h>

#include "engine_accounts_fixture.hpp"

namespace wisko_desktop::engine::testing {
namespace {

// Runs the engine's two account reads, `/api/me` and then `/api/contacts`, against a fake
// directory and checks what they leave in the settings, the peer table, the files on disk, the log
// and the state events. A test shapes the fake account, starts a signed-in engine and awaits a
// read with `run`; a later edit of the account shows up with the next read. Sign-out is covered
// both when the caller asks for it and when a 401 on the profile causes it.
class AccountsRefresh : public AccountsFixture {
 protected:
  const std::string own_ = device_hex('a');
  const std::string friend_ = device_hex('b');
  const std::string asking_ = device_hex('c');
  const std::string blocked_ = device_hex('d');

  // Gives the account one own device and three contacts in different states, each with a single
  // device, so that a peer lookup by device id shows how that state is treated. The engine sees it
  // after a refresh.
  void fill_account() {
    dir_->edit([&](wisko_test::FakeAccount& a) {
      a.devices = Json::array({device_json(own_, "Laptop")});
      a.contacts = Json::array(
          {contact_json("u2", "Bea", "accepted", Json::array({device_json(friend_, "Phone")})),
           contact_json("u3", "Cid", "pending_in", Json::array({device_json(asking_, "Tab")})),
           contact_json("u4", "Dee", "blocked", Json::array({device_json(blocked_, "Box")}))});
      a.relays = Json::array({"https://relay.one/"});
    });
  }

  // Copies the entry out inside the callback, so the caller holds no reference into the cache. The
  // return type is spelled out because `std::nullopt` and the map's value would give the lambda
  // two different ones.
  std::optional<PeerEntry> peer(const std::string& id) const {
    return engine_->read_cache([&](const Cache& c) -> std::optional<PeerEntry> {
      auto it = c.peers.find(id);
      if (it == c.peers.end()) return std::nullopt;
      return it->second;
    });
  }
};

TEST_F(AccountsRefresh, ProfileThenContactsAndWhoMaySend) {
  fill_account();
  ASSERT_TRUE(signed_in_engine());
  run(engine_->refresh());

  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/me", "GET /api/contacts"}));
  auto s = engine_->settings();
  ASSERT_TRUE(s.user);
  EXPECT_EQ(s.user->name, "Ann");
  EXPECT_EQ(s.device_id, std::optional<std::string>("d1"));
  EXPECT_EQ(s.relays, std::vector<std::string>{"https://relay.one/"});
  // The settings file is read only once pending saves are done; before that it could still lack
  // the new relay.
  engine_->wait_for_saves();
  EXPECT_NE(read_text(file("settings.json")).find("https://relay.one/"), std::string::npos);

  struct Want {
    const std::string& id;
    bool own;
    bool may_send;
    const char* owner;
  };
  // Pending and blocked contacts still get a peer entry with an owner name, but `may_send` stays
  // false; of the three contacts, only the accepted one may send.
  for (const Want& w : {Want{own_, true, true, "Ann"}, Want{friend_, false, true, "Bea"},
                        Want{asking_, false, false, "Cid"}, Want{blocked_, false, false, "Dee"}}) {
    SCOPED_TRACE(w.owner);
    auto p = peer(w.id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->own, w.own);
    EXPECT_EQ(p->may_send, w.may_send);
    EXPECT_EQ(p->user_name, w.owner);
  }
  std::string cached = read_text(file("cache.json"));
  EXPECT_NE(cached.find("Bea"), std::string::npos);
  EXPECT_NE(cached.find("Laptop"), std::string::npos);
  // Each read tells the windows.
  EXPECT_EQ(shell_->emitted("wisko://state").size(), 2u);
}

TEST_F(AccountsRefresh, WhoMaySendFollowsTheNewestAccount) {
  fill_account();
  ASSERT_TRUE(signed_in_engine());
  run(engine_->refresh());
  ASSERT_TRUE(peer(own_));
  ASSERT_TRUE(peer(friend_) && peer(friend_)->may_send);

  // The laptop was taken off the account, Bea blocked (her devices no longer listed), and
  // Cid's request dropped.
  dir_->edit([&](wisko_test::FakeAccount& a) {
    a.devices = Json::array();
    a.contacts = Json::array({contact_json("u2", "Bea", "blocked", Json::array())});
  });
  // The peer table follows the new answers instead of merging them into the old ones: four device
  // ids before, none after.
  run(engine_->refresh());
  EXPECT_FALSE(peer(own_));
  EXPECT_FALSE(peer(friend_));
  EXPECT_FALSE(peer(asking_));
  EXPECT_FALSE(peer(blocked_));
}

TEST_F(AccountsRefresh, AnEmptyRelayListKeepsTheStoredOne) {
  fill_account();
  ASSERT_TRUE(signed_in_engine());
  run(engine_->refresh_me());
  // Relays come with the profile, so `refresh_me` alone is enough here. The stored list survives
  // the empty answer, and the next non-empty one replaces it rather than being added to it.
  dir_->edit([](wisko_test::FakeAccount& a) { a.relays = Json::array(); });
  run(engine_->refresh_me());
  EXPECT_EQ(engine_->settings().relays, std::vector<std::string>{"https://relay.one/"});
  dir_->edit([](wisko_test::FakeAccount& a) { a.relays = Json::array({"https://relay.two/"}); });
  run(engine_->refresh_me());
  EXPECT_EQ(engine_->settings().relays, std::vector<std::string>{"https://relay.two/"});
}

TEST_F(AccountsRefresh, AFailedReadIsLoggedAndChangesNothing) {
  struct Case {
    const char* name;
    const char* target;
    Reply reply;
    const char* line;
  };
  // An error reply is logged with its status, path and text. A 200 whose body is not JSON fails
  // later, at decoding, and its line carries no status.
  const Case cases[] = {
      {"profile refused", "/api/me", Reply::error(403, "forbidden"),
       "refresh_me: 403 /api/me: forbidden"},
      {"profile broken", "/api/me", Reply::error(500, "oops"), "refresh_me: 500 /api/me: oops"},
      {"profile not JSON", "/api/me", Reply(200, "nope"),
       "refresh_me: decoding response of /api/me"},
      {"contacts refused", "/api/contacts", Reply::error(401, "unauthorized"),
       "refresh_contacts: 401 /api/contacts: unauthorized"},
      {"contacts broken", "/api/contacts", Reply::error(500, "oops"),
       "refresh_contacts: 500 /api/contacts: oops"},
  };
  fill_account();
  ASSERT_TRUE(signed_in_engine());
  run(engine_->refresh());
  const std::string cache_before = read_text(file("cache.json"));
  const Settings settings_before = engine_->settings();
  // Waiting here keeps a late save from the first refresh from looking like a change made by one
  // of the failing reads.
  engine_->wait_for_saves();
  const std::string settings_file_before = read_text(file("settings.json"));

  // What the directory would answer now, were the reads to succeed.
  dir_->edit([](wisko_test::FakeAccount& a) {
    a.devices = Json::array();
    a.contacts = Json::array();
    a.relays = Json::array({"https://relay.new/"});
    a.user["name"] = "Changed";
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    shell_->clear();
    dir_->script("GET", c.target, c.reply);
    if (std::string_view(c.target) == "/api/me") {
      run(engine_->refresh_me());
    } else {
      run(engine_->refresh_contacts());
    }
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    // A 401 on the contacts read is only logged; it is the same status on the profile that signs
    // the user out.
    EXPECT_EQ(log.text().find("signing out"), std::string::npos);
    EXPECT_EQ(engine_->settings(), settings_before);
    EXPECT_EQ(read_text(file("cache.json")), cache_before);
    engine_->wait_for_saves();
    EXPECT_EQ(read_text(file("settings.json")), settings_file_before);
    EXPECT_TRUE(peer(own_));
    EXPECT_TRUE(peer(friend_));
    EXPECT_TRUE(shell_->emitted("wisko://state").empty());
  }
}

TEST_F(AccountsRefresh, ARefusedTokenSignsOutWithoutCallingTheDirectory) {
  WISKO_USE_SECRET_SERVICE(keyring_);
  fill_account();
  dir_->edit([](wisko_test::FakeAccount& a) { a.session_token = kToken; });
  // The engine starts with the token stored in the keychain.
  ASSERT_TRUE(keyring_->store_with_secret_tool(kToken));
  // The keychain must not be cleared at the start, or the token stored just above would be gone.
  ASSERT_TRUE(start_engine(/*real_keyring=*/true, /*clear_keyring=*/false));
  ASSERT_TRUE(engine_->settings().token);
  // Set so that the checks below can show that sign-out keeps these two values while it drops the
  // account's own.
  engine_->write_settings([](Settings& s) {
    s.device_name = "My desk";
    s.auto_accept = {"u2"};
  });
  run(engine_->refresh());
  engine_->start_presence();
  ASSERT_TRUE(eventually([&] { return online(); }));

  LogCapture log;
  dir_->clear_requests();
  dir_->edit([](wisko_test::FakeAccount& a) { a.session_token = "another"; });
  run(engine_->refresh());
  engine_->wait_for_saves();

  auto looked_up = keyring_->lookup_with_secret_tool();
  ASSERT_TRUE(looked_up);
  EXPECT_EQ(*looked_up, std::nullopt);
  auto s = engine_->settings();
  EXPECT_FALSE(s.token);
  EXPECT_FALSE(s.user);
  EXPECT_FALSE(s.device_id);
  EXPECT_EQ(s.device_name, std::optional<std::string>("My desk"));
  EXPECT_EQ(s.auto_accept, std::set<std::string>{"u2"});
  // The cache file is a pair of profile and contact list; this is its signed-out form.
  EXPECT_EQ(read_text(file("cache.json")), "[null,[]]");
  engine_->read_cache([](const Cache& c) {
    EXPECT_FALSE(c.me);
    EXPECT_TRUE(c.contacts.empty());
    EXPECT_TRUE(c.peers.empty());
    EXPECT_FALSE(c.directory_online);
  });
  // No logout request is sent with the refused token, and the contacts read still follows although
  // the sign-out happened in between.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/me", "GET /api/contacts"}));
  auto contacts = last_request("GET", "/api/contacts");
  ASSERT_TRUE(contacts);
  // The missing header shows that the client had dropped the token before the second read went
  // out.
  EXPECT_FALSE(contacts->header("Authorization"));

  std::string text = log.text();
  auto first = text.find("session no longer valid; signing out");
  // The test must stop here on a miss: with `npos`, `first + 1` would wrap to 0 and the next
  // search would start from the beginning.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("session no longer valid", first + 1), std::string::npos);
  EXPECT_NE(text.find("refresh_contacts: 401 /api/contacts: unauthorized"), std::string::npos);
  auto state = last_state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["logged_in"], false);
  EXPECT_EQ((*state)["directory_online"], false);

  // The presence link stopped with the sign-out.
  EXPECT_TRUE(eventually([&] { return !ws_->live(); }));
}

TEST_F(AccountsRefresh, SignOutAsksTheDirectoryAndGoesOnWhenItIsDown) {
  fill_account();
  ASSERT_TRUE(signed_in_engine());
  run(engine_->refresh());
  run(engine_->do_logout(true));
  auto logout = last_request("POST", "/api/auth/logout");
  ASSERT_TRUE(logout);
  // The request still carries the token, so it has to go out before the client forgets it.
  EXPECT_EQ(logout->header("Authorization"), std::optional<std::string>("Bearer tok-fake-0001"));
  EXPECT_FALSE(secrets_->token());
  EXPECT_EQ(read_text(file("cache.json")), "[null,[]]");

  // Signed in again, the directory unreachable for the sign-out itself.
  secrets_->set_token(platform::SecretToken(kToken));
  engine_->write_settings([](Settings& s) { s.set_token(platform::SecretToken(kToken)); });
  engine_->client()->set_token(platform::SecretToken(kToken));
  dir_.reset();  // nothing listens any more
  run(engine_->do_logout(true));
  EXPECT_FALSE(secrets_->token());
  EXPECT_FALSE(engine_->settings().token);
  EXPECT_FALSE(engine_->client()->token());
}

TEST_F(AccountsRefresh, AnAnswerThatArrivesAfterSignOutIsNotApplied) {
  fill_account();
  ASSERT_TRUE(signed_in_engine());
  // A slow answer that carries a whole profile.
  auto a = dir_->account();
  Json me = {{"user", a.user},        {"device_id", a.device_id}, {"devices", a.devices},
             {"limits", a.limits},    {"usage", a.usage},         {"relays", a.relays},
             {"relay_blocked", false}};
  dir_->clear_requests();
  // The delay keeps the read open while the sign-out runs. With a complete profile as the body, a
  // decoding error cannot be why it is ignored.
  dir_->script("GET", "/api/me",
               Reply(200, wisko_base::json::dump(me)).after(std::chrono::milliseconds(400)));
  auto late = spawn(engine_->refresh_me());
  run(engine_->do_logout(true));
  // Without this wait the checks could pass just because the answer had not arrived yet.
  late.wait();
  EXPECT_FALSE(engine_->settings().user);
  EXPECT_FALSE(engine_->settings().device_id);
  EXPECT_FALSE(engine_->read_cache([](const Cache& c) { return c.me.has_value(); }));
  EXPECT_FALSE(peer(own_));
  EXPECT_EQ(read_text(file("cache.json")), "[null,[]]");
}

TEST_F(AccountsRefresh, DeviceNameSync) {
  const std::string name = "Test computer";
  struct Case {
    const char* name;
    std::optional<std::string> chosen;
    std::optional<std::string> listed;  // this device's name at the directory, when listed
    bool renamed;
  };
  // A rename needs three things at once: no chosen name, this device listed at the directory, and
  // a listed name that differs from the derived one. The first case meets all three; each of the
  // others fails one.
  const Case cases[] = {
      {"another name listed", std::nullopt, "Old", true},
      {"same name listed", std::nullopt, name, false},
      {"not listed", std::nullopt, std::nullopt, false},
      {"name chosen", "Mine", "Old", false},
  };
  ASSERT_TRUE(signed_in_engine());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = engine_->endpoint_id();
    dir_->edit([&](wisko_test::FakeAccount& a) {
      a.session_endpoint = id;
      a.devices = c.listed ? Json::array({device_json(id, *c.listed)}) : Json::array();
    });
    engine_->write_settings([&](Settings& s) { s.device_name = c.chosen; });
    // Loads the device list that the sync compares with. Its own request is cleared next, so
    // `calls()` holds only what the two syncs send.
    run(engine_->refresh_me());
    dir_->clear_requests();
    run(engine_->sync_device_name());
    run(engine_->sync_push_token());
    if (c.renamed) {
      EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/devices/rename", "GET /api/me",
                                                   "GET /api/contacts"}));
      EXPECT_EQ(last_request("POST", "/api/devices/rename")->body, R"({"name":"Test computer"})");
    } else {
      EXPECT_TRUE(calls().empty());
    }
  }
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

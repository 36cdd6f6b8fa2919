// Signing in against the fake directory: the device code and the browser with its link back,
// the token in the real Secret Service, the follow-up (account, device name, presence link), and
// what a stale link, a refused exchange or a keychain that refuses the token give.

#include <gtest/gtest.h>

#include "engine_accounts_fixture.hpp"

namespace wisko_desktop::engine::testing {
namespace {

// Takes the engine through its two ways of signing in: `login_start` with repeated `login_poll`,
// and `login_start_app` completed by `handle_deep_link`. Both end in the same follow-up, so the
// full run of each shares one check of the keychain, the settings file, the requests and the
// presence link. The browser way depends on a pending id that the engine remembers from its last
// successful start, and the link tests vary how a link relates to that id.
class AccountsSignIn : public AccountsFixture {
 protected:
  // The directory lists this device under another name, so that the sync renames it.
  void list_this_device_as(const std::string& name) {
    // The id comes from the engine, so the engine must be started first. The edit then replaces
    // the whole device list with this one entry.
    std::string id = engine_->endpoint_id();
    dir_->edit(
        [&](wisko_test::FakeAccount& a) { a.devices = Json::array({device_json(id, name)}); });
  }

  // What every completed sign-in must leave behind.
  void expect_signed_in_with_keychain() {
    engine_->wait_for_saves();
    auto looked_up = keyring_->lookup_with_secret_tool();
    ASSERT_TRUE(looked_up) << looked_up.error().chain();
    EXPECT_EQ(*looked_up, std::optional<std::string>(kToken));
    std::string file_text = read_text(file("settings.json"));
    EXPECT_EQ(file_text.find(kToken), std::string::npos);
    EXPECT_EQ(file_text.find("\"token\""), std::string::npos);
    // This check also shows that the file was written at all; an empty file would pass the two
    // before it.
    EXPECT_NE(file_text.find("\"device_id\": \"d1\""), std::string::npos);

    auto s = engine_->settings();
    ASSERT_TRUE(s.token);
    EXPECT_EQ(s.token->reveal(), kToken);
    ASSERT_TRUE(s.user);
    EXPECT_EQ(s.user->id, "u1");

    // Refreshed with the new token: the profile, then the contacts.
    auto me = last_request("GET", "/api/me");
    ASSERT_TRUE(me);
    EXPECT_EQ(me->header("Authorization"), std::optional<std::string>("Bearer tok-fake-0001"));
    auto order = targets("GET");
    // First occurrences are compared because the rename is followed by a second read of both.
    auto first_me = std::find(order.begin(), order.end(), "/api/me");
    auto first_contacts = std::find(order.begin(), order.end(), "/api/contacts");
    EXPECT_LT(first_me - order.begin(), first_contacts - order.begin());

    // The device name synced: the derived name sent, and the profile shows it afterwards.
    auto rename = last_request("POST", "/api/devices/rename");
    ASSERT_TRUE(rename);
    EXPECT_EQ(rename->body, R"({"name":")" + engine_->device_name() + R"("})");
    std::string listed = engine_->read_cache([&](const Cache& c) {
      // An empty string stands for a missing profile or device, so the comparison below fails
      // instead of an empty list being indexed.
      return c.me && !c.me->devices.empty() ? c.me->devices[0].name : std::string();
    });
    EXPECT_EQ(listed, engine_->device_name());

    // The presence link connected.
    EXPECT_TRUE(eventually([&] { return online(); }));
    EXPECT_GE(ws_->accepted(), 1u);
    auto state = last_state();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["logged_in"], true);
  }
};

TEST_F(AccountsSignIn, DeviceCodePendingPendingApprovedEndsSignedIn) {
  WISKO_USE_SECRET_SERVICE(keyring_);
  host_->name = "Desk One";
  // Two polls answer pending before the approval, which gives the false, false, true of the loop
  // below.
  dir_->edit([](wisko_test::FakeAccount& a) { a.pending_polls = 2; });
  ASSERT_TRUE(start_engine(/*real_keyring=*/true));
  // The name must differ from "Desk One", or the sync would have nothing to rename and the shared
  // check would fail.
  list_this_device_as("Old name");

  auto started = run(engine_->login_start());
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(started->device_code, "dc-0001");
  auto start_req = last_request("POST", "/api/auth/device/start");
  ASSERT_TRUE(start_req);
  EXPECT_EQ(start_req->body, R"({"endpoint_id":")" + engine_->endpoint_id() +
                                 R"(","device_name":"Desk One","platform":"linux"})");

  for (bool expected : {false, false, true}) {
    // A pending poll is a success that holds false, not an error, and leaves no token behind. When
    // the third call returns true, the account reads and the rename are already done.
    auto polled = run(engine_->login_poll(started->device_code));
    ASSERT_TRUE(polled) << polled.error().chain();
    EXPECT_EQ(*polled, expected);
    if (!expected) {
      EXPECT_FALSE(engine_->settings().token);
    }
  }
  expect_signed_in_with_keychain();
  // The web view tells the user; the engine does not.
  EXPECT_TRUE(shell_->notifications().empty());
  EXPECT_EQ(shell_->popover_toggles(), 0);
}

TEST_F(AccountsSignIn, BrowserSignInCompletedByTheLinkBack) {
  WISKO_USE_SECRET_SERVICE(keyring_);
  host_->name = "Desk Two";
  ASSERT_TRUE(start_engine(/*real_keyring=*/true));
  list_this_device_as("Old name");

  auto started = run(engine_->login_start_app());
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(started->pending, "p-1");
  EXPECT_EQ(started->to_json()["google_url"], nullptr);

  // Waits for the code exchange, the account reads and the rename as well, so that the presence
  // link is all the shared check still has to wait for.
  run(engine_->handle_deep_link("wisko://auth?pending=p-1&code=code-0001"));
  expect_signed_in_with_keychain();
  ASSERT_EQ(shell_->notifications().size(), 1u);
  EXPECT_EQ(shell_->notifications()[0].title, "Signed in");
  EXPECT_EQ(shell_->notifications()[0].body, "This device is now part of your Wisko account.");
  // The popover was hidden, so a single toggle shows it.
  EXPECT_EQ(shell_->popover_toggles(), 1);

  // The pending sign-in is used up: the same link again is somebody else's.
  run(engine_->handle_deep_link("wisko://auth?pending=p-1&code=code-0001"));
  EXPECT_EQ(notices(), std::vector<std::string>{
                           "That sign-in link was meant for a different Wisko app. Start again "
                           "from this app."});
}

TEST_F(AccountsSignIn, LinksThatAreIgnoredOrForeign) {
  const std::string foreign =
      "That sign-in link was meant for a different Wisko app. Start again from this app.";
  struct Case {
    const char* name;
    const char* link;
    bool start_first;  // a browser sign-in p-1 is pending
    std::vector<std::string> notices;
  };
  // A link counts as a sign-in attempt only with this scheme, the exact host `auth`, and both a
  // pending id and a code. If its id then matches no pending sign-in, the user is told; links that
  // lack one of these parts are ignored without a notice. `%zz` is not an escape of two hex
  // digits, so that link is dropped as unreadable.
  const Case cases[] = {
      {"no sign-in started", "wisko://auth?pending=p-1&code=code-0001", false, {foreign}},
      {"another pending id", "wisko://auth?pending=p-9&code=code-0001", true, {foreign}},
      {"without code", "wisko://auth?pending=p-1", true, {}},
      {"without query", "wisko://auth", true, {}},
      {"share-job", "wisko://share-job?pending=p-1&code=code-0001", true, {}},
      {"other scheme", "https://auth?pending=p-1&code=code-0001", true, {}},
      {"host in other letters", "wisko://Auth?pending=p-1&code=code-0001", true, {}},
      {"not a URL", "not a link", true, {}},
      {"an unreadable escape", "wisko://auth?pending=p-1&code=code%zz", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->clear();
    // The engine goes before the data directory it uses. Both are made anew for each case, so no
    // pending sign-in or setting carries over.
    engine_.reset();
    fs::remove_all(data_dir_);
    ASSERT_TRUE(start_engine());
    if (c.start_first) {
      ASSERT_TRUE(run(engine_->login_start_app()));
    }
    // Drops the start request, so that an empty list below means the link itself caused no call.
    dir_->clear_requests();
    run(engine_->handle_deep_link(c.link));
    EXPECT_EQ(notices(), c.notices);
    EXPECT_TRUE(targets().empty());
    EXPECT_FALSE(engine_->settings().token);
  }
}

TEST_F(AccountsSignIn, PercentEncodedPendingIsComparedDecoded) {
  ASSERT_TRUE(start_engine());
  ASSERT_TRUE(run(engine_->login_start_app()));
  // `%2D` decodes to a hyphen, which gives p-1 and code-0001. `code` appears twice and the later
  // one wins, so x is not sent.
  run(engine_->handle_deep_link("wisko://auth?code=x&pending=p%2D1&code=code%2D0001"));
  auto exchange = last_request("POST", "/api/auth/app/exchange");
  ASSERT_TRUE(exchange);
  EXPECT_NE(exchange->body.find(R"("pending":"p-1","code":"code-0001")"), std::string::npos);
  EXPECT_TRUE(engine_->settings().token);
}

TEST_F(AccountsSignIn, RefusedExchangeGivesItsTextAndKeepsThePendingSignIn) {
  LogCapture log;
  ASSERT_TRUE(start_engine());
  ASSERT_TRUE(run(engine_->login_start_app()));
  run(engine_->handle_deep_link("wisko://auth?pending=p-1&code=wrong"));
  EXPECT_EQ(notices(), std::vector<std::string>{
                           "Sign-in didn't complete: 400 /api/auth/app/exchange: invalid code"});
  EXPECT_NE(
      log.text().find("app sign-in exchange failed: 400 /api/auth/app/exchange: invalid code"),
      std::string::npos);
  EXPECT_FALSE(engine_->settings().token);

  // A later link for the same sign-in still completes it.
  run(engine_->handle_deep_link("wisko://auth?pending=p-1&code=code-0001"));
  EXPECT_TRUE(engine_->settings().token);
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(AccountsSignIn, OnlyTheLastBrowserStartCounts) {
  ASSERT_TRUE(start_engine());
  ASSERT_TRUE(run(engine_->login_start_app()));
  // The second start replaces the pending id, which turns a link for the first one into a foreign
  // link.
  auto second = run(engine_->login_start_app());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pending, "p-2");

  dir_->clear_requests();
  run(engine_->handle_deep_link("wisko://auth?pending=p-1&code=code-0001"));
  EXPECT_EQ(notices(), std::vector<std::string>{
                           "That sign-in link was meant for a different Wisko app. Start again "
                           "from this app."});
  EXPECT_TRUE(calls().empty());

  // A start that fails keeps the pair before it.
  dir_->script("POST", "/api/auth/app/start", Reply::error(503, "busy"));
  auto refused = run(engine_->login_start_app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "503 /api/auth/app/start: busy");
  // The failed start brought no new id to remember, so p-2 is still the pending one and its link
  // completes.
  run(engine_->handle_deep_link("wisko://auth?pending=p-2&code=code-0001"));
  EXPECT_TRUE(engine_->settings().token);
}

TEST_F(AccountsSignIn, PollOutcomesThatFail) {
  struct Case {
    const char* name;
    Reply reply;
    const char* text;
  };
  // The status has to match exactly: an unexpected one, even approved in capitals, is returned in
  // the error text. In an approved reply the token is checked before the user, so the reply that
  // lacks both reports the token.
  const Case cases[] = {
      {"denied", Reply(200, R"({"status":"denied"})"), "device auth denied"},
      {"letter case", Reply(200, R"({"status":"APPROVED"})"), "device auth APPROVED"},
      {"no token", Reply(200, R"({"status":"approved"})"), "missing token"},
      {"no user", Reply(200, R"({"status":"approved","token":"t"})"), "missing user"},
      {"refused", Reply::error(400, "unknown device code"),
       "400 /api/auth/device/poll: unknown device code"},
  };
  ASSERT_TRUE(start_engine());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_->script("POST", "/api/auth/device/poll", c.reply);
    auto polled = run(engine_->login_poll("dc-0001"));
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().message(), c.text);
    // This matters most for the reply with a token but no user: its token must not be kept.
    EXPECT_FALSE(engine_->settings().token);
    EXPECT_FALSE(engine_->settings().user);
  }
}

TEST_F(AccountsSignIn, ATokenTheKeychainRefusesWorksForThisRunAndTheUserIsTold) {
  secrets_->fail_store("storing the token in the keychain: the keychain is locked");
  dir_->edit([](wisko_test::FakeAccount& a) { a.pending_polls = 0; });
  ASSERT_TRUE(start_engine());
  auto polled = run(engine_->login_poll("dc-0001"));
  ASSERT_TRUE(polled) << polled.error().chain();
  EXPECT_TRUE(*polled);
  // The token is held in memory and sent with requests, although the secret store has none.
  EXPECT_TRUE(engine_->settings().token);
  EXPECT_FALSE(secrets_->token());
  auto me = last_request("GET", "/api/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->header("Authorization"), std::optional<std::string>("Bearer tok-fake-0001"));
  EXPECT_EQ(notices(), std::vector<std::string>{
                           "Couldn't save your sign-in to the keyring; you will need to sign in "
                           "again after a restart."});
  engine_->wait_for_saves();
  // The refused token must not end up in the settings file as a fallback.
  EXPECT_EQ(read_text(file("settings.json")).find(kToken), std::string::npos);
}

TEST_F(AccountsSignIn, SigningInAsAnotherUserEmptiesTheOldAccountFirst) {
  // A cached account of user u0 with a contact whose device may send.
  std::string old_contact_device = device_hex('c');
  // The cache file is an array of two elements, the profile first and the contacts second. It is
  // written before the engine starts because that is when the engine loads it.
  Json cache = Json::array();
  cache.push_back({{"user", user_json("u0", "Old")},
                   {"device_id", "d0"},
                   {"devices", Json::array({device_json(device_hex('a'), "Old laptop")})},
                   {"limits", dir_->account().limits},
                   {"usage", dir_->account().usage},
                   {"relays", Json::array()},
                   {"relay_blocked", false}});
  cache.push_back(Json::array(
      {contact_json("u9", "Old friend", "accepted",
                    Json::array({device_json(old_contact_device, "Friend's phone")}))}));
  write_text(file("cache.json"), wisko_base::json::dump(cache));
  ASSERT_TRUE(start_engine());
  // Shows that the old contact was loaded; otherwise its absence later would prove nothing.
  ASSERT_TRUE(
      engine_->read_cache([&](const Cache& c) { return c.peers.count(old_contact_device); }));

  // The new account's contact list cannot be read: nothing of the old one may survive anyway.
  dir_->script("GET", "/api/contacts", Reply::error(500, "down"));
  dir_->edit([](wisko_test::FakeAccount& a) { a.pending_polls = 0; });
  ASSERT_TRUE(run(engine_->login_poll("dc-0001")));
  engine_->read_cache([&](const Cache& c) {
    EXPECT_EQ(c.peers.count(old_contact_device), 0u);
    EXPECT_EQ(c.peers.count(device_hex('a')), 0u);
    EXPECT_TRUE(c.contacts.empty());
    ASSERT_TRUE(c.me);
    EXPECT_EQ(c.me->user.id, "u1");
  });
  // The file matters as much as the memory: a restart would load the old contacts from it.
  EXPECT_EQ(read_text(file("cache.json")).find("Old friend"), std::string::npos);
}

TEST_F(AccountsSignIn, BeforeTheNodeStartedNoAddressIsPublished) {
  ASSERT_TRUE(start_engine());
  ASSERT_TRUE(run(engine_->login_start_app()));
  auto begun = std::chrono::steady_clock::now();
  run(engine_->handle_deep_link("wisko://auth?pending=p-1&code=code-0001"));
  // No pause without a node to settle.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500));
  EXPECT_FALSE(last_request("POST", "/api/devices/addr"));
  // Leaving out the address does not cut the rest of the follow-up short: the account is still
  // read and the presence link connects.
  EXPECT_TRUE(last_request("GET", "/api/me"));
  EXPECT_TRUE(eventually([&] { return online(); }));
}

TEST_F(AccountsSignIn, AVisiblePopoverIsLeftOpen) {
  // Set before the link arrives, since a toggle would hide a popover that is already open.
  shell_->set_popover_visible(true);
  ASSERT_TRUE(start_engine());
  ASSERT_TRUE(run(engine_->login_start_app()));
  run(engine_->handle_deep_link("wisko://auth?pending=p-1&code=code-0001"));
  EXPECT_TRUE(engine_->settings().token);
  EXPECT_EQ(shell_->popover_toggles(), 0);
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

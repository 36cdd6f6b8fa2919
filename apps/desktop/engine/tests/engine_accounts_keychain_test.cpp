// The sign-in token and the keychain over a run: a keychain that could not be read at start is
// read again later, saves leave it alone unless the token changed and never make their caller
// wait for it, and a token that sign-out could not delete is told to the user.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "engine_accounts_fixture.hpp"
#include "wisko_desktop/engine/ui_state.hpp"

namespace wisko_desktop::engine::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotRemoved =
    "Couldn't remove your sign-in from the keyring; this device may be signed in again after a "
    "restart.";

// A keychain whose writes wait until the test opens its gate, as a locked one waits for its
// unlock prompt.
class GatedSecretStore final : public platform::SecretStore {
 public:
  wisko_base::Result<std::optional<SecretToken>> load(platform::Unlock unlock) override {
    return inner.load(unlock);
  }
  wisko_base::Status store(const SecretToken& token, platform::Unlock unlock) override {
    wait_open();
    return inner.store(token, unlock);
  }
  wisko_base::Status remove() override {
    wait_open();
    return inner.remove();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  platform::FakeSecretStore inner;

 private:
  void wait_open() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class AccountsKeychain : public AccountsFixture {
 protected:
  bool has_token(const std::optional<SecretToken>& t) const { return t && t->reveal() == kToken; }
  bool me_asked_with_token() const {
    auto me = last_request("GET", "/api/me");
    return me && me->header("Authorization") == std::optional<std::string>("Bearer tok-fake-0001");
  }
};

TEST_F(AccountsKeychain, AKeychainUnreadableAtStartIsReadAgainAndItsTokenApplied) {
  struct Case {
    const char* name;
    std::function<void()> trigger;
    bool refreshes;  // the account is read at once (else the start's own work does it)
    bool asks;       // the person asked for it: the read may raise the unlock prompt
  };
  const std::vector<Case> cases = {
      {"app_resumed", [this] { run(engine_->resumed()); }, true, false},
      {"network_changed", [this] { run(engine_->network_changed()); }, true, false},
      {"device_code_sign_in", [this] { (void)run(engine_->login_start()); }, false, true},
      {"browser_sign_in", [this] { (void)run(engine_->login_start_app()); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets_->set_token(SecretToken(kToken));
    secrets_->fail_load("the keychain is locked");
    dir_->edit([](wisko_test::FakeAccount& a) { a.session_token = kToken; });
    const int asked_before = secrets_->asking_calls();
    ASSERT_TRUE(start_engine());
    ASSERT_FALSE(engine_->settings().token);
    EXPECT_TRUE(engine_->ui_state().keychain_locked);
    EXPECT_EQ(engine_->ui_state().keychain, "locked");
    EXPECT_EQ(secrets_->asking_calls(), asked_before) << "the start's own read never asks";

    // Still locked: nothing changes, and nothing is written to it.
    c.trigger();
    EXPECT_FALSE(engine_->settings().token);
    EXPECT_FALSE(engine_->client()->token());
    EXPECT_TRUE(engine_->ui_state().keychain_locked);
    EXPECT_EQ(engine_->ui_state().keychain, "locked");
    EXPECT_EQ(secrets_->asking_calls(), asked_before + (c.asks ? 1 : 0));

    // Unlocked meanwhile: the next occasion signs the device in with the stored token.
    secrets_->fail_load(std::nullopt);
    shell_->clear();
    dir_->clear_requests();
    c.trigger();
    EXPECT_TRUE(has_token(engine_->settings().token));
    EXPECT_TRUE(has_token(engine_->client()->token()));
    auto state = last_state();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["logged_in"], true);
    EXPECT_EQ((*state)["keychain_locked"], false);
    EXPECT_EQ((*state)["keychain"], "");
    EXPECT_EQ(secrets_->asking_calls(), asked_before + (c.asks ? 2 : 0));
    if (c.refreshes) {
      EXPECT_TRUE(eventually([&] { return me_asked_with_token(); }));
    }
    engine_->wait_for_saves();
    EXPECT_EQ(secrets_->stores(), 0);
    EXPECT_EQ(secrets_->removes(), 0);
    EXPECT_TRUE(has_token(secrets_->token()));
    engine_->paused();
    engine_.reset();
  }
}

// A keychain whose reads wait until the test lets them answer: as a keyring daemon that takes
// long, or never answers, or shows an unlock prompt nobody answers.
class HeldSecretStore final : public platform::SecretStore {
 public:
  wisko_base::Result<std::optional<SecretToken>> load(platform::Unlock unlock) override {
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.wait(lock, [&] { return released_; });
      --waiting_;
    }
    return inner.load(unlock);
  }
  wisko_base::Status store(const SecretToken& token, platform::Unlock unlock) override {
    return inner.store(token, unlock);
  }
  wisko_base::Status remove() override { return inner.remove(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  platform::FakeSecretStore inner;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int waiting_ = 0;
};

// The start never waits for the keychain: the engine is built while the read is under way, the
// state says so, and nothing the person does meanwhile deletes the token it may hold.
TEST_F(AccountsKeychain, TheStartReadsTheKeychainWithoutWaitingForIt) {
  auto held = std::make_shared<HeldSecretStore>();
  held->inner.set_token(SecretToken(kToken));
  dir_->edit([](wisko_test::FakeAccount& a) { a.session_token = kToken; });
  auto p = parts(dir_->base_url());
  p.secrets = held;
  auto started = std::chrono::steady_clock::now();
  auto made = Engine::create(std::move(p));
  ASSERT_TRUE(made);
  engine_ = made->engine;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(eventually([&] { return held->waiting() == 1; }));
  EXPECT_FALSE(engine_->ui_state().logged_in);
  EXPECT_EQ(engine_->ui_state().keychain, "reading");
  EXPECT_FALSE(engine_->ui_state().keychain_locked);
  engine_->set_notifications(false);  // a save while the read waits
  run(engine_->network_changed());
  engine_->unlock_keychain();  // nothing while a read is under way
  EXPECT_EQ(engine_->ui_state().keychain, "reading");

  held->release();
  engine_->wait_for_saves();
  EXPECT_TRUE(eventually([&] { return engine_->ui_state().logged_in; }));
  EXPECT_EQ(engine_->ui_state().keychain, "");
  EXPECT_TRUE(has_token(engine_->client()->token()));
  engine_->wait_for_saves();
  EXPECT_EQ(held->inner.removes(), 0);
  EXPECT_EQ(held->inner.stores(), 0);
  EXPECT_EQ(held->inner.asking_calls(), 0) << "the start's own read never asks";
  EXPECT_TRUE(has_token(held->inner.token()));
}

// What the start's read found, and what follows: a token that may be stored survives every save
// and network change; the person's "try again" asks once, and applies what it finds.
TEST_F(AccountsKeychain, ALockedOrUnreadableKeychainIsNotSignedOut) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;  // of the start's read
    const char* shown;                   // the state's `keychain`
    bool locked;
  };
  const std::vector<Case> cases = {
      {"locked", "the keychain is locked", "locked", true},
      {"no_answer", "reading the keychain: no answer within 30000 ms", "unreadable", false},
      {"no_service", "reading the keychain: The name org.freedesktop.secrets was not provided",
       "unreadable", false},
      {"empty", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets_->set_token(c.failure ? std::optional<SecretToken>(SecretToken(kToken)) : std::nullopt);
    secrets_->fail_load(c.failure);
    dir_->edit([](wisko_test::FakeAccount& a) { a.session_token = kToken; });
    const int asked_before = secrets_->asking_calls();
    const int removes_before = secrets_->removes();
    ASSERT_TRUE(start_engine());
    EXPECT_FALSE(engine_->ui_state().logged_in);
    EXPECT_EQ(engine_->ui_state().keychain, c.shown);
    EXPECT_EQ(engine_->ui_state().keychain_locked, c.locked);

    for (int i = 0; i < 3; ++i) run(engine_->network_changed());
    engine_->set_notifications(false);
    engine_->save_settings();
    engine_->wait_for_saves();
    EXPECT_EQ(engine_->ui_state().keychain, c.shown) << "survives network changes and saves";
    EXPECT_EQ(secrets_->removes(), removes_before) << "nothing deletes what may be stored";
    EXPECT_EQ(secrets_->asking_calls(), asked_before);

    // The shell's ask once its window is up: only for a locked keychain.
    engine_->unlock_keychain_if_locked();
    engine_->wait_for_saves();
    EXPECT_TRUE(eventually([&] { return engine_->ui_state().keychain == c.shown; }));
    EXPECT_EQ(secrets_->asking_calls(), asked_before + (c.locked ? 1 : 0));

    // Try again, the keychain open now: one ask, and signed in with what it holds.
    secrets_->fail_load(std::nullopt);
    const int asked = secrets_->asking_calls();
    engine_->unlock_keychain();
    engine_->wait_for_saves();
    if (c.failure) {
      EXPECT_TRUE(eventually([&] { return engine_->ui_state().logged_in; }));
      EXPECT_EQ(secrets_->asking_calls(), asked + 1);
      EXPECT_EQ(engine_->ui_state().keychain, "");
    } else {
      EXPECT_EQ(secrets_->asking_calls(), asked) << "known to hold none: nothing to ask";
    }
    EXPECT_TRUE(c.failure ? has_token(secrets_->token()) : !secrets_->token());
    engine_->paused();
    engine_.reset();
  }
}

// An unlock prompt nobody answers, or a keyring that goes away under it: past the time the engine
// gives the read, the state says the keychain did not answer; a later answer still counts.
TEST_F(AccountsKeychain, AnAskNobodyAnswersEndsInAReason) {
  auto held = std::make_shared<HeldSecretStore>();
  held->inner.set_token(SecretToken(kToken));
  held->inner.fail_load("the keychain is locked");
  dir_->edit([](wisko_test::FakeAccount& a) { a.session_token = kToken; });
  auto p = parts(dir_->base_url());
  p.secrets = held;
  p.keychain_answer_limit = 300ms;
  auto made = Engine::create(std::move(p));
  ASSERT_TRUE(made);
  engine_ = made->engine;
  held->release();
  engine_->wait_for_saves();
  ASSERT_EQ(engine_->ui_state().keychain, "locked");

  held->hold();
  engine_->unlock_keychain_if_locked();
  ASSERT_TRUE(eventually([&] { return held->waiting() == 1; }));
  EXPECT_EQ(engine_->ui_state().keychain, "reading");
  engine_->unlock_keychain();  // one prompt at a time
  ASSERT_TRUE(eventually([&] { return engine_->ui_state().keychain == "unreadable"; }));
  EXPECT_EQ(held->waiting(), 1) << "the call still hangs; the engine no longer waits for it";
  // The windows hear of it just after the settings say it.
  std::optional<Json> state;
  ASSERT_TRUE(eventually([&] {
    state = last_state();
    return state && (*state)["keychain"] == "unreadable";
  }));
  EXPECT_EQ((*state)["logged_in"], false);

  // It answers at last, unlocked: signed in.
  held->inner.fail_load(std::nullopt);
  held->release();
  EXPECT_TRUE(eventually([&] { return engine_->ui_state().logged_in; }));
  EXPECT_EQ(held->inner.asking_calls(), 1);
  engine_->wait_for_saves();
  EXPECT_EQ(held->inner.removes(), 0);
}

// Only what the person does may raise the unlock prompt: the start, and each sign-in once; never
// a network change or a resume. Counted on the real Secret Service's bus, in a child (locking
// spoils the keyring for the rest of the process): without a screen its prompts end at once,
// so the calls tell, not windows.
TEST_F(AccountsKeychain, DISABLED_ALockedKeyringInAChild) {
  WISKO_USE_SECRET_SERVICE(keyring_);
  ASSERT_TRUE(keyring_->store_with_secret_tool(kToken));
  ASSERT_TRUE(keyring_->lock_keyring());
  auto calls = keyring_->watch_unlock_calls();
  ASSERT_TRUE(calls) << calls.error().chain();
  dir_->edit([](wisko_test::FakeAccount& a) { a.session_token = kToken; });
  ASSERT_TRUE(start_engine(/*real_keyring=*/true, /*clear_keyring=*/false));
  EXPECT_FALSE(engine_->settings().token);
  EXPECT_TRUE(engine_->ui_state().keychain_locked);
  EXPECT_EQ((*calls)->unlocks(), 0) << "the start's own read never asks";
  // The shell asks once its window is up.
  engine_->unlock_keychain_if_locked();
  engine_->wait_for_saves();
  EXPECT_TRUE(eventually([&] { return engine_->ui_state().keychain == "locked"; }));
  EXPECT_EQ((*calls)->unlocks(), 1) << "the start asks once";
  EXPECT_EQ((*calls)->prompts(), 1);

  for (int i = 0; i < 3; ++i) run(engine_->network_changed());
  run(engine_->resumed());
  EXPECT_EQ((*calls)->unlocks(), 1) << "three network changes and a resume ask nothing";
  EXPECT_EQ((*calls)->prompts(), 1);
  EXPECT_TRUE(engine_->ui_state().keychain_locked);
  EXPECT_TRUE(dir_->requests().empty()) << "signed out, nothing reaches the directory";

  // The person signs in: its read asks once, and the store of its token does not ask again.
  auto started = run(engine_->login_start_app());
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ((*calls)->unlocks(), 2);
  run(engine_->handle_deep_link("wisko://auth?pending=" + started->pending + "&code=code-0001"));
  EXPECT_TRUE(engine_->settings().token) << "signed in for this run";
  EXPECT_FALSE(engine_->ui_state().keychain_locked);
  engine_->wait_for_saves();
  EXPECT_EQ((*calls)->unlocks(), 2);
  EXPECT_EQ((*calls)->prompts(), 2);
  EXPECT_EQ(notices(), std::vector<std::string>{"Couldn't save your sign-in to the keyring; you "
                                                "will need to sign in again after a restart."});
}

TEST(AccountsKeychainLocked, OnlyTheStartAndASignInAskToUnlock) {
  if (auto missing = platform::testing::SecretServiceSession::missing_tools(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  auto run = platform::testing::run_command(
      {"/proc/self/exe", "--gtest_also_run_disabled_tests",
       "--gtest_filter=AccountsKeychain.DISABLED_ALockedKeyringInAChild"},
      "", 120000);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_status, 0) << run->output;
  EXPECT_NE(run->output.find("[  PASSED  ] 1 test"), std::string::npos) << run->output;
}

// Against the real Secret Service, in a child: a keyring daemon that starts afresh over a locked
// login collection holding the token (after a crash, or a login that did not unlock it). The
// engine is built at once, says the keyring is locked, asks once (a prompt without a screen is
// dismissed), deletes nothing on any save or network change; the daemon then goes away, and a
// try again says the keyring did not answer. The token is still stored when the keyring opens.
TEST_F(AccountsKeychain, DISABLED_AKeyringLockedAtItsStartThatGoesAwayInAChild) {
  WISKO_USE_SECRET_SERVICE(keyring_);
  ASSERT_TRUE(keyring_->store_with_secret_tool(kToken));
  ASSERT_TRUE(keyring_->restart_keyring(/*unlocked=*/false));
  auto calls = keyring_->watch_unlock_calls();
  ASSERT_TRUE(calls) << calls.error().chain();
  dir_->edit([](wisko_test::FakeAccount& a) { a.session_token = kToken; });
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_engine(/*real_keyring=*/true, /*clear_keyring=*/false));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(engine_->ui_state().logged_in);
  EXPECT_EQ(engine_->ui_state().keychain, "locked") << "hidden by the lock, not absent";
  EXPECT_EQ((*calls)->unlocks(), 0);

  engine_->unlock_keychain_if_locked();
  engine_->wait_for_saves();
  EXPECT_TRUE(eventually([&] { return engine_->ui_state().keychain == "locked"; }));
  EXPECT_EQ((*calls)->prompts(), 1) << "one unlock prompt";
  const int unlocks = (*calls)->unlocks();
  EXPECT_GE(unlocks, 1);
  for (int i = 0; i < 3; ++i) run(engine_->network_changed());
  engine_->set_notifications(false);
  engine_->wait_for_saves();
  EXPECT_EQ(engine_->ui_state().keychain, "locked");
  EXPECT_EQ((*calls)->unlocks(), unlocks) << "network changes ask nothing";
  EXPECT_EQ((*calls)->prompts(), 1);

  keyring_->stop_keyring();
  engine_->unlock_keychain();
  engine_->wait_for_saves();
  EXPECT_TRUE(eventually([&] { return engine_->ui_state().keychain == "unreadable"; }));
  engine_->save_settings();
  engine_->wait_for_saves();

  ASSERT_TRUE(keyring_->restart_keyring(/*unlocked=*/true));
  EXPECT_EQ(keyring_->lookup_with_secret_tool().value(), kToken) << "the token is still stored";
  engine_->unlock_keychain();
  EXPECT_TRUE(eventually([&] { return engine_->ui_state().logged_in; }));
  EXPECT_TRUE(has_token(engine_->settings().token));
}

TEST(AccountsKeychainLocked, AKeyringLockedAtItsStartKeepsTheToken) {
  if (auto missing = platform::testing::SecretServiceSession::missing_tools(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  auto run = platform::testing::run_command(
      {"/proc/self/exe", "--gtest_also_run_disabled_tests",
       "--gtest_filter=AccountsKeychain.DISABLED_AKeyringLockedAtItsStartThatGoesAwayInAChild"},
      "", 120000);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_status, 0) << run->output;
  EXPECT_NE(run->output.find("[  PASSED  ] 1 test"), std::string::npos) << run->output;
}

// Against the real Secret Service: once the login keyring is locked again (a screen lock), the
// saves that follow a refresh or a setting leave it alone, as the token has not changed; they
// would otherwise each fail on it, or ask to unlock it.
TEST_F(AccountsKeychain, ALockedKeyringIsLeftAloneWhileTheTokenStaysTheSame) {
  WISKO_USE_SECRET_SERVICE(keyring_);
  ASSERT_TRUE(keyring_->store_with_secret_tool(kToken));
  dir_->edit([](wisko_test::FakeAccount& a) { a.session_token = kToken; });
  ASSERT_TRUE(start_engine(true, false));
  ASSERT_TRUE(has_token(engine_->settings().token));
  ASSERT_TRUE(keyring_->lock_keyring());

  LogCapture log;
  run(engine_->refresh());
  engine_->set_auto_accept("u2", true);
  engine_->write_settings([](Settings& s) { s.autostart = true; });
  engine_->save_settings();
  engine_->wait_for_saves();
  EXPECT_TRUE(me_asked_with_token());
  EXPECT_EQ(log.text().find("saving settings"), std::string::npos) << log.text();
  EXPECT_NE(read_text(file("settings.json")).find(R"("autostart": true)"), std::string::npos);
}

TEST_F(AccountsKeychain, SavesWriteTheKeychainOnlyWhenTheTokenChanged) {
  ASSERT_TRUE(signed_in_engine());
  // The refresh's save, a setting's save and a plain save: the token is the one stored.
  run(engine_->refresh());
  engine_->set_auto_accept("u2", true);
  engine_->notification_setup(false, true, true);
  engine_->save_settings();
  engine_->wait_for_saves();
  EXPECT_EQ(secrets_->stores(), 0);
  EXPECT_EQ(secrets_->removes(), 0);

  // A new token is stored once; a failed store is tried again by the next save.
  engine_->write_settings([](Settings& s) { s.set_token(SecretToken("tok-second")); });
  engine_->save_settings();
  engine_->save_settings();
  engine_->wait_for_saves();
  EXPECT_LE(secrets_->stores(), 2);
  const int after_change = secrets_->stores();
  engine_->save_settings();
  engine_->wait_for_saves();
  EXPECT_EQ(secrets_->stores(), after_change);
  ASSERT_TRUE(secrets_->token());
  EXPECT_EQ(secrets_->token()->reveal(), "tok-second");

  secrets_->fail_store("the keychain is locked");
  engine_->write_settings([](Settings& s) { s.set_token(SecretToken("tok-third")); });
  engine_->save_settings();
  engine_->wait_for_saves();
  secrets_->fail_store(std::nullopt);
  const int after_failure = secrets_->stores();
  engine_->save_settings();
  engine_->wait_for_saves();
  EXPECT_EQ(secrets_->stores(), after_failure + 1);
  EXPECT_EQ(secrets_->token()->reveal(), "tok-third");
}

// Setting commands run on the shell's main thread: their save must not hold it while the
// keychain waits (for an unlock prompt, up to its time-out).
TEST_F(AccountsKeychain, ASlowKeychainNeverHoldsTheCaller) {
  auto gated = std::make_shared<GatedSecretStore>();
  auto p = parts(dir_->base_url());
  p.secrets = gated;
  auto made = Engine::create(std::move(p));
  ASSERT_TRUE(made);
  engine_ = made->engine;
  struct Case {
    const char* name;
    std::function<void(Engine&)> op;
  };
  const std::vector<Case> cases = {
      {"save_settings", [](Engine& e) { e.save_settings(); }},
      {"set_auto_accept", [](Engine& e) { e.set_auto_accept("u2", true); }},
      {"notification_setup", [](Engine& e) { e.notification_setup(true, false, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A token the keychain does not hold yet, so that the save has to write it.
    engine_->write_settings([&](Settings& s) { s.set_token(SecretToken(c.name)); });
    auto done = std::async(std::launch::async, [&] { c.op(*engine_); });
    EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
  }
  gated->open();
  engine_->wait_for_saves();
  ASSERT_TRUE(gated->inner.token());
  EXPECT_EQ(gated->inner.token()->reveal(), "notification_setup");
}

TEST_F(AccountsKeychain, ATokenSignOutCouldNotDeleteIsToldAndDeletedLater) {
  struct Case {
    const char* name;
    bool delete_fails;
  };
  for (const auto& c : {Case{"deleted", false}, Case{"delete_fails", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(signed_in_engine());
    shell_->clear();
    secrets_->fail_remove(
        c.delete_fails ? std::optional<std::string>("deleting the token from the keychain: locked")
                       : std::nullopt);
    run(engine_->do_logout(true));
    EXPECT_FALSE(engine_->settings().token);
    EXPECT_EQ(notices(),
              c.delete_fails ? std::vector<std::string>{kNotRemoved} : std::vector<std::string>{});
    EXPECT_EQ(secrets_->token().has_value(), c.delete_fails);
    // The next save tries again.
    secrets_->fail_remove(std::nullopt);
    engine_->save_settings();
    engine_->wait_for_saves();
    EXPECT_FALSE(secrets_->token());
    engine_->paused();
    engine_.reset();
  }
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

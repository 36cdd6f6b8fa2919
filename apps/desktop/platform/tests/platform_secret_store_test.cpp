// The keychain store against a real Secret Service (gnome-keyring on a private session bus),
// checked from outside with secret-tool; and the fake that engine tests use.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "secret_service_session.hpp"
#include "wisko_desktop/platform/secret_store.hpp"

namespace wisko_desktop::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::SecretServiceSession;

constexpr const char* kToken = "tok_3f9a0c1e-live-secret";

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    WISKO_USE_SECRET_SERVICE(session_);
    SecretServiceOptions options;
    options.timeout = std::chrono::seconds(5);
    store_ = make_secret_service_store(options);
    ASSERT_TRUE(store_->remove()) << "each test starts without the item";
  }

  SecretServiceSession* session_ = nullptr;
  std::unique_ptr<SecretStore> store_;
};

TEST_F(SecretService, StoresReadsAndDeletesOneItem) {
  auto none = store_->load(Unlock::never);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none) << "nothing stored yet";

  ASSERT_TRUE(store_->store(SecretToken(kToken), Unlock::never));
  EXPECT_EQ(session_->lookup_with_secret_tool().value(), kToken) << "seen from outside";
  auto found = store_->load(Unlock::never);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->reveal(), kToken);

  ASSERT_TRUE(store_->store(SecretToken("tok_second"), Unlock::ask));
  EXPECT_EQ(session_->lookup_with_secret_tool().value(), "tok_second") << "replaced, not added";

  ASSERT_TRUE(store_->remove());
  EXPECT_EQ(session_->lookup_with_secret_tool().value(), std::nullopt);
  auto gone = store_->load(Unlock::never);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(store_->remove()) << "deleting what is not there is fine";
}

TEST_F(SecretService, ReadsAnItemStoredFromOutside) {
  ASSERT_TRUE(session_->store_with_secret_tool("tok_from_tool"));
  auto found = store_->load(Unlock::never);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().chain());
  EXPECT_EQ((*found)->reveal(), "tok_from_tool");
}

// Locking spoils the keyring for the rest of the process, so this runs in a child of its own:
// the test below starts this binary again with only this case selected.
TEST_F(SecretService, DISABLED_LockedKeyringInAChild) {
  ASSERT_TRUE(store_->store(SecretToken(kToken), Unlock::never));
  ASSERT_TRUE(session_->lock_keyring());
  auto calls = session_->watch_unlock_calls();
  ASSERT_TRUE(calls) << calls.error().chain();

  // Without asking: refused at once, and nothing reaches the service that could raise a prompt.
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto read = store_->load(Unlock::never);
    ASSERT_FALSE(read) << "a locked keyring is unknown, never \"no token\"";
    EXPECT_EQ(read.error().chain(), "the keychain is locked");
    auto stored = store_->store(SecretToken("tok_other"), Unlock::never);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().chain(), "storing the token in the keychain: the keychain is locked");
    // A locked item cannot be deleted: said so, never passed over as nothing to delete.
    auto removed = store_->remove();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().chain(),
              "deleting the token from the keychain: the keychain is locked");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ((*calls)->unlocks(), 0);
  EXPECT_EQ((*calls)->prompts(), 0);

  // Asking: one unlock with its prompt, which a service without a screen dismisses.
  auto read = store_->load(Unlock::ask);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain(), "the keychain is locked");
  EXPECT_EQ((*calls)->unlocks(), 1);
  EXPECT_EQ((*calls)->prompts(), 1);
}

// A daemon that starts afresh with the login collection locked (after a crash, or a login that
// did not unlock it) hides the item from a search by its attributes: that reads as locked, never
// as "no token", nothing deletes the item, and it is there once the collection opens again. Then
// the daemon goes away: calls fail at once, as a keychain that cannot be read.
TEST_F(SecretService, DISABLED_AFreshDaemonOverALockedCollectionInAChild) {
  ASSERT_TRUE(store_->store(SecretToken(kToken), Unlock::never));
  ASSERT_TRUE(session_->restart_keyring(/*unlocked=*/false));
  auto calls = session_->watch_unlock_calls();
  ASSERT_TRUE(calls) << calls.error().chain();

  auto read = store_->load(Unlock::never);
  ASSERT_FALSE(read) << "hidden by the lock, not absent";
  EXPECT_EQ(read.error().chain(), "the keychain is locked");
  auto removed = store_->remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().chain(),
            "deleting the token from the keychain: the keychain is locked");
  auto stored = store_->store(SecretToken("tok_other"), Unlock::never);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().chain(), "storing the token in the keychain: the keychain is locked");
  EXPECT_EQ((*calls)->unlocks(), 0);

  // Asking shows one unlock prompt; without a screen it is dismissed.
  read = store_->load(Unlock::ask);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain(), "the keychain is locked");
  EXPECT_GE((*calls)->unlocks(), 1);
  EXPECT_EQ((*calls)->prompts(), 1);

  ASSERT_TRUE(session_->restart_keyring(/*unlocked=*/true));
  EXPECT_EQ(session_->lookup_with_secret_tool().value(), kToken) << "still stored";
  auto found = store_->load(Unlock::never);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().chain());
  EXPECT_EQ((*found)->reveal(), kToken);

  session_->stop_keyring();
  auto started = std::chrono::steady_clock::now();
  read = store_->load(Unlock::ask);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().chain(), HasSubstr("reading the keychain: "));
  EXPECT_THAT(read.error().chain(), Not(HasSubstr(kToken)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

// Runs one disabled case of this binary in a child process with `env` added.
void run_in_a_child(const std::string& test, const std::vector<std::string>& env) {
  auto run = testing::run_command(
      {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + test}, "", 60000,
      env);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_status, 0) << run->output;
  EXPECT_THAT(run->output, HasSubstr("[  PASSED  ] 1 test")) << run->output;
}

TEST(SecretServiceLocked, ALockedKeyringReadsAsUnknown) {
  if (auto missing = SecretServiceSession::missing_tools(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  run_in_a_child("SecretService.DISABLED_LockedKeyringInAChild", {});
}

TEST(SecretServiceLocked, ACollectionLockedAtTheDaemonsStartReadsAsUnknown) {
  if (auto missing = SecretServiceSession::missing_tools(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  run_in_a_child("SecretService.DISABLED_AFreshDaemonOverALockedCollectionInAChild", {});
}

// With no bus to reach, every call fails, and no failure text carries the token.
TEST(SecretServiceAbsent, DISABLED_NoBusInAChild) {
  auto store = make_secret_service_store({std::chrono::seconds(5)});
  auto read = store->load(Unlock::ask);
  ASSERT_FALSE(read) << "no keychain to ask is unknown";
  EXPECT_THAT(read.error().chain(), HasSubstr("reading the keychain: "));
  auto stored = store->store(SecretToken(kToken), Unlock::ask);
  ASSERT_FALSE(stored);
  EXPECT_THAT(stored.error().chain(), HasSubstr("storing the token in the keychain: "));
  EXPECT_THAT(stored.error().chain(), Not(HasSubstr(kToken)));
  auto removed = store->remove();
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().chain(), HasSubstr("deleting the token from the keychain: "));
}

TEST(SecretServiceAbsent, EveryCallFailsWithoutTheToken) {
  // A child, so that this process's bus connection is never the dead one.
  run_in_a_child("SecretServiceAbsent.DISABLED_NoBusInAChild",
                 {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
}

TEST(FakeSecretStore, HoldsTheTokenAndFailsOnRequest) {
  FakeSecretStore fake;
  EXPECT_EQ(fake.load(Unlock::ask).value(), std::nullopt);
  ASSERT_TRUE(fake.store(SecretToken("t1"), Unlock::never));
  EXPECT_EQ(fake.load(Unlock::never).value()->reveal(), "t1");

  fake.fail_load("the keychain is locked");
  auto read = fake.load(Unlock::never);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "the keychain is locked");
  fake.fail_load(std::nullopt);

  fake.fail_remove("deleting the token from the keychain: denied");
  EXPECT_FALSE(fake.remove());
  EXPECT_EQ(fake.token()->reveal(), "t1") << "a failed delete keeps it";
  fake.fail_remove(std::nullopt);
  EXPECT_TRUE(fake.remove());
  EXPECT_FALSE(fake.token());
  EXPECT_EQ(fake.loads(), 3);
  EXPECT_EQ(fake.stores(), 1);
  EXPECT_EQ(fake.removes(), 2);
  EXPECT_EQ(fake.asking_calls(), 1);
}

}  // namespace
}  // namespace wisko_desktop::platform

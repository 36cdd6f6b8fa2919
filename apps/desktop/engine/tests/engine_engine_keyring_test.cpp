// The sign-in token against a real Secret Service (a private bus and keyring started by the
// test): a token found in settings.json moves into the keychain and leaves the file.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "secret_service_session.hpp"

namespace wisko_desktop::engine::testing {
namespace {

using platform::testing::SecretServiceSession;

class EngineKeyring : public EngineFixture {
 protected:
  void SetUp() override {
    WISKO_USE_SECRET_SERVICE(session_);
    real_ = platform::make_secret_service_store();
    ASSERT_TRUE(real_->remove());
  }

  std::shared_ptr<Engine> real_engine() {
    auto p = parts();
    p.secrets = real_;
    auto made = Engine::create(std::move(p));
    EXPECT_TRUE(made) << (made ? "" : made.error().chain());
    if (made) made->engine->wait_for_saves();  // the start's keychain read
    return made ? made->engine : nullptr;
  }

  SecretServiceSession* session_ = nullptr;
  std::shared_ptr<platform::SecretStore> real_;
};

TEST_F(EngineKeyring, TokenInSettingsFileMovesIntoTheKeychain) {
  write_text(file("settings.json"),
             R"({"token":"tok-moved-1","device_id":"d1","unknown_key":[1,2,3],"autostart":true})");
  auto e = real_engine();
  ASSERT_TRUE(e);

  auto looked_up = session_->lookup_with_secret_tool();
  ASSERT_TRUE(looked_up) << looked_up.error().chain();
  EXPECT_EQ(*looked_up, std::optional<std::string>("tok-moved-1"));

  std::string text = read_text(file("settings.json"));
  EXPECT_EQ(text.find("tok-moved-1"), std::string::npos);
  EXPECT_EQ(text.find("\"token\""), std::string::npos);
  EXPECT_EQ(text.find("unknown_key"), std::string::npos);
  EXPECT_NE(text.find(R"("autostart": true)"), std::string::npos);
  EXPECT_EQ(mode_of(file("settings.json")), 0600u);
  ASSERT_TRUE(e->settings().token);
  EXPECT_EQ(e->settings().token->reveal(), "tok-moved-1");

  // The next start reads it from the keychain; signing out deletes it there.
  auto again = real_engine();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->settings().token);
  EXPECT_EQ(again->settings().token->reveal(), "tok-moved-1");
  again->write_settings([](Settings& s) { s.set_token(std::nullopt); });
  again->save_settings();
  again->wait_for_saves();
  looked_up = session_->lookup_with_secret_tool();
  ASSERT_TRUE(looked_up);
  EXPECT_EQ(*looked_up, std::nullopt);
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

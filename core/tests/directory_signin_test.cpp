/*
 * Runs the client's two sign-in flows against a fake directory service. In the device-code flow
 * the client polls until the answer carries a token; in the browser flow it sends a challenge
 * first and proves itself with the matching verifier at the exchange. Either way the token goes
 * back to the caller, who has to set it on the client before authorised calls work. Where the
 * fake's normal behaviour does not give the answer needed, a reply is scripted just before the
 * call.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fake_directory/fake_directory.hpp"
#include "fake_directory/run_task.hpp"
#include "wisko_core/directory/client.hpp"

namespace {

using namespace wisko_core::directory;
using wisko_test::FakeDirectory;
using wisko_test::Reply;

// Each test gets a fresh fixture, so edits to the fake account and scripted replies do not carry
// over to the next one.
class SignInTest : public ::testing::Test {
 protected:
  // The fake must be started first, because the client is created with its base URL. The client
  // begins without a token.
  void SetUp() override {
    fake_ = FakeDirectory::start();
    client_ = DirectoryClient::create(io_.get_executor(), fake_->base_url(), std::nullopt).value();
  }
  template <class T>
  T run(wisko_base::Task<T> task) {
    // The client was created on the executor of io_, so its tasks have to be run on that same
    // context.
    return wisko_test::run_task(io_, std::move(task));
  }

  // Declared before the client so that it is destroyed after it; the client is built on this
  // context's executor.
  boost::asio::io_context io_;
  std::unique_ptr<FakeDirectory> fake_;
  std::shared_ptr<DirectoryClient> client_;
  wisko_p2p::EndpointId eid_ = wisko_p2p::SecretKey::generate().public_key();
};

TEST_F(SignInTest, DeviceCodeFlowEndToEnd) {
  // The first two polls will answer pending and the third will succeed.
  fake_->edit([](wisko_test::FakeAccount& a) { a.pending_polls = 2; });
  auto started = run(client_->device_auth_start(eid_, "Desk")).value();
  EXPECT_EQ(started.device_code, "dc-0001");
  EXPECT_EQ(started.user_code, "WISK-0001");
  EXPECT_EQ(started.interval_secs, 1u);
  // The first 40 characters stop inside the user code, after `WI`. That is enough to fix the order
  // of the first two keys without spelling out the rest.
  EXPECT_EQ(wisko_base::json::dump(started.to_json()).substr(0, 40),
            R"({"device_code":"dc-0001","user_code":"WI)");

  // There are two layers here: value() requires that the call itself succeeded, and the empty
  // optional inside it means the sign-in is still pending.
  EXPECT_FALSE(run(client_->device_auth_poll(started.device_code)).value());
  EXPECT_FALSE(run(client_->device_auth_poll(started.device_code)).value());
  auto result = run(client_->device_auth_poll(started.device_code)).value();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->token.reveal(), "tok-fake-0001");
  EXPECT_EQ(result->user.name, "Ann");
  EXPECT_EQ(result->device_id, "d1");

  // Unauthorised until the token is set.
  auto refused = run(client_->me());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "401 /api/me: unauthorized");
  // The successful poll did not sign the client in by itself, as the refused call above shows; the
  // caller has to hand the token over.
  client_->set_token(result->token);
  EXPECT_TRUE(run(client_->me()));
}

TEST_F(SignInTest, PollAnswers) {
  const std::string user = R"({"id":"u1","email":"a@x","name":"Ann"})";
  // The status is examined before anything else: a pending answer stays pending even with a token
  // and user beside it, and APPROVED in capitals does not count as approved. Once approved, token
  // and user are required, while a null device_id gives an empty id. A body with no status at all
  // fails earlier, as a decoding error.
  struct Case {
    std::string body;
    std::string outcome;  // "pending", "ok:<device id>", or the error text
  } cases[] = {
      {R"({"status":"pending","token":"t","user":)" + user + "}", "pending"},
      {R"({"status":"APPROVED","token":"t","user":)" + user + "}", "device auth APPROVED"},
      {R"({"status":"denied"})", "device auth denied"},
      {R"({"status":"expired"})", "device auth expired"},
      {R"({"status":"approved","user":)" + user + "}", "missing token"},
      {R"({"status":"approved","token":"t"})", "missing user"},
      {R"({"status":"approved","token":"t","user":)" + user + R"(,"device_id":null})", "ok:"},
      {R"({"status":"approved","token":"t","user":)" + user + R"(,"device_id":"d9"})", "ok:d9"},
      {R"({"token":"t"})", "decoding response of /api/auth/device/poll"},
  };
  for (const auto& c : cases) {
    fake_->script("POST", "/api/auth/device/poll", Reply{200, c.body});
    auto r = run(client_->device_auth_poll("dc-0001"));
    // Folds the three outcomes into one string. The error is tested first and the empty optional
    // second, so the last branch can dereference both; a null device_id ends up as "ok:".
    std::string got = !r ? r.error().message() : !*r ? "pending" : "ok:" + (*r)->device_id;
    EXPECT_EQ(got, c.outcome) << c.body;
  }
}

TEST_F(SignInTest, BrowserFlowWithPkce) {
  auto pkce = make_pkce();
  for (const auto* text : {&pkce.verifier, &pkce.challenge}) {
    // 32 bytes are 256 bits, and at 6 bits a character they fill 43 characters of base64url
    // without padding.
    EXPECT_EQ(text->size(), 43u);
    // Finding nothing outside this alphabet also rules out `+`, `/` and the `=` padding, which
    // would need escaping in a URL.
    EXPECT_EQ(
        text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << *text;
  }
  // Two calls must give different verifiers, since the verifier is the secret that ties the
  // exchange to the client that started it.
  EXPECT_NE(make_pkce().verifier, pkce.verifier);

  // Only the challenge is sent at the start; the verifier stays with the caller until the
  // exchange.
  auto started = run(client_->app_auth_start(eid_, "Desk", pkce.challenge)).value();
  EXPECT_FALSE(started.google_url);
  EXPECT_NE(started.email_url.find(started.pending), std::string::npos);
  // The code is taken straight from the fake's account, in place of the browser step that would
  // deliver it.
  auto code = fake_->account().app_code;

  // A verifier that does not match the challenge is refused by the service.
  auto wrong = run(client_->app_auth_exchange(started.pending, code, make_pkce().verifier));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "400 /api/auth/app/exchange: invalid code verifier");

  // The same pending id and code still work after the refused attempt, so a wrong verifier does
  // not use them up in the fake.
  auto result = run(client_->app_auth_exchange(started.pending, code, pkce.verifier)).value();
  EXPECT_EQ(result.token.reveal(), "tok-fake-0001");
  EXPECT_EQ(result.user.id, "u1");
  EXPECT_EQ(result.device_id, "d1");
  auto exchange = fake_->requests().back();
  EXPECT_EQ(exchange.body, R"({"pending":")" + started.pending + R"(","code":")" + code +
                               R"(","code_verifier":")" + pkce.verifier + R"("})");

  // Unlike the poll, the exchange requires the device id.
  fake_->script("POST", "/api/auth/app/exchange",
                Reply{200, R"({"token":"t","user":{"id":"u1","email":"a@x","name":"Ann"}})"});
  // The arguments can be arbitrary because the scripted reply answers whatever is sent.
  auto missing = run(client_->app_auth_exchange("p", "c", "v"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "decoding response of /api/auth/app/exchange");
}

TEST(Pkce, ChallengeOfTheRfcExample) {
  // The client's function and the fake's own are both held to a fixed known pair. Compared only
  // with each other, they could share a mistake and still agree.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(wisko_test::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace

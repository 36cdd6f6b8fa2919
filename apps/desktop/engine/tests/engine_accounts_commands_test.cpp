// The contact and device commands against the fake directory: the requests they send (ids
// checked before anything goes out), the refresh after a success, and what a failure leaves.

#include <gtest/gtest.h>

#include "engine_accounts_fixture.hpp"

namespace wisko_desktop::engine::testing {
namespace {

// Runs engine commands against an in-process directory and checks three traces they leave: the
// HTTP requests, the engine's cache or settings, and the events sent to the shell. Most tests
// begin with fill_account, which signs in, loads two devices and two contacts, then empties both
// records, so whatever they hold afterwards comes from the command under test. A command is a
// task; run() puts it on the fixture's event loop thread and blocks until its result is there.
// Request lists are compared whole and in order, so an extra or missing read-back fails too.
class AccountsCommands : public AccountsFixture {
 protected:
  const std::string laptop_ = device_hex('a');
  const std::string phone_ = device_hex('f');

  void fill_account() {
    // The account is filled before the refresh below, which is what brings these devices and
    // contacts into the cache.
    dir_->edit([&](wisko_test::FakeAccount& a) {
      a.devices = Json::array({device_json(laptop_, "Laptop"), device_json(phone_, "Phone")});
      a.contacts = Json::array({contact_json("u2", "Bea", "pending_in", Json::array()),
                                contact_json("u3", "Cid", "accepted", Json::array())});
    });
    ASSERT_TRUE(signed_in_engine());
    run(engine_->refresh());
    // Sign-in and refresh leave requests and events of their own; left in place, they would show
    // up in the exact comparisons the tests make.
    dir_->clear_requests();
    shell_->clear();
  }

  std::optional<std::string> status_of(const std::string& user_id) const {
    // An empty result means the contact is not in the cache. The return type is spelled out
    // because the two returns, a string and nullopt, would not deduce to one type.
    return engine_->read_cache([&](const Cache& c) -> std::optional<std::string> {
      for (const auto& ct : c.contacts) {
        if (ct.user.id == user_id) return ct.status;
      }
      return std::nullopt;
    });
  }
};

TEST_F(AccountsCommands, ContactActionsSendTheirRequestAndReadTheContactsBack) {
  fill_account();
  auto accepted = run(engine_->contact_action("u2", "accept"));
  ASSERT_TRUE(accepted) << accepted.error().chain();
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"POST /api/contacts/u2/accept", "GET /api/contacts"}));
  EXPECT_EQ(last_request("POST", "/api/contacts/u2/accept")->body, "");
  // u2 started as "pending_in", so this value can only come from the command's effect.
  EXPECT_EQ(status_of("u2"), std::optional<std::string>("accepted"));
  EXPECT_FALSE(shell_->emitted("wisko://state").empty());

  dir_->clear_requests();
  ASSERT_TRUE(run(engine_->contact_action("u3", "block")));
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"POST /api/contacts/u3/block", "GET /api/contacts"}));
  EXPECT_EQ(status_of("u3"), std::optional<std::string>("blocked"));

  dir_->clear_requests();
  ASSERT_TRUE(run(engine_->contact_action("u3", "remove")));
  // Removal takes the entry out of the cache instead of giving it another status.
  EXPECT_EQ(status_of("u3"), std::nullopt);
}

TEST_F(AccountsCommands, IdsThatCouldChangeThePathAreRefusedBeforeAnyRequest) {
  fill_account();
  struct Case {
    const char* name;
    // Held as a function so that the engine is called inside the loop, one case at a time, under
    // that case's trace.
    std::function<wisko_base::Task<Status>()> command;
  };
  // Put into a path, the user id ".." would turn /api/contacts/../remove into /api/remove, and
  // "../me" would turn a device path into /api/me. The other device ids each break one rule: 64
  // capitals have the right length but the wrong case, 63 small letters are one short.
  const Case cases[] = {
      {"unknown action", [&] { return engine_->contact_action("u2", "delete"); }},
      {"action with a slash", [&] { return engine_->contact_action("u2", "accept/../x"); }},
      {"user id ..", [&] { return engine_->contact_action("..", "remove"); }},
      {"empty user id", [&] { return engine_->contact_action("", "remove"); }},
      {"device id with a path", [&] { return engine_->remove_device("../me"); }},
      {"device id in capitals", [&] { return engine_->remove_device(std::string(64, 'A')); }},
      {"short device id", [&] { return engine_->remove_device(std::string(63, 'a')); }},
      {"empty device id", [&] { return engine_->remove_device(""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = run(c.command());
    EXPECT_FALSE(done);
    // This is the unfiltered record, so even a presence upgrade, which calls() leaves out, would
    // count.
    EXPECT_TRUE(dir_->requests().empty());
    EXPECT_TRUE(shell_->emitted().empty());
  }
}

TEST_F(AccountsCommands, AContactRequestWithoutANoteSendsNull) {
  fill_account();
  ASSERT_TRUE(run(engine_->contact_request(" bo@example.com ", std::nullopt)));
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/contacts/request", "GET /api/contacts"}));
  // The body is compared as text: the spaces around the address go out untouched, and a missing
  // note is an explicit null, not a left-out key.
  EXPECT_EQ(last_request("POST", "/api/contacts/request")->body,
            R"({"email":" bo@example.com ","note":null})");
  dir_->clear_requests();
  ASSERT_TRUE(run(engine_->contact_request("bo@example.com", "hello")));
  EXPECT_EQ(last_request("POST", "/api/contacts/request")->body,
            R"({"email":"bo@example.com","note":"hello"})");
}

TEST_F(AccountsCommands, RemovingADeviceReadsTheProfileBack) {
  fill_account();
  // Without this check, the zero count after the removal would also pass if the phone had never
  // been a peer.
  ASSERT_TRUE(engine_->read_cache([&](const Cache& c) { return c.peers.count(phone_) > 0; }));
  ASSERT_TRUE(run(engine_->remove_device(phone_)));
  EXPECT_EQ(calls(), (std::vector<std::string>{"DELETE /api/devices/" + phone_, "GET /api/me"}));
  EXPECT_EQ(last_request("DELETE", "/api/devices/" + phone_)->body, "");
  engine_->read_cache([&](const Cache& c) {
    ASSERT_TRUE(c.me);
    ASSERT_EQ(c.me->devices.size(), 1u);
    EXPECT_EQ(c.me->devices[0].id, laptop_);
    // The removed device may no longer send.
    EXPECT_EQ(c.peers.count(phone_), 0u);
  });
}

TEST_F(AccountsCommands, AFailedCallIsTheCommandsTextAndRefreshesNothing) {
  fill_account();
  struct Case {
    const char* name;
    // Used three times: to script the refusal, to build the expected error text and to name the
    // one request allowed.
    std::string method, target;
    std::function<wisko_base::Task<Status>()> command;
  };
  const Case cases[] = {
      {"contact action", "POST", "/api/contacts/u2/decline",
       [&] { return engine_->contact_action("u2", "decline"); }},
      {"contact request", "POST", "/api/contacts/request",
       [&] { return engine_->contact_request("x@y", std::nullopt); }},
      {"remove device", "DELETE", "/api/devices/" + phone_,
       [&] { return engine_->remove_device(phone_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_->clear_requests();
    dir_->script(c.method, c.target, Reply::error(409, "not now"));
    auto done = run(c.command());
    ASSERT_FALSE(done);
    // For the first case this reads "409 /api/contacts/u2/decline: not now": status, path, then
    // the directory's own text.
    EXPECT_EQ(done.error().message(), "409 " + c.target + ": not now");
    EXPECT_EQ(calls(), std::vector<std::string>{c.method + " " + c.target});
    EXPECT_TRUE(shell_->emitted().empty());
  }
}

TEST_F(AccountsCommands, RenamingThisDevice) {
  fill_account();
  std::string id = engine_->endpoint_id();
  // The engine's own id is known only once it has been built, so this device joins the account
  // here and not in fill_account.
  dir_->edit([&](wisko_test::FakeAccount& a) {
    a.session_endpoint = id;
    a.devices.push_back(device_json(id, "Old"));
  });

  // A save still under way from the refresh could otherwise change the file after it is read, and
  // the comparison below would fail for the wrong reason.
  engine_->wait_for_saves();
  const std::string before = read_text(file("settings.json"));
  // The last name holds multi-byte UTF-8 blanks, so trimming ASCII whitespace alone would not
  // leave it empty.
  for (const char* blank : {"", "   ", "\t\n", "\xC2\xA0 \xE3\x80\x80"}) {
    auto done = run(engine_->set_device_name(blank));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "name required");
  }
  // Gives a save wrongly started by a blank name time to reach the file before the comparison.
  engine_->wait_for_saves();
  EXPECT_EQ(read_text(file("settings.json")), before);
  EXPECT_TRUE(dir_->requests().empty());

  ASSERT_TRUE(run(engine_->set_device_name("  Studio desk \n")));
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/devices/rename", "GET /api/me"}));
  EXPECT_EQ(last_request("POST", "/api/devices/rename")->body, R"({"name":"Studio desk"})");
  EXPECT_EQ(engine_->settings().device_name, std::optional<std::string>("Studio desk"));
  engine_->wait_for_saves();
  // The quotes belong to the search: a name saved with its outer spaces would not match.
  EXPECT_NE(read_text(file("settings.json")).find("\"Studio desk\""), std::string::npos);
  auto state = last_state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["device_name"], "Studio desk");

  // Refused by the directory: the name is kept here, nothing is read back.
  dir_->clear_requests();
  // The successful rename above emitted a state event, which would break the check for none at the
  // end.
  shell_->clear();
  dir_->script("POST", "/api/devices/rename", Reply::error(400, "name taken"));
  auto refused = run(engine_->set_device_name("Taken"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "400 /api/devices/rename: name taken");
  EXPECT_EQ(engine_->settings().device_name, std::optional<std::string>("Taken"));
  EXPECT_EQ(calls(), std::vector<std::string>{"POST /api/devices/rename"});
  EXPECT_TRUE(shell_->emitted().empty());
}

TEST_F(AccountsCommands, RenamingWhileSignedOutStaysLocal) {
  ASSERT_TRUE(start_engine());
  ASSERT_TRUE(run(engine_->set_device_name("Kitchen")));
  EXPECT_TRUE(dir_->requests().empty());
  EXPECT_EQ(engine_->settings().device_name, std::optional<std::string>("Kitchen"));
  engine_->wait_for_saves();
  EXPECT_NE(read_text(file("settings.json")).find("\"Kitchen\""), std::string::npos);
  // start_engine drops the events of the start, so the single one counted here belongs to the
  // rename.
  EXPECT_EQ(shell_->emitted("wisko://state").size(), 1u);
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

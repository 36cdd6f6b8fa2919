// The decision on incoming offers: who may send, what the directory is asked and how often,
// the account's limits, and where accepted files go.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "engine_offers_fixture.hpp"

namespace wisko_desktop::engine::testing {
namespace {

using wisko_core::Decision;
using wisko_core::RejectReason;

// "accept <folder>", "ask <staging> -> <destination>" or "reject <reason>".
std::string describe(const Decision& d) {
  if (auto* a = std::get_if<Decision::Accept>(&d.value)) return "accept " + a->folder.string();
  if (auto* a = std::get_if<Decision::Ask>(&d.value)) {
    return "ask " + a->staging.string() + " -> " + a->destination.string();
  }
  return "reject " + std::get<Decision::Reject>(d.value).reason.display();
}

std::string resolved_json(const wisko_p2p::EndpointId& id, std::string user_id, std::string name,
                          std::string relation) {
  Json j = {{"user", {{"id", user_id}, {"email", "x@example.com"}, {"name", name}}},
            {"device", {{"id", id.to_hex()}, {"name", "Their device"}, {"platform", "linux"}}},
            {"relation", relation}};
  return wisko_base::json::dump(j);
}

class OfferDecision : public OffersFixture {
 protected:
  void SetUp() override {
    OffersFixture::SetUp();
    set_account();
  }
  fs::path downloads() const { return root_ / "Downloads" / "Wisko"; }
  std::size_t resolves() const { return requests_to("/api/devices/").size(); }
  std::string resolve_target(const wisko_p2p::EndpointId& id) const {
    return "/api/devices/" + id.to_hex() + "/resolve";
  }
};

TEST_F(OfferDecision, WhoMaySend) {
  const fs::path bob_folder = root_ / "From Bob";
  engine_->write_settings([&](Settings& s) {
    s.contact_folders["u1"] = (root_ / "Mine").string();  // never used for own devices
    s.contact_folders["u2"] = bob_folder.string();
    s.auto_accept = {"u3", "u5"};  // not accepted contacts: the switch means nothing
  });
  struct Case {
    const char* name;
    wisko_p2p::EndpointId from;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"own_device", own_, "accept " + downloads().string()},
      {"second_own_device", own2_, "accept " + downloads().string()},
      {"accepted_contact_asks", bob_,
       "ask " + (bob_folder / ".wisko-pending").string() + "/* -> " + bob_folder.string()},
      {"pending_in_contact", cid_, "reject not authorized"},
      {"pending_out_contact", dee_, "reject not authorized"},
      {"blocked_contact", eve_, "reject not authorized"},
      {"stranger", stranger_, "reject not authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = offer(c.from);
    std::string got = describe(decide(o));
    std::string want = c.expected;
    if (auto star = want.find("/*"); star != std::string::npos) {
      want.replace(star, 2, "/" + wisko_core::hex16(o.id));
    }
    EXPECT_EQ(got, want);
  }
  // Nothing of a refused offer reached the download folder, and only Bob's offer was staged.
  EXPECT_FALSE(fs::exists(downloads()));
  EXPECT_EQ(names_in(bob_folder / ".wisko-pending").size(), 1u);
}

TEST_F(OfferDecision, AutoAcceptedContactGoesToItsFolderAtOnce) {
  const fs::path bob_folder = root_ / "From Bob";
  engine_->write_settings([&](Settings& s) {
    s.contact_folders["u2"] = bob_folder.string();
    s.auto_accept = {"u2"};
  });
  EXPECT_EQ(describe(decide(offer(bob2_))), "accept " + bob_folder.string());
  // A folder that is not absolute would land files wherever the program runs.
  engine_->write_settings([&](Settings& s) { s.contact_folders["u2"] = "relative/Bob"; });
  EXPECT_EQ(describe(decide(offer(bob_))), "accept " + downloads().string());
  EXPECT_TRUE(shell_->notifications().empty());
}

TEST_F(OfferDecision, UnknownDeviceIsResolvedAtTheDirectory) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // nothing: the directory does not know the device (404)
    std::string expected;
    bool trusted_after;
  };
  auto x = new_device_id();
  const std::vector<Case> cases = {
      {"own", Reply(200, resolved_json(x, "u1", "Ann", "own")), "accept", true},
      {"contact", Reply(200, resolved_json(x, "u9", "Gus", "contact")), "ask", true},
      {"other_relation", Reply(200, resolved_json(x, "u9", "Gus", "stranger")), "reject", false},
      {"relation_case_differs", Reply(200, resolved_json(x, "u9", "Gus", "Contact")), "reject",
       false},
      {"unknown_to_the_directory", std::nullopt, "reject", false},
      {"directory_error", Reply::error(500, "boom"), "reject", false},
      {"garbage", Reply(200, "<html>not json"), "reject", false},
      {"wrong_shape", Reply(200, R"({"relation":"own"})"), "reject", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = new_device_id();
    if (c.reply) {
      std::string body = c.reply->body;
      // The answer names this sender.
      auto at = body.find(x.to_hex());
      if (at != std::string::npos) body.replace(at, 64, sender.to_hex());
      Reply r = *c.reply;
      r.body = body;
      fake_->script("GET", resolve_target(sender), r);
    }
    fake_->clear_requests();
    auto got = describe(decide(offer(sender)));
    EXPECT_EQ(got.substr(0, got.find(' ')), c.expected) << got;
    EXPECT_EQ(resolves(), 1u);
    EXPECT_EQ(engine_->lookup_device(sender.to_hex()).has_value(), c.trusted_after);
    bool missed = engine_->read_cache(
        [&](const Cache& cache) { return cache.resolve_misses.contains(sender.to_hex()); });
    EXPECT_EQ(missed, !c.trusted_after);

    // A second offer: a trusted device costs no request; a refused one is refused at once.
    fake_->clear_requests();
    auto again = describe(decide(offer(sender)));
    EXPECT_EQ(again.substr(0, again.find(' ')), c.expected) << again;
    EXPECT_EQ(resolves(), 0u);
  }
}

TEST_F(OfferDecision, ResolvedOwnDeviceIsTrustedAsOwn) {
  auto laptop = new_device_id();
  fake_->script("GET", resolve_target(laptop),
                Reply(200, resolved_json(laptop, "u1", "Ann", "own")));
  EXPECT_EQ(describe(decide(offer(laptop))), "accept " + downloads().string());
  auto entry = engine_->read_cache([&](const Cache& c) { return c.peers.at(laptop.to_hex()); });
  EXPECT_EQ(entry, (PeerEntry{"u1", "Ann", "Their device", true, true}));
}

TEST_F(OfferDecision, ARefusedDeviceIsAskedAboutAgainAfterAMinute) {
  auto sender = new_device_id();
  EXPECT_EQ(describe(decide(offer(sender))), "reject not authorized");
  EXPECT_EQ(resolves(), 1u);
  clock_->advance(10s);
  EXPECT_EQ(describe(decide(offer(sender))), "reject not authorized");
  EXPECT_EQ(resolves(), 1u);
  clock_->advance(50s);  // exactly 60 s after the miss
  EXPECT_EQ(describe(decide(offer(sender))), "reject not authorized");
  EXPECT_EQ(resolves(), 2u);
  // By now the directory knows it as a contact's.
  clock_->advance(60s);
  fake_->script("GET", resolve_target(sender),
                Reply(200, resolved_json(sender, "u2", "Bob", "contact")));
  EXPECT_EQ(describe(decide(offer(sender))).substr(0, 3), "ask");
  EXPECT_EQ(resolves(), 3u);
}

TEST_F(OfferDecision, OldMissesAreDropped) {
  auto first = new_device_id();
  (void)decide(offer(first));
  clock_->advance(61s);
  (void)decide(offer(new_device_id()));
  auto misses = engine_->read_cache([](const Cache& c) { return c.resolve_misses; });
  EXPECT_EQ(misses.size(), 1u);
  EXPECT_FALSE(misses.contains(first.to_hex()));
}

TEST_F(OfferDecision, SignedOutRefusesUnknownDevicesWithoutAsking) {
  sign_out();
  auto sender = new_device_id();
  EXPECT_EQ(describe(decide(offer(sender))), "reject not authorized");
  EXPECT_EQ(resolves(), 0u);
  EXPECT_TRUE(engine_->read_cache([](const Cache& c) { return c.resolve_misses.empty(); }));
}

TEST_F(OfferDecision, AnAnswerThatArrivesAfterSignOutTrustsNothing) {
  auto sender = new_device_id();
  fake_->script("GET", resolve_target(sender),
                Reply(200, resolved_json(sender, "u1", "Ann", "own")).after(300ms));
  std::thread out([&] {
    std::this_thread::sleep_for(100ms);
    sign_out();
  });
  EXPECT_EQ(describe(decide(offer(sender))), "reject not authorized");
  out.join();
  EXPECT_FALSE(engine_->lookup_device(sender.to_hex()));
}

TEST_F(OfferDecision, RemovedDeviceIsRefusedOnceTheAccountNoLongerListsIt) {
  EXPECT_EQ(describe(decide(offer(own2_))), "accept " + downloads().string());
  // The account as the next refresh brings it: the desk and Bob's tower are gone.
  auto me = *engine_->read_cache([](const Cache& c) { return c.me; });
  me.devices.pop_back();
  auto contacts = engine_->read_cache([](const Cache& c) { return c.contacts; });
  contacts[0].devices.pop_back();
  set_cache(me, contacts);
  EXPECT_EQ(describe(decide(offer(own2_))), "reject not authorized");
  EXPECT_EQ(describe(decide(offer(bob2_))), "reject not authorized");
  EXPECT_EQ(resolves(), 2u);  // each asked about once, and the directory denied both
  EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(OfferDecision, Limits) {
  struct Case {
    const char* name;
    bool account;
    std::uint64_t max_bytes;
    std::uint64_t offered;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no_limit", true, 0, 1ull << 40, "accept"},
      {"no_account_no_limit", false, 1000, 1ull << 40, "accept"},
      {"exactly_the_limit", true, 1000, 1000, "accept"},
      {"one_over", true, 1000, 1001, "reject transfer too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_account();
    engine_->write_cache([&](Cache& cache) {
      cache.me->limits.max_transfer_bytes = c.max_bytes;
      // Without a node there is nothing to count: the concurrency limit cannot refuse.
      cache.me->limits.max_concurrent_transfers = 1;
      if (!c.account) cache.me.reset();
    });
    auto got = describe(decide(offer(own_, "Big", c.offered)));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
  }
}

TEST_F(OfferDecision, AKnownDeviceNeverWaitsForTheDirectory) {
  struct Case {
    const char* name;
    bool down;  // else it listens but never answers an unknown device
  };
  const std::vector<Case> cases = {{"down", true}, {"silent", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_engine(c.down ? "http://127.0.0.1:1" : fake_->base_url(), 500ms);
    set_account();
    fake_->clear_requests();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(decide(offer(own_))), "accept " + downloads().string());
    EXPECT_EQ(describe(decide(offer(bob_))).substr(0, 3), "ask");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_EQ(resolves(), 0u);
    // An unknown device is refused once the directory gives up, and the engine goes on.
    auto sender = new_device_id();
    if (!c.down) {
      fake_->script("GET", resolve_target(sender), Reply().stalled(Reply::Stall::BeforeStatus));
    }
    EXPECT_EQ(describe(decide(offer(sender))), "reject not authorized");
  }
}

// Fresh keys cost a sender nothing and each costs a look-up under the user's token: at most four
// run at once, from a budget of ten that grows back by one every six seconds; an unknown sender
// beyond either is refused without one.
TEST_F(OfferDecision, LookUpsOfUnknownSendersAreCappedAndRateLimited) {
  auto wrapped = [](wisko_base::Task<Decision> t) -> wisko_base::Task<std::optional<Decision>> {
    co_return co_await std::move(t);
  };
  std::vector<std::future<std::optional<Decision>>> running;
  for (int i = 0; i < 4; ++i) {
    auto sender = new_device_id();
    fake_->script("GET", resolve_target(sender),
                  Reply::error(404, "unknown device").after(std::chrono::milliseconds(600)));
    auto o = offer(sender);
    running.push_back(boost::asio::co_spawn(io_, wrapped(authorizer_->authorize(o.peer, o)),
                                            boost::asio::use_future));
  }
  ASSERT_TRUE(run_until([&] { return resolves() >= 1; }));
  EXPECT_EQ(describe(decide(offer(new_device_id()))), "reject not authorized");
  ASSERT_TRUE(run_until([&] {
    return std::all_of(running.begin(), running.end(),
                       [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
  }));
  EXPECT_EQ(resolves(), 4u);  // none for the fifth

  // Six more spend the budget...
  for (int i = 0; i < 6; ++i) (void)decide(offer(new_device_id()));
  EXPECT_EQ(resolves(), 10u);
  // ...the next one in the same moment is refused without a look-up...
  EXPECT_EQ(describe(decide(offer(new_device_id()))), "reject not authorized");
  EXPECT_EQ(resolves(), 10u);
  // ...and time gives one back every six seconds.
  clock_->advance(6s);
  (void)decide(offer(new_device_id()));
  EXPECT_EQ(resolves(), 11u);
  (void)decide(offer(new_device_id()));
  EXPECT_EQ(resolves(), 11u);
}

TEST_F(OfferDecision, AnEngineThatWentAwayShutsOffers) {
  auto o = offer(own_);
  engine_.reset();
  EXPECT_EQ(describe(decide(o)), "reject shutting down");
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

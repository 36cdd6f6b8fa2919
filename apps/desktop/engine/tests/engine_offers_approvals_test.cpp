// Offers that wait for the user: the answer, the reminder and expiry on the test clock, a second
// offer of the same transfer, a session that went away, and automatic acceptance.

#include <gtest/gtest.h>

#include "engine_offers_fixture.hpp"
#include "wisko_desktop/engine/tray_texts.hpp"

namespace wisko_desktop::engine::testing {
namespace {

using wisko_core::Decision;
using wisko_core::Verdict;

class Approvals : public OffersFixture {
 protected:
  void SetUp() override {
    OffersFixture::SetUp();
    set_account();
  }

  // One offer as the session sees it. The offer is kept so that a test can send the same transfer
  // again, and resetting verdict drops the receiving end, which is how the tests play a session
  // that ended.
  struct Asked {
    wisko_core::OfferSummary offer;
    std::string id;
    std::optional<wisko_base::OneShotReceiver<Verdict>> verdict;
  };
  // Makes an offer that the engine must put to the user. Without o it is a new transfer from the
  // given device; with o that very offer is sent again under its old id. The loop is settled
  // before returning, so that a clock_->advance() right afterwards finds the timer already asleep.
  Asked ask(const wisko_p2p::EndpointId& from, std::optional<wisko_core::OfferSummary> o = {}) {
    Asked a{o ? *o : offer(from, "Holiday", 2048, 4), "", std::nullopt};
    a.id = wisko_core::hex16(a.offer.id);
    auto d = decide(a.offer);
    auto* asked = std::get_if<Decision::Ask>(&d.value);
    EXPECT_TRUE(asked);
    if (asked) a.verdict.emplace(std::move(asked->verdict));
    settle();  // the timer reaches its first sleep
    return a;
  }
  // What the session sees; nothing when the channel was dropped unanswered.
  std::optional<Verdict> verdict_of(Asked& a) { return drive(a.verdict->receive(), 2s); }

  // Keeps the engine's order, which one of the tests below checks.
  std::vector<std::string> waiting() const {
    std::vector<std::string> ids;
    for (auto& i : engine_->approval_infos()) ids.push_back(i.id);
    return ids;
  }
  std::size_t notified(std::string_view title) const {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (auto& x : shell_->notifications()) n += x.title == title;
    return n;
  }
  bool auto_accepts(const std::string& uid) const {
    return engine_->read_settings([&](const Settings& s) { return s.auto_accept.contains(uid); });
  }
};

TEST_F(Approvals, AnOfferThatWaitsIsShownNotifiedAndOpened) {
  auto a = ask(bob_);
  EXPECT_EQ(engine_->approval_infos(),
            (std::vector<UiApproval>{{a.id, "u2", "Bob", "Bob's phone", "Holiday", 2048, 4}}));
  ASSERT_EQ(shell_->notifications().size(), 1u);
  auto n = shell_->notifications()[0];
  EXPECT_EQ(n.title, "Incoming files");
  // The size goes through the same formatter as in the app, so the test does not fix how 2048
  // bytes are written.
  EXPECT_EQ(n.body, "Bob wants to send you Holiday (" + human(2048) + ") — tap to accept");
  EXPECT_TRUE(n.action_type.has_value());
  EXPECT_EQ(shell_->drop_windows(), (std::vector<OpenedDropWindow>{{"contact:u2", "Bob", true}}));
  EXPECT_EQ(shell_->emitted("wisko://state").size(), 1u);
}

TEST_F(Approvals, Answers) {
  // Accepting switches on automatic acceptance for the sender; declining does not.
  for (const Verdict verdict : {Verdict::Accept, Verdict::Decline}) {
    const bool accepted = verdict == Verdict::Accept;
    SCOPED_TRACE(accepted ? "accept" : "decline");
    // The accept round leaves u2 on the list. Without this the offer in the decline round would be
    // accepted without asking, and there would be nothing to answer.
    engine_->write_settings([](Settings& s) { s.auto_accept.clear(); });
    std::error_code ec;
    // With the file gone, what is read below was saved in this round. After a decline nothing is
    // saved, and the missing file reads as an empty text without "u2".
    fs::remove(file("settings.json"), ec);
    fake_->clear_requests();
    auto a = ask(bob_);
    // Forgets the state that the offer itself emitted, so the one checked below comes from the
    // answer.
    shell_->clear();
    EXPECT_TRUE(engine_->resolve_approval(a.id, verdict));
    EXPECT_EQ(verdict_of(a), verdict);
    EXPECT_TRUE(waiting().empty());
    EXPECT_FALSE(shell_->emitted("wisko://state").empty());
    EXPECT_EQ(auto_accepts("u2"), accepted);
    EXPECT_FALSE(engine_->resolve_approval(a.id, verdict));  // answered already

    // Accepting switched on automatic acceptance: saved, and the directory told.
    engine_->wait_for_saves();
    bool saved = read_text(file("settings.json")).find("\"u2\"") != std::string::npos;
    EXPECT_EQ(saved, accepted);
    if (accepted) {
      ASSERT_TRUE(run_until([&] { return !requests_to("/api/contacts/u2/auto-accept").empty(); }));
      EXPECT_EQ(requests_to("/api/contacts/u2/auto-accept")[0].body, R"({"enabled":true})");
      // The next offer from any of Bob's devices is taken without asking.
      auto next = decide(offer(bob2_));
      // The offer comes from another device than the one approved: acceptance is stored for the
      // user and not for a device.
      EXPECT_TRUE(std::holds_alternative<Decision::Accept>(next.value));
    } else {
      // Gives a request sent by mistake the time to arrive; checking at once would pass without
      // proving anything.
      settle();
      EXPECT_TRUE(requests_to("/api/contacts/").empty());
    }
  }
}

// The times add up as 3299 + 1 = 3300 s, which is 55 minutes, for the reminder, and 299 + 1 more =
// 3600 s, one hour, for the expiry. Each limit is tried one second early and then exactly.
TEST_F(Approvals, RemindsOnceThenExpires) {
  auto a = ask(bob_);
  clock_->advance(3299s);
  settle();
  EXPECT_EQ(notified("Still waiting for you"), 0u);
  clock_->advance(1s);
  ASSERT_TRUE(run_until([&] { return notified("Still waiting for you") == 1; }));
  auto reminder = shell_->notifications().back();
  EXPECT_EQ(reminder.body, "Bob is trying to send you Holiday — 5 minutes left to accept.");
  EXPECT_EQ(waiting(), std::vector<std::string>{a.id});

  clock_->advance(299s);
  settle();
  EXPECT_EQ(waiting(), std::vector<std::string>{a.id});
  clock_->advance(1s);
  // Expiry reaches the session as a verdict of its own, unlike a dropped channel, which gives no
  // verdict.
  EXPECT_EQ(verdict_of(a), Verdict::Expire);
  EXPECT_TRUE(waiting().empty());
  EXPECT_FALSE(auto_accepts("u2"));
  clock_->advance(10h);
  settle();
  EXPECT_EQ(notified("Still waiting for you"), 1u);
}

TEST_F(Approvals, AnAnswerAfterTheReminderStopsTheExpiry) {
  auto a = ask(bob_);
  clock_->advance(3300s);
  ASSERT_TRUE(run_until([&] { return notified("Still waiting for you") == 1; }));
  clock_->advance(100s);
  settle();
  EXPECT_TRUE(engine_->resolve_approval(a.id, Verdict::Decline));
  EXPECT_EQ(verdict_of(a), Verdict::Decline);
  clock_->advance(10h);
  settle();
  EXPECT_EQ(notified("Still waiting for you"), 1u);
  // The timer has been cancelled and is not merely ignored: nothing is left sleeping on the clock.
  EXPECT_EQ(clock_->sleepers(), 0u);
}

// On the clock: two offers at 0 s, the first one repeated at 3000 s. At 3300 s the other offer
// gets its reminder, and a surviving old timer would make that two. At 6300 s the repeated offer
// has waited 3300 s of its own and gets its reminder, still 300 s short of expiring.
TEST_F(Approvals, TheSameTransferOfferedAgainReplacesTheWaitingOne) {
  auto first = ask(bob_);
  auto other = ask(bob2_);
  clock_->advance(3000s);
  settle();
  auto second = ask(bob_, first.offer);
  EXPECT_EQ(verdict_of(first), std::nullopt);  // dropped unanswered
  // The repeated offer has the same id as the first but moves behind the other one, since it is
  // taken out and added again.
  EXPECT_EQ(waiting(), (std::vector<std::string>{other.id, first.id}));
  // The replaced offer's timer is gone; the new one counts from the new offer.
  clock_->advance(300s);
  settle();
  EXPECT_EQ(notified("Still waiting for you"), 1u);  // the other offer's only
  clock_->advance(3000s);
  ASSERT_TRUE(run_until([&] { return notified("Still waiting for you") == 2; }));
  EXPECT_TRUE(engine_->resolve_approval(second.id, Verdict::Accept));
  EXPECT_EQ(verdict_of(second), Verdict::Accept);
}

TEST_F(Approvals, AnApprovalWhoseSessionWentIsRemovedAndAnswersFalse) {
  auto a = ask(bob_);
  shell_->clear();
  a.verdict.reset();  // the session ended
  // The engine learns that the receiver is gone when the loop runs, so the test has to drive it.
  ASSERT_TRUE(run_until([&] { return waiting().empty(); }));
  EXPECT_FALSE(shell_->emitted("wisko://state").empty());
  EXPECT_FALSE(engine_->resolve_approval(a.id, Verdict::Accept));
  EXPECT_FALSE(auto_accepts("u2"));
  EXPECT_EQ(clock_->sleepers(), 0u);

  // Answered before the engine noticed: still false, and nothing switched on.
  auto b = ask(bob_);
  b.verdict.reset();
  // The loop has not run since the receiver was dropped, so the offer is still listed here. The
  // answer itself must find that nobody is listening, and return false before it changes the
  // setting.
  EXPECT_FALSE(engine_->resolve_approval(b.id, Verdict::Accept));
  EXPECT_FALSE(auto_accepts("u2"));
  EXPECT_TRUE(waiting().empty());
  settle();
  EXPECT_TRUE(requests_to("/api/contacts/").empty());
}

TEST_F(Approvals, ForgettingAnEndedTransfer) {
  auto a = ask(bob_);
  shell_->clear();
  // Takes the offer away without an answer: the session's receiver gets no verdict, and the timer
  // ends as well.
  engine_->forget_approval(a.id);
  EXPECT_EQ(verdict_of(a), std::nullopt);
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(shell_->emitted("wisko://state").size(), 1u);
  settle();
  EXPECT_EQ(clock_->sleepers(), 0u);
  engine_->forget_approval(a.id);  // nothing left: no state
  EXPECT_EQ(shell_->emitted("wisko://state").size(), 1u);
}

TEST_F(Approvals, UnknownIdsAndVerdicts) {
  EXPECT_FALSE(engine_->resolve_approval("00000000000000000000000000000000", Verdict::Accept));
  auto a = ask(bob_);
  shell_->clear();
  // A value outside the known verdicts is refused before anything is touched, so the offer goes on
  // waiting and no state is emitted.
  EXPECT_FALSE(engine_->resolve_approval(a.id, static_cast<Verdict>(7)));
  EXPECT_EQ(waiting(), std::vector<std::string>{a.id});
  EXPECT_TRUE(shell_->emitted().empty());
}

TEST_F(Approvals, SwitchingAutoAcceptance) {
  struct Case {
    const char* name;
    bool enabled;
    bool changed;
  };
  // The order matters: each case starts from the setting the one before it left, beginning with
  // off. A case that changes nothing neither saves nor tells the directory, but it still emits one
  // state.
  const std::vector<Case> cases = {
      {"off_while_off", false, false},
      {"on", true, true},
      {"on_while_on", true, false},
      {"off", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    shell_->clear();
    std::error_code ec;
    // Removed so that the file's existence afterwards shows whether this case saved.
    fs::remove(file("settings.json"), ec);
    engine_->set_auto_accept("u2", c.enabled);
    EXPECT_EQ(auto_accepts("u2"), c.enabled);
    EXPECT_EQ(shell_->emitted("wisko://state").size(), 1u);
    engine_->wait_for_saves();
    EXPECT_EQ(fs::exists(file("settings.json")), c.changed);
    if (c.changed) {
      ASSERT_TRUE(run_until([&] { return !requests_to("/api/contacts/u2/auto-accept").empty(); }));
      EXPECT_EQ(requests_to("/api/contacts/u2/auto-accept")[0].body,
                std::string(R"({"enabled":)") + (c.enabled ? "true" : "false") + "}");
    } else {
      settle();
      EXPECT_TRUE(fake_->requests().empty());
    }
  }
}

TEST_F(Approvals, TargetsOfSendingDevices) {
  // A device of the user's own is a target by itself, while a contact's device leads to the
  // contact as a whole: bob2_ gives "contact:u2", with no trace of the device. An unknown device
  // has no target.
  EXPECT_EQ(engine_->target_for_peer(own_.to_hex()),
            std::make_pair("device:" + own_.to_hex(), std::string("Ann's laptop")));
  EXPECT_EQ(engine_->target_for_peer(bob2_.to_hex()),
            std::make_pair(std::string("contact:u2"), std::string("Bob")));
  EXPECT_EQ(engine_->target_for_peer(stranger_.to_hex()), std::nullopt);
  // The second value tells whether the device is the user's own.
  EXPECT_EQ(engine_->lookup_device(own_.to_hex()), std::make_pair(std::string("u1"), true));
  EXPECT_EQ(engine_->lookup_device(bob_.to_hex()), std::make_pair(std::string("u2"), false));
  EXPECT_EQ(engine_->lookup_device(cid_.to_hex()), std::nullopt);  // known by name only
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

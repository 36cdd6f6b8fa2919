// The decision and the approval queue under real receive sessions: two nodes on loopback, the
// receiver deciding with the engine. What the sender sees, and what the holding folder and the
// destination hold after each answer.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "engine_offers_fixture.hpp"
#include "wisko_core/config.hpp"
#include "wisko_core/node.hpp"

namespace wisko_desktop::engine::testing {
namespace {

using wisko_core::TransferStatus;
using wisko_core::Verdict;

// A node that refuses everything it is offered: it only sends.
class RefuseAll : public wisko_core::Authorizer {
 public:
  wisko_base::Task<wisko_core::Decision> authorize(const wisko_p2p::EndpointId&,
                                                   const wisko_core::OfferSummary&) override {
    co_return refuse();
  }
  static wisko_core::Decision refuse() {
    return wisko_core::Decision::Reject{wisko_core::RejectReason::not_authorized()};
  }
};

// Here two threads run io_ while the test thread blocks on futures or polls with eventually(). The
// base's drive() and run_until() do not fit, because they call restart(), which asio forbids while
// other threads are inside run().
class OfferSessions : public OffersFixture {
 protected:
  void SetUp() override {
    OffersFixture::SetUp();
    set_account();
    // The threads come before the nodes: start_node blocks on a future that only they can
    // complete.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    sender_ = start_node(std::make_shared<RefuseAll>(), sender_events_);
    receiver_ = start_node(engine_->make_authorizer(), receiver_events_);
    ASSERT_TRUE(sender_ && receiver_);
  }
  void TearDown() override {
    // The engine may share receiver_, so it lets go first; otherwise the reset below would not be
    // the last owner's.
    EngineTestAccess::set_node(*engine_, nullptr);
    sender_.reset();
    receiver_.reset();
    // Both nodes were released while the threads still ran, so handlers posted by their closing
    // can execute. Only then does the loop end, and each thread must be joined before its object
    // is destroyed.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<wisko_core::Node> start_node(std::shared_ptr<wisko_core::Authorizer> policy,
                                               std::optional<wisko_core::EventReceiver>& keep) {
    wisko_core::NodeConfig config;
    // With neither discovery nor relays, the nodes reach each other only through addresses they
    // are given, as receiver_addr() does.
    config.mdns = false;
    config.relays = wisko_core::RelayChoice::disabled();
    auto [tx, rx] = wisko_core::event_queue(io_.get_executor(), wisko_core::kEventQueueCapacity);
    // The receiving end moves into the fixture so that the event queue keeps a reader's end for
    // the whole test, though no test takes events from it.
    keep.emplace(std::move(rx));
    auto started = boost::asio::co_spawn(
        io_, wisko_core::Node::start(std::move(config), std::move(policy), tx),
        boost::asio::use_future);
    auto node = started.get();
    EXPECT_TRUE(node) << (node ? "" : node.error().chain());
    // Null stands for a failed start; the assertion in SetUp stops the test on it.
    return node ? *node : nullptr;
  }

  // The sender's device belongs to the contact Bob.
  void sender_is_bobs() {
    engine_->write_cache([&](Cache& c) {
      c.contacts[0].devices.push_back(device_info(sender_->id(), "Bob's node"));
      // Peers are derived from the account and contacts, so they are rebuilt in the same write.
      // The new device alone in the contact list would leave the sender unknown to decisions.
      c.peers = build_peers(c.me, c.contacts);
    });
  }

  wisko_p2p::EndpointAddr receiver_addr() const {
    wisko_p2p::EndpointAddr out;
    out.id = receiver_->id();
    // Only IPv4 loopback addresses are kept, so the session stays on this machine. If the node
    // lists none, the result carries just the id.
    for (const auto& a : receiver_->addr().ip_addrs()) {
      if (a.address().is_v4() && a.address().to_v4().is_loopback()) out.add(a);
    }
    return out;
  }

  // Returns once the transfer has an id, before the other side has decided, so callers wait for
  // the outcome with sender_ended(). The id is in the hex form that snapshots and approvals use;
  // after a failure it is empty.
  std::string send(const fs::path& file) {
    auto sent =
        boost::asio::co_spawn(io_, sender_->send({file}, receiver_addr()), boost::asio::use_future)
            .get();
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().chain());
    return sent ? wisko_core::hex16(*sent) : "";
  }

  // Polls until `ready` holds; false after `limit`.
  static bool eventually(const std::function<bool()>& ready,
                         std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::optional<wisko_core::TransferSnapshot> on_sender(const std::string& id) const {
    for (auto& t : sender_->transfers()) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
  bool sender_ended(const std::string& id) const {
    auto t = on_sender(id);
    // A transfer that is not listed counts as not ended, so polling simply goes on.
    return t && t->status.is_terminal();
  }

  fs::path downloads() const { return root_ / "Downloads" / "Wisko"; }

  std::optional<wisko_core::EventReceiver> sender_events_, receiver_events_;
  // The guard exists before the threads start and keeps run() from returning whenever io_ has
  // nothing to do.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<wisko_core::Node> sender_, receiver_;
};

TEST_F(OfferSessions, AnUnknownSenderIsRefusedAndLeavesNothing) {
  fs::path file = root_ / "out" / "secret.bin";
  write_text(file, std::string(100000, 'x'));
  auto id = send(file);
  ASSERT_TRUE(eventually([&] { return sender_ended(id); }));
  EXPECT_EQ(on_sender(id)->status,
            TransferStatus::failed("peer rejected the transfer: not authorized"));
  // The holding folder would lie under downloads(), so this also shows that nothing was staged.
  EXPECT_FALSE(fs::exists(downloads()));
  EXPECT_TRUE(engine_->approval_infos().empty());
}

TEST_F(OfferSessions, AnswersToAWaitingOffer) {
  sender_is_bobs();
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> answer;
    std::optional<TransferStatus> sender_sees;  // nothing: completed
  };
  // The accepted case has to stay last: once Bob is accepted automatically, a later offer would
  // never wait for an answer.
  const std::vector<Case> cases = {
      {"declined",
       [this](const std::string& id) {
         EXPECT_TRUE(engine_->resolve_approval(id, Verdict::Decline));
       },
       TransferStatus::failed("declined")},
      {"expired",
       [this](const std::string&) {
         // The approval's timer sleeps before the clock moves.
         EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
         // 3300 s brings the reminder, and the 300 s below complete the 3600 s, the hour named in
         // the text the sender gets.
         clock_->advance(3300s);
         EXPECT_TRUE(eventually([&] {
           return !shell_->notifications().empty() &&
                  shell_->notifications().back().title == "Still waiting for you";
         }));
         // After the reminder the timer has to be asleep again. If the clock moved first, a sleep
         // begun afterwards would be counted from the later time and might not end.
         EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
         clock_->advance(300s);
       },
       TransferStatus::failed("peer rejected the transfer: not accepted within an hour")},
      {"accepted",
       [this](const std::string& id) {
         EXPECT_TRUE(engine_->resolve_approval(id, Verdict::Accept));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own file name, so a file left by one cannot satisfy another's checks.
    fs::path file = root_ / "out" / (std::string(c.name) + ".bin");
    write_text(file, std::string(300000, 'y'));
    auto id = send(file);
    // The offer may still be on its way when send() returns; an answer given before the approval
    // is listed would find nothing to resolve.
    ASSERT_TRUE(eventually([&] { return engine_->approval_infos().size() == 1; }));
    // Bob has no folder set here, so his files are held under the general download folder, in one
    // named by the transfer's id.
    fs::path holding = downloads() / ".wisko-pending" / id;
    EXPECT_TRUE(fs::is_directory(holding));
    // While the user decides, the files go to the holding folder only.
    EXPECT_EQ(names_in(downloads()), std::set<std::string>{".wisko-pending"});

    c.answer(id);
    ASSERT_TRUE(eventually([&] { return sender_ended(id); }));
    auto seen = on_sender(id)->status;
    if (c.sender_sees) {
      EXPECT_EQ(seen, *c.sender_sees);
      // The sender can learn the outcome before the receiver has tidied up, so the removal is
      // waited for, and so is the file's arrival below.
      EXPECT_TRUE(eventually([&] { return !fs::exists(holding); }));
      EXPECT_FALSE(fs::exists(downloads() / file.filename()));
    } else {
      EXPECT_EQ(seen, TransferStatus::completed());
      EXPECT_TRUE(eventually([&] { return fs::exists(downloads() / file.filename()); }));
      EXPECT_EQ(read_text(downloads() / file.filename()), read_text(file));
    }
    EXPECT_TRUE(engine_->approval_infos().empty());
  }
  // Accepting switched automatic acceptance on: the next file goes straight in.
  fs::path next = root_ / "out" / "next.bin";
  write_text(next, "z");
  auto id = send(next);
  // Nobody answers this offer, so its completion alone shows that no approval was needed.
  ASSERT_TRUE(eventually([&] { return sender_ended(id); }));
  EXPECT_EQ(on_sender(id)->status, TransferStatus::completed());
  EXPECT_TRUE(engine_->approval_infos().empty());
}

TEST_F(OfferSessions, RunningTransfersCountAgainstTheConcurrencyLimit) {
  sender_is_bobs();
  // Running transfers are counted on the engine's node. authorizer_ and the one receiver_ uses
  // both belong to this engine, so they see the same count.
  EngineTestAccess::set_node(*engine_, receiver_);
  engine_->write_cache([](Cache& c) {
    c.me->limits.max_concurrent_transfers = 1;
    c.me->limits.max_transfer_bytes = 1000;
  });
  // The decision's refusal text, or "taken".
  auto decision_of = [](std::shared_ptr<wisko_core::Authorizer> policy,
                        wisko_core::OfferSummary o) -> wisko_base::Task<std::string> {
    auto decision = co_await policy->authorize(o.peer, o);
    auto* refused = std::get_if<wisko_core::Decision::Reject>(&decision.value);
    co_return refused ? refused->reason.display() : std::string("taken");
  };
  auto decide_now = [&](wisko_core::OfferSummary o) {
    return boost::asio::co_spawn(io_, decision_of(authorizer_, std::move(o)),
                                 boost::asio::use_future)
        .get();
  };
  // Nothing runs yet, so zero of one is in use.
  EXPECT_EQ(decide_now(offer(own_, "small", 10)), "taken");

  // An offer waiting for the user is received provisionally: one running transfer.
  fs::path file = root_ / "out" / "waiting.bin";
  // One byte is far below the limit of 1000, so this offer cannot be refused for its size.
  write_text(file, "w");
  auto id = send(file);
  ASSERT_TRUE(eventually([&] {
    for (auto& t : receiver_->transfers()) {
      if (t.id == id && t.status == TransferStatus::active()) return true;
    }
    return false;
  }));
  EXPECT_EQ(decide_now(offer(own_, "small", 10)), "peer busy");
  // The size is looked at first.
  EXPECT_EQ(decide_now(offer(own_, "big", 1001)), "transfer too large");
  // Zero means no limit: the waiting transfer still runs, yet the same small offer is taken.
  engine_->write_cache([](Cache& c) { c.me->limits.max_concurrent_transfers = 0; });
  EXPECT_EQ(decide_now(offer(own_, "small", 10)), "taken");

  // The waiting offer is answered and ended, so that no session still holds its approval when
  // the test's runtime goes.
  ASSERT_TRUE(eventually([&] { return !engine_->approval_infos().empty(); }));
  EXPECT_TRUE(engine_->resolve_approval(id, Verdict::Decline));
  EXPECT_TRUE(eventually([&] { return sender_ended(id); }));
}

TEST_F(OfferSessions, SharedItemsKeepTheirFoldersUntilTheTransferEnds) {
  // Bob's other devices are bare ids with no node behind them; this gives him one that can be
  // reached.
  sender_is_bobs();
  // The roles are swapped here: the engine sends through receiver_, and sender_ is the device it
  // sends to.
  EngineTestAccess::set_node(*engine_, receiver_);
  fs::path one = root_ / "share-1", two = root_ / "share-2";
  write_text(one / "a.txt", "a");
  write_text(two / "b.txt", "b");
  EngineTestAccess::outbox(*engine_).hand_over(SharePending{one, {one / "a.txt"}});
  EngineTestAccess::outbox(*engine_).hand_over(SharePending{two, {two / "b.txt"}});

  auto sent = boost::asio::co_spawn(io_, engine_->share_send("user:u2"), boost::asio::use_future);
  auto status = sent.get();
  ASSERT_TRUE(status) << status.error().chain();
  // Both shares have left the hand-over list; from here their folders are found under the
  // transfer's id.
  EXPECT_EQ(EngineTestAccess::outbox(*engine_).handed_over(), 0u);
  // One transfer of both items, still reading them.
  auto transfers = receiver_->transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].total_files, 2u);
  EXPECT_TRUE(fs::exists(one / "a.txt"));
  EXPECT_TRUE(fs::exists(two / "b.txt"));
  // What is kept are the folders, not the files in them, so clearing can remove each folder whole.
  EXPECT_EQ(EngineTestAccess::outbox(*engine_).kept(transfers[0].id),
            (std::vector<fs::path>{one, two}));
  EXPECT_EQ(shell_->drop_windows().back(), (OpenedDropWindow{"contact:u2", "Bob", false}));

  // The test makes this call itself rather than wait for the transfer's end to bring it about.
  engine_->clear_outbox(transfers[0].id);
  EXPECT_FALSE(fs::exists(one));
  EXPECT_FALSE(fs::exists(two));
}

}  // namespace
}  // namespace wisko_desktop::engine::testing

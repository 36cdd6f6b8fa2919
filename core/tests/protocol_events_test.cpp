/*
 * Fixes the JSON and debug forms of transfer events and the delivery rules of the queue that
 * carries them. Two helpers build the same sending transfer, one as a snapshot and one as its
 * expected JSON, so the cases differ mainly in status. The queue tests step an io_context by hand:
 * `poll` takes a sender to its wait and `run` lets it finish. An offer never waits and fails when
 * the queue is full, whereas `send` and `emit` wait for room and give up once the receiver is
 * closed or gone. The last test covers the verdict on an incoming offer.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "wisko_core/authorizer.hpp"
#include "wisko_core/events.hpp"

namespace {

using namespace wisko_core;
using wisko_base::json::dump;
namespace asio = boost::asio;

// Must be an id that `EndpointId::parse` accepts, because the address event parses it; the
// snapshots take it as plain text.
const char* kPeer = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* kId = "00112233445566778899aabbccddeeff";

// Drives `io` until it runs out of work and restarts it, so that one context can serve several
// calls. The task must be able to finish with what is already on `io`, or the call does not
// return.
template <class T>
T run(asio::io_context& io, wisko_base::Task<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

// The destination and the pending approval keep their defaults, which `snapshot_keys` expects as
// null, an empty list and false.
TransferSnapshot send_snapshot(TransferStatus status) {
  TransferSnapshot s;
  s.id = kId;
  s.direction = Direction::Send;
  s.peer = kPeer;
  s.root_name = "Photos";
  s.total_bytes = 300;
  s.total_files = 3;
  s.bytes_done = 100;
  s.files_done = 1;
  s.relayed_bytes = 0;
  s.path = PathKind::Direct;
  s.speed_bps = 42;
  s.status = std::move(status);
  s.started_at = 1700000000;
  return s;
}

// Comes without the outer braces so that an event can put its `type` in front of the same keys.
// The values repeat those of `send_snapshot` and must change with them; `status` is inserted as
// ready-made JSON.
std::string snapshot_keys(const char* status) {
  return std::string(R"("id":")") + kId + R"(","direction":"send","peer":")" + kPeer +
         R"(","root_name":"Photos","total_bytes":300,"total_files":3,"bytes_done":100,)"
         R"("files_done":1,"relayed_bytes":0,"path":"direct","speed_bps":42,"status":)" +
         status +
         R"(,"started_at":1700000000,"dest_dir":null,"dest_paths":[],)"
         R"("pending_approval":false)";
}

TEST(TransferStatusForms, JsonAndDebugTextOfEveryState) {
  struct Case {
    TransferStatus status;
    const char* json;
    const char* debug;
    bool terminal;
  } cases[] = {
      {TransferStatus::preparing(), R"({"state":"preparing"})", "Preparing", false},
      {TransferStatus::connecting(), R"({"state":"connecting"})", "Connecting", false},
      {TransferStatus::waiting_for_peer("waiting for acceptance"),
       R"({"state":"waiting_for_peer","reason":"waiting for acceptance"})",
       R"(WaitingForPeer { reason: "waiting for acceptance" })", false},
      {TransferStatus::active(), R"({"state":"active"})", "Active", false},
      {TransferStatus::completed(), R"({"state":"completed"})", "Completed", true},
      {TransferStatus::failed("declined"), R"({"state":"failed","reason":"declined"})",
       R"(Failed { reason: "declined" })", true},
      {TransferStatus::cancelled(), R"({"state":"cancelled"})", "Cancelled", true},
      {TransferStatus::failed("disk \"full\"\\\n\x01"),
       R"({"state":"failed","reason":"disk \"full\"\\\n\u0001"})",
       R"(Failed { reason: "disk \"full\"\\\n\u{1}" })", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(c.status.to_json()), c.json);
    EXPECT_EQ(c.status.debug_text(), c.debug);
    EXPECT_EQ(c.status.is_terminal(), c.terminal) << c.debug;
  }
}

TEST(TransferStatusForms, DebugTextsDifferExactlyWhenStatusesDo) {
  // Texts that a naive quoting would confuse.
  std::vector<TransferStatus> all = {
      TransferStatus::failed("a\" }"), TransferStatus::failed("a\\\" }"),
      TransferStatus::failed("a"),     TransferStatus::waiting_for_peer("a"),
      TransferStatus::failed(""),      TransferStatus::completed(),
  };
  // Compares each pair, a status with itself included, so equal texts may occur only where i == j.
  // "Failed" and "WaitingForPeer" with the same reason "a", for instance, differ by the name in
  // front.
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < all.size(); ++j) {
      EXPECT_EQ(all[i].debug_text() == all[j].debug_text(), i == j)
          << all[i].debug_text() << " / " << all[j].debug_text();
    }
  }
}

TEST(EnumTexts, DirectionAndPathKind) {
  EXPECT_EQ(dump(to_json(Direction::Send)), R"("send")");
  EXPECT_EQ(dump(to_json(Direction::Receive)), R"("receive")");
  const char* kinds[] = {"unknown", "lan", "direct", "relay"};
  for (std::uint8_t i = 0; i < 4; ++i) {
    EXPECT_EQ(to_string(path_kind_from_byte(i)), kinds[i]);
  }
  // Bytes past the four known kinds fall back to `Unknown` and raise no error.
  EXPECT_EQ(path_kind_from_byte(4), PathKind::Unknown);
  EXPECT_EQ(path_kind_from_byte(255), PathKind::Unknown);
}

TEST(SnapshotJson, SixteenKeysInOrderWithNullDestination) {
  auto s = send_snapshot(TransferStatus::active());
  // Comparing the whole text fixes the order of the keys as well as their values.
  EXPECT_EQ(dump(s.to_json()), "{" + snapshot_keys(R"({"state":"active"})") + "}");

  s.direction = Direction::Receive;
  s.dest_dir = "/home/u/Downloads/Wisko";
  s.dest_paths = {"/home/u/Downloads/Wisko/Photos", "/home/u/Downloads/Wisko/a (2).txt"};
  s.pending_approval = true;
  auto j = s.to_json();
  // Still sixteen with a destination set: an absent one is written as null and not left out, so
  // the number of keys does not depend on the transfer.
  EXPECT_EQ(j.size(), 16u);
  EXPECT_EQ(dump(j["dest_dir"]), R"("/home/u/Downloads/Wisko")");
  EXPECT_EQ(dump(j["dest_paths"]),
            R"(["/home/u/Downloads/Wisko/Photos","/home/u/Downloads/Wisko/a (2).txt"])");
  EXPECT_EQ(j["pending_approval"], true);
  EXPECT_EQ(j["direction"], "receive");
}

TEST(EventJson, EveryVariantIsFlatWithTypeFirst) {
  auto addr = wisko_p2p::EndpointAddr{wisko_p2p::EndpointId::parse(kPeer).value(), {}};
  addr.add(wisko_p2p::parse_socket_addr("192.0.2.7:49152").value());
  // Covers the three forms of `reject_reason`: null for an accepted offer, a plain string, and an
  // object for a free text.
  auto offer = [](bool accepted, std::optional<RejectReason> reason) {
    return Event::IncomingOffer{kId, kPeer, "Photos", 300, 3, accepted, std::move(reason)};
  };
  auto offer_json = [](const char* tail) {
    return std::string(R"({"type":"incoming_offer","id":")") + kId + R"(","peer":")" + kPeer +
           R"(","root_name":"Photos","total_bytes":300,"total_files":3,)" + tail + "}";
  };
  struct Case {
    Event event;
    std::string json;
    // In this table only progress and log events may be lost when the queue is full. Address
    // changes, offers and the final event of a transfer may not.
    bool droppable;
  } cases[] = {
      {Event::AddrChanged{addr},
       std::string(R"({"type":"addr_changed","addr":{"id":")") + kPeer +
           R"(","addrs":[{"Ip":"192.0.2.7:49152"}]}})",
       false},
      {offer(true, std::nullopt), offer_json(R"("accepted":true,"reject_reason":null)"), false},
      {offer(false, RejectReason::busy()), offer_json(R"("accepted":false,"reject_reason":"busy")"),
       false},
      {offer(false, RejectReason::other("t")),
       offer_json(R"("accepted":false,"reject_reason":{"other":"t"})"), false},
      {Event::TransferProgress{send_snapshot(TransferStatus::active())},
       R"({"type":"transfer_progress",)" + snapshot_keys(R"({"state":"active"})") + "}", true},
      {Event::TransferCompleted{send_snapshot(TransferStatus::completed())},
       R"({"type":"transfer_completed",)" + snapshot_keys(R"({"state":"completed"})") + "}", false},
      {Event::TransferFailed{send_snapshot(TransferStatus::failed("declined"))},
       R"({"type":"transfer_failed",)" +
           snapshot_keys(R"({"state":"failed","reason":"declined"})") + "}",
       false},
      {Event::TransferFailed{send_snapshot(TransferStatus::cancelled())},
       R"({"type":"transfer_failed",)" + snapshot_keys(R"({"state":"cancelled"})") + "}", false},
      {Event::Log{"debug", "connect attempt 1 failed: x"},
       R"({"type":"log","level":"debug","message":"connect attempt 1 failed: x"})", true},
  };
  for (const auto& c : cases) {
    // A cancelled transfer travels as `transfer_failed` too; its `state` is what tells it from a
    // real failure.
    EXPECT_EQ(dump(c.event.to_json()), c.json);
    EXPECT_EQ(c.event.may_be_dropped(), c.droppable) << c.json;
  }
}

// `bytes_done` serves as a label here, so that a test can tell which events arrived and in what
// order.
Event progress(std::uint64_t n) {
  auto s = send_snapshot(TransferStatus::active());
  s.bytes_done = n;
  return Event::TransferProgress{s};
}

// Gives 0 for other kinds of event, a value the queue tests do not send, so an unexpected kind
// shows up in the comparison.
std::uint64_t bytes_of(const Event& e) {
  if (auto* p = std::get_if<Event::TransferProgress>(&e.value)) return p->snapshot.bytes_done;
  if (auto* c = std::get_if<Event::TransferCompleted>(&e.value)) return c->snapshot.bytes_done;
  return 0;
}

TEST(EventQueue, FullQueueDropsProgressButTheFinalEventWaitsForRoom) {
  asio::io_context io;
  auto [tx, rx] = event_queue(io.get_executor(), 2);
  // A copied sender feeds the same queue: one event from each uses up the capacity of 2.
  EventSender clone = tx;
  EXPECT_TRUE(tx.offer(progress(1)));
  EXPECT_TRUE(clone.offer(progress(2)));
  EXPECT_FALSE(tx.offer(progress(3)));                          // full: dropped
  EXPECT_FALSE(tx.offer(Event::Log{"debug", "lost as well"}));  // full: dropped

  auto final_event = Event::TransferCompleted{send_snapshot(TransferStatus::completed())};
  final_event.snapshot.bytes_done = 300;
  bool sent = false;
  // The lambda is handed over uncalled, so `co_spawn` keeps it alive as long as its coroutine
  // runs. What it captures are references to locals, so the context has to finish the coroutine
  // before this test returns.
  asio::co_spawn(
      io,
      [&]() -> wisko_base::Task<void> {
        co_await clone.emit(final_event);
        sent = true;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(sent);  // waiting for room

  std::vector<std::uint64_t> got;
  // Kept in a named variable because the coroutine reaches its captures through the lambda, which
  // must outlive the run below.
  auto drain = [&]() -> wisko_base::Task<void> {
    for (int i = 0; i < 3; ++i) got.push_back(bytes_of((co_await rx.receive()).value()));
  };
  run(io, drain());
  EXPECT_TRUE(sent);
  // Reading event 1 makes room, and the waiting final event lines up behind event 2. The refused
  // event 3 and the log line left no trace.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 300}));
  EXPECT_FALSE(rx.try_receive());
}

TEST(EventQueue, ClosedQueueDropsEveryEventAndSendersCarryOn) {
  asio::io_context io;
  auto [tx, rx] = event_queue(io.get_executor(), 4);
  // Closing from the receiving side makes `offer` and `send` return false even though all four
  // places are free.
  rx.close();
  EXPECT_FALSE(tx.offer(progress(1)));
  EXPECT_FALSE(run(io, tx.send(Event::TransferFailed{send_snapshot(TransferStatus::cancelled())})));
  auto carried_on = [&]() -> wisko_base::Task<bool> {
    // Events are built outside the co_await expressions (the g++ 12 rule in base/async.hpp).
    Event failed = Event::TransferFailed{send_snapshot(TransferStatus::cancelled())};
    co_await tx.emit(std::move(failed));
    Event more = progress(2);
    // `emit` reports nothing back, so getting past the first call to this one is the proof that a
    // closed queue does not hold up a sender.
    co_await tx.emit(std::move(more));
    co_return true;
  };
  EXPECT_TRUE(run(io, carried_on()));
}

TEST(EventQueue, DroppingTheReceiverReleasesAWaitingSender) {
  asio::io_context io;
  auto [tx, rx] = event_queue(io.get_executor(), 1);
  EXPECT_TRUE(tx.offer(progress(1)));
  // Three states matter: empty while the send waits, false once it is refused, true if the event
  // had been taken.
  std::optional<bool> result;
  asio::co_spawn(
      io,
      [&, tx = tx]() -> wisko_base::Task<void> {
        Event last = Event::TransferCompleted{send_snapshot(TransferStatus::completed())};
        result = co_await tx.send(std::move(last));
      },
      asio::detached);
  // Takes the send to its wait on the full queue, so the receiver goes away with a sender pending.
  io.poll();
  EXPECT_FALSE(result);
  { auto gone = std::move(rx); }
  io.run();
  EXPECT_EQ(result, false);
}

TEST(VerdictContract, RefusalsAndADroppedSenderCountsAsExpire) {
  EXPECT_EQ(refusal_for(Verdict::Accept), std::nullopt);
  EXPECT_EQ(refusal_for(Verdict::Decline), RejectReason::declined());
  // An expired offer has no reason of its own on the wire; it goes out as `other` with this text.
  EXPECT_EQ(refusal_for(Verdict::Expire), RejectReason::other("not accepted within an hour"));

  asio::io_context io;
  // The task takes the receiver by value, so it lives in the coroutine for as long as the wait
  // lasts.
  auto wait = [](wisko_base::OneShotReceiver<Verdict> rx) -> wisko_base::Task<Verdict> {
    co_return co_await receive_verdict(rx);
  };
  {
    auto [tx, rx] = wisko_base::oneshot<Verdict>();
    tx.send(Verdict::Decline);
    EXPECT_EQ(run(io, wait(std::move(rx))), Verdict::Decline);
  }
  {
    auto [tx, rx] = wisko_base::oneshot<Verdict>();
    { auto dropped = std::move(tx); }
    // A sender that goes away without a verdict must neither leave the wait hanging nor count as
    // consent, so it reads as `Expire`.
    EXPECT_EQ(run(io, wait(std::move(rx))), Verdict::Expire);
  }
}

}  // namespace

/*
 * Checks the record kept for one transfer, the background tasks that hold on to it and the
 * registry that hands it out by id. The snapshot tests drive a state with a hand-moved clock, so
 * that speeds and start times come out as exact numbers. The ticker and watcher tests use real
 * timers on an io_context that the test itself runs. They see that a task has ended by a weak
 * pointer expiring once the test has dropped its own reference to the state.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "node_inner.hpp"
#include "transfer/state.hpp"

namespace {

using namespace wisko_core;
using namespace wisko_core::transfer;
using namespace std::chrono_literals;
namespace asio = boost::asio;

const char* kPeer = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

wisko_p2p::EndpointId peer_id() { return wisko_p2p::EndpointId::parse(kPeer).value(); }

// Time that moves only when a test moves it. Both time points sit behind shared pointers that the
// functions from `clock()` copy, so a state made earlier sees later changes.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> mono =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::shared_ptr<std::chrono::system_clock::time_point> wall =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::seconds(1700000000));

  Clock clock() const {
    return Clock{[m = mono] { return *m; }, [w = wall] { return *w; }};
  }
  // Moves the monotonic time alone: speeds depend on it, while `started_at` comes from the wall
  // clock and stays put.
  void advance(std::chrono::milliseconds d) const { *mono += d; }
};

// First and last byte of the id are set, so that its hex form, ab, 28 zeros, 01, would show a
// reversed or shortened id.
std::shared_ptr<TransferState> make_state(const FakeClock& clock,
                                          Direction direction = Direction::Send,
                                          std::optional<std::filesystem::path> dest = {}) {
  TransferId id{};
  id[0] = 0xab;
  id[15] = 0x01;
  return TransferState::create(id, direction, peer_id(), "Photos", std::move(dest), clock.clock());
}

TEST(TransferSnapshotValues, FreshSendState) {
  FakeClock clock;
  auto s = make_state(clock)->snapshot();
  EXPECT_EQ(s.id, "ab000000000000000000000000000001");
  EXPECT_EQ(s.peer, kPeer);
  EXPECT_EQ(s.direction, Direction::Send);
  EXPECT_EQ(s.root_name, "Photos");
  EXPECT_EQ(s.status, TransferStatus::preparing());
  EXPECT_EQ(s.path, PathKind::Unknown);
  EXPECT_EQ(s.started_at, 1700000000u);
  EXPECT_EQ(s.dest_dir, std::nullopt);
  EXPECT_TRUE(s.dest_paths.empty());
  EXPECT_EQ(s.bytes_done, 0u);
  EXPECT_EQ(s.speed_bps, 0u);

  *clock.wall = std::chrono::system_clock::time_point(-5s);
  EXPECT_EQ(make_state(clock)->snapshot().started_at, 0u);  // before the epoch
}

TEST(TransferSnapshotValues, SpeedIsSampledPerWindowAndSmoothed) {
  // One round: move the clock, add bytes, take a snapshot. The early snapshot at 100 ms must leave
  // its window open, so that all 250 bytes over the full 250 ms give 1000.
  struct Step {
    std::chrono::milliseconds advance;
    std::uint64_t add;
    std::uint64_t speed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first sample is raw, since creation", {{500ms, 1000, 2000}}},
      {"no new sample within 250 ms", {{500ms, 1000, 2000}, {249ms, 5000, 2000}}},
      {"1000 then 2000 gives 1400", {{250ms, 250, 1000}, {250ms, 500, 1400}}},
      {"1 then 0 gives 0", {{1000ms, 1, 1}, {1000ms, 0, 0}}},
      {"a window shorter than 250 ms is not reset by an early snapshot",
       {{100ms, 100, 0}, {150ms, 150, 1000}}},
      {"a huge count saturates the sample",
       {{250ms, std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::uint64_t>::max()}}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto state = make_state(clock);
    for (const auto& step : c.steps) {
      clock.advance(step.advance);
      state->add_bytes(step.add);
      EXPECT_EQ(state->snapshot().speed_bps, step.speed) << c.name;
    }
  }
}

TEST(TransferSnapshotValues, TerminalReportsNoSpeedButKeepsCounters) {
  FakeClock clock;
  auto state = make_state(clock);
  state->total_bytes = 1000;
  state->files_done = 2;
  clock.advance(500ms);
  state->add_bytes(1000);
  EXPECT_EQ(state->snapshot().speed_bps, 2000u);
  EXPECT_TRUE(state->set_status(TransferStatus::completed()));
  clock.advance(500ms);
  auto s = state->snapshot();
  EXPECT_EQ(s.speed_bps, 0u);
  EXPECT_EQ(s.bytes_done, 1000u);
  EXPECT_EQ(s.files_done, 2u);
  EXPECT_EQ(s.total_bytes, 1000u);
}

// Until the first confirmation the locally counted bytes are shown, from then on the confirmed
// ones. A later, lower confirmation is dropped.
TEST(TransferSnapshotValues, DisplayedBytesFollowTheReceiversConfirmation) {
  FakeClock clock;
  auto state = make_state(clock);
  state->add_bytes(500);
  EXPECT_EQ(state->snapshot().bytes_done, 500u);
  state->set_remote_done(200);
  EXPECT_EQ(state->snapshot().bytes_done, 200u);  // steps back to what the receiver holds
  state->set_remote_done(100);
  EXPECT_EQ(state->remote_done_bytes, 200u);  // never lowered
  EXPECT_EQ(state->snapshot().bytes_done, 200u);

  // A confirmation of 0 still counts as seen.
  auto other = make_state(clock);
  // This is why `remote_seen` is kept apart from the number: testing for a non-zero confirmation
  // would go on showing the 50 local bytes.
  other->add_bytes(50);
  other->set_remote_done(0);
  EXPECT_TRUE(other->remote_seen);
  EXPECT_EQ(other->snapshot().bytes_done, 0u);

  // A confirmation below the last sample gives a sample of 0, not a wrap-around.
  auto dip = make_state(clock);
  // The shown count falls from 1000 to 10 between two samples. With the difference taken as 0, the
  // speed becomes 0.6 * 1000 = 600.
  clock.advance(1000ms);
  dip->add_bytes(1000);
  EXPECT_EQ(dip->snapshot().speed_bps, 1000u);
  dip->set_remote_done(10);
  clock.advance(1000ms);
  EXPECT_EQ(dip->snapshot().speed_bps, 600u);
}

TEST(TransferSnapshotValues, RelayedBytesCountOnlyOnARelayPath) {
  FakeClock clock;
  for (auto kind : {PathKind::Unknown, PathKind::Lan, PathKind::Direct, PathKind::Relay}) {
    auto state = make_state(clock);
    state->set_path_kind(kind);
    state->add_bytes(10);
    auto s = state->snapshot();
    EXPECT_EQ(s.bytes_done, 10u);
    EXPECT_EQ(s.relayed_bytes, kind == PathKind::Relay ? 10u : 0u) << to_string(kind);
    EXPECT_EQ(s.path, kind);
  }
  auto state = make_state(clock);
  state->path = 9;  // out of range reads as unknown
  EXPECT_EQ(state->snapshot().path, PathKind::Unknown);
}

// The start of a valid sequence becomes one replacement character, other bad bytes one each. e2 82
// could have grown into a character and gives one; ed cannot be followed by a0, so ed a0 80 gives
// three; c0 starts nothing, so c0 af gives two. The literals are split before the b because it
// would otherwise be read as part of the hex escape.
TEST(TransferSnapshotValues, PathsAreShownWithInvalidBytesReplaced) {
  struct Case {
    const char* raw;
    const char* shown;
  } cases[] = {
      {"/tmp/plain", "/tmp/plain"},
      {"/tmp/a\xff"
       "b",
       "/tmp/a\uFFFD"
       "b"},
      {"/tmp/\xe2\x82", "/tmp/\uFFFD"},                  // truncated sequence: one replacement
      {"/tmp/\xed\xa0\x80", "/tmp/\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"/tmp/\xc0\xaf", "/tmp/\uFFFD\uFFFD"},            // overlong
      {"/tmp/\xf0\x9f\x98\x80", "/tmp/\xf0\x9f\x98\x80"},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    auto state = make_state(clock, Direction::Receive, std::filesystem::path(c.raw));
    state->set_dest_paths({std::filesystem::path(c.raw), "/tmp/x"});
    auto s = state->snapshot();
    EXPECT_EQ(s.dest_dir, c.shown);
    EXPECT_EQ(s.dest_paths, (std::vector<std::string>{c.shown, "/tmp/x"}));
  }
}

// Each final status gets a state of its own, since none can be left again. A refused change
// returns false and leaves the status as it was.
TEST(TransferStatusUpdates, TerminalIsFinalAndStaleSessionsAreIgnored) {
  FakeClock clock;
  for (auto final_status :
       {TransferStatus::completed(), TransferStatus::failed("x"), TransferStatus::cancelled()}) {
    auto state = make_state(clock);
    EXPECT_TRUE(state->set_status(TransferStatus::active()));
    EXPECT_TRUE(state->set_status(final_status));
    EXPECT_TRUE(state->is_terminal());
    EXPECT_FALSE(state->set_status(TransferStatus::failed("later")));
    EXPECT_FALSE(state->set_status(TransferStatus::waiting_for_peer("later")));
    EXPECT_EQ(state->status(), final_status);
  }

  // Beginning a second session makes the first stale at once, so a replaced session cannot put its
  // waiting status over the active one of its successor.
  auto state = make_state(clock);
  auto old_session = state->begin_session();
  auto new_session = state->begin_session();
  EXPECT_FALSE(state->is_current_session(old_session));
  EXPECT_TRUE(state->set_status_for_session(new_session, TransferStatus::active()));
  EXPECT_FALSE(state->set_status_for_session(old_session, TransferStatus::waiting_for_peer("x")));
  EXPECT_EQ(state->status(), TransferStatus::active());
}

wisko_p2p::TransportAddr ip(const char* text) { return wisko_p2p::parse_socket_addr(text).value(); }
wisko_p2p::TransportAddr relay() { return wisko_p2p::RelayUrl::parse("https://r.example").value(); }
wisko_p2p::TransportAddr custom() { return wisko_p2p::CustomAddr{7, {1}}; }

TEST(PathKinds, AddressClassification) {
  struct Case {
    const char* addr;
    PathKind kind;
  } cases[] = {
      {"10.1.2.3:1", PathKind::Lan},
      {"172.16.0.1:1", PathKind::Lan},
      {"172.31.255.255:1", PathKind::Lan},
      {"172.32.0.1:1", PathKind::Direct},
      {"172.15.255.255:1", PathKind::Direct},
      {"192.168.1.1:1", PathKind::Lan},
      {"192.169.0.1:1", PathKind::Direct},
      {"169.254.1.1:1", PathKind::Lan},
      {"127.0.0.2:1", PathKind::Lan},
      {"100.64.0.1:1", PathKind::Direct},
      {"8.8.8.8:1", PathKind::Direct},
      {"[::1]:1", PathKind::Lan},
      {"[fd00::1]:1", PathKind::Lan},
      {"[fc00::1]:1", PathKind::Lan},
      {"[fe80::1]:1", PathKind::Lan},
      {"[febf::1]:1", PathKind::Lan},
      {"[fec0::1]:1", PathKind::Direct},
      {"[2001:db8::1]:1", PathKind::Direct},
      {"[::ffff:192.168.1.1]:1", PathKind::Direct},
  };
  for (const auto& c : cases) EXPECT_EQ(path_kind_of(ip(c.addr)), c.kind) << c.addr;
  EXPECT_EQ(path_kind_of(relay()), PathKind::Relay);
  EXPECT_EQ(path_kind_of(custom()), PathKind::Unknown);
}

// A selected path decides alone, even when its kind is unknown. Without one, unknown kinds are
// passed over until a known one is found.
TEST(PathKinds, SelectedPathWinsElseFirstKnown) {
  struct Case {
    const char* name;
    std::vector<NetworkPath> paths;
    PathKind kind;
  } cases[] = {
      {"no paths", {}, PathKind::Unknown},
      {"first known",
       {{custom(), false}, {ip("8.8.8.8:1"), false}, {relay(), false}},
       PathKind::Direct},
      {"selected relay beats an earlier direct path",
       {{ip("8.8.8.8:1"), false}, {relay(), true}},
       PathKind::Relay},
      {"selected unknown stays unknown",
       {{ip("8.8.8.8:1"), false}, {custom(), true}},
       PathKind::Unknown},
      {"only unknown", {{custom(), false}}, PathKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(current_path_kind(c.paths), c.kind) << c.name;
}

// Runs `io` until `done()` holds; false if it did not within a few seconds.
template <class Pred>
bool run_until(asio::io_context& io, Pred done) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Each turn runs at most one handler and waits at most 10 ms, so `done` is asked again soon even
  // when nothing happens.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // An io_context that ran out of work stays stopped, and would run nothing posted since then
    // until it is restarted.
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  return true;
}

// With an hour between ticks, an event within the five seconds can only be the one sent at the
// start. The ticker then waits for its next tick, still owning the state after the test lets go.
TEST(ProgressTicker, FirstEventAtOnceThenEndsAtTerminal) {
  asio::io_context io;
  FakeClock clock;
  auto [tx, rx] = event_queue(io.get_executor(), 8);
  auto state = make_state(clock);
  std::weak_ptr<TransferState> alive = state;
  spawn_progress_ticker(io.get_executor(), state, tx, 1h);  // only the first tick can come
  std::optional<Event> first;
  // The predicate takes the event out of the queue and keeps it. The wait ends on the first one
  // found, so none is overwritten.
  ASSERT_TRUE(run_until(io, [&] { return (first = rx.try_receive()).has_value(); }));
  auto* p = std::get_if<Event::TransferProgress>(&first->value);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->snapshot.id, state->snapshot().id);
  state.reset();
  EXPECT_FALSE(alive.expired());  // the ticker still holds it
}

// An event that cannot be queued must neither end the ticker nor block it. One run fills the
// single place with the first tick, the other closes the queue before the ticker starts.
TEST(ProgressTicker, KeepsRunningThroughAFullOrClosedQueueUntilTerminal) {
  for (bool closed : {false, true}) {
    asio::io_context io;
    FakeClock clock;
    auto [tx, rx] = event_queue(io.get_executor(), 1);
    if (closed) rx.close();
    auto state = make_state(clock);
    std::weak_ptr<TransferState> alive = state;
    spawn_progress_ticker(io.get_executor(), state, tx, 1ms);
    // Several ticks pass with nowhere to put their events.
    auto until = std::chrono::steady_clock::now() + 30ms;
    run_until(io, [&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_FALSE(alive.expired()) << closed;
    EXPECT_EQ(rx.try_receive().has_value(), !closed);  // only the first fitted
    // The status has to change before the test drops its pointer. A later tick then finds the
    // transfer finished, and the ticker releases the last reference.
    state->set_status(TransferStatus::failed("x"));
    state.reset();
    EXPECT_TRUE(run_until(io, [&] { return alive.expired(); })) << closed;
  }
}

// A connection whose paths and end the test controls. `paths()` returns a copy made under the
// lock, so a later `set_paths` cannot change what a reader holds.
class FakeConnection : public ConnectionPaths {
 public:
  std::vector<NetworkPath> paths() const override {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  wisko_base::Task<void> closed() override { co_await closed_.wait(); }
  void set_paths(std::vector<NetworkPath> p) {
    std::lock_guard lock(mutex_);
    paths_ = std::move(p);
  }
  void close() { closed_.cancel(); }

 private:
  mutable std::mutex mutex_;
  std::vector<NetworkPath> paths_;
  wisko_base::CancellationToken closed_;
};

TEST(PathWatcher, SamplesAtOnceAndEndsOnCancelCloseOrTerminal) {
  enum class End { Cancel, Close, Terminal };
  for (auto end : {End::Cancel, End::Close, End::Terminal}) {
    asio::io_context io;
    FakeClock clock;
    auto state = make_state(clock);
    auto connection = std::make_shared<FakeConnection>();
    connection->set_paths({{relay(), true}});
    std::weak_ptr<TransferState> alive = state;
    // With an hour between samples, only the cancel or the close itself can end the watcher in
    // time. The terminal run needs short intervals, because it waits for a second sample to show
    // the changed path.
    auto interval = end == End::Terminal ? 1ms : 1h;
    spawn_path_watcher(io.get_executor(), state, connection, interval);
    ASSERT_TRUE(run_until(io, [&] { return state->path_kind() == PathKind::Relay; }));
    if (end == End::Terminal) {
      connection->set_paths({{ip("192.168.0.2:9"), true}});
      ASSERT_TRUE(run_until(io, [&] { return state->path_kind() == PathKind::Lan; }));
      state->set_status(TransferStatus::completed());
    } else if (end == End::Cancel) {
      state->cancel.cancel();
    } else {
      connection->close();
    }
    // The watcher now holds the last strong reference, so expiry means that it has ended.
    state.reset();
    EXPECT_TRUE(run_until(io, [&] { return alive.expired(); })) << static_cast<int>(end);
  }
}

// The order of the members matters: the queue needs the executor of `io`, and `inner` takes the
// queue's sending end.
struct RegistryFixture : ::testing::Test {
  asio::io_context io;
  std::pair<EventSender, EventReceiver> queue = event_queue(io.get_executor());
  Inner inner{nullptr, queue.first, 4};

  static TransferId id_of(std::uint8_t n) {
    TransferId id{};
    id[0] = n;
    return id;
  }
};

// Each round uses a new id, so that there is a state to create. Callers that looked and inserted
// in separate steps could create two, which the count and the pointer comparison would show.
TEST_F(RegistryFixture, RacingCallersShareOneNewState) {
  constexpr int kThreads = 8;
  for (std::uint8_t round = 0; round < 50; ++round) {
    std::barrier start(kThreads);
    std::vector<Inner::StateLookup> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The barrier makes the calls overlap. Each thread writes its own element of `got`, which
        // needs no lock, and the elements are read only after the joins.
        start.arrive_and_wait();
        got[t] = inner.get_or_create_state(id_of(round), Direction::Receive, peer_id(), "x",
                                           std::filesystem::path("/d" + std::to_string(t)));
      });
    }
    for (auto& th : threads) th.join();
    int created = 0;
    for (const auto& g : got) {
      created += g.created;
      EXPECT_EQ(g.state, got[0].state);
    }
    EXPECT_EQ(created, 1);
  }
}

// An unfinished state is handed back as it was made, whatever the later call passes; a terminal
// one gives way to a new state under the same id.
TEST_F(RegistryFixture, UnfinishedIsReusedAndFinishedIsReplaced) {
  auto first = inner.get_or_create_state(id_of(1), Direction::Receive, peer_id(), "a", "/first");
  ASSERT_TRUE(first.created);
  first.state->set_status(TransferStatus::active());
  auto again = inner.get_or_create_state(id_of(1), Direction::Receive, peer_id(), "b", "/second");
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.state, first.state);
  EXPECT_EQ(again.state->dest_dir(), std::filesystem::path("/first"));  // the new one discarded
  EXPECT_TRUE(again.state->belongs_to(peer_id(), Direction::Receive));
  EXPECT_FALSE(again.state->belongs_to(peer_id(), Direction::Send));

  for (auto final_status :
       {TransferStatus::completed(), TransferStatus::failed("x"), TransferStatus::cancelled()}) {
    // The first round finds the active state from above here, later rounds the preparing one left
    // by the round before. Both are unfinished and can take the final status.
    auto old = inner.get_or_create_state(id_of(1), Direction::Receive, peer_id(), "a", "/a");
    old.state->set_status(final_status);
    std::weak_ptr<TransferState> released = old.state;
    old.state.reset();
    // In the first round these two still point to the same state as `old`. Unless they let go, the
    // weak pointer could not show that the registry did.
    first.state.reset();
    again.state.reset();
    auto fresh = inner.get_or_create_state(id_of(1), Direction::Receive, peer_id(), "c", "/c");
    EXPECT_TRUE(fresh.created) << final_status.debug_text();
    EXPECT_EQ(fresh.state->status(), TransferStatus::preparing());
    EXPECT_EQ(fresh.state->root_name(), "c");
    EXPECT_TRUE(released.expired());
    auto count = inner.with_transfers([](TransferMap& m) { return m.size(); });
    EXPECT_EQ(count, 1u);
  }
}

}  // namespace

/*
 * Checks the bounded queue between the presence link and its consumer: order, refusal when full,
 * and what senders see once the receiver is gone or the wait is cancelled. No thread runs here.
 * The tests step the io_context by hand, with `poll` to bring a coroutine to the point where it
 * waits and `run` to let it finish; `restart` must follow, since a context that ran out of work
 * does nothing on a further `run`.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "fake_directory/run_task.hpp"
#include "wisko_core/directory/presence.hpp"

namespace {

namespace asio = boost::asio;
using wisko_core::directory::DirectoryEvent;
using wisko_core::directory::DirectoryEventReceiver;
using wisko_core::directory::DirectoryEventSender;
using wisko_core::directory::kPresenceQueueCapacity;
using wisko_core::directory::make_directory_event_queue;
using Offer = DirectoryEventSender::Offer;
using wisko_test::run_task;

DirectoryEvent notice(int i) { return {DirectoryEvent::Notice{std::to_string(i)}}; }

TEST(DirectoryEventQueueTest, HoldsCapacityEventsThenRefusesWithoutWaiting) {
  asio::io_context io;
  auto [tx, rx] = make_directory_event_queue(io.get_executor());
  for (std::size_t i = 0; i < kPresenceQueueCapacity; ++i) {
    ASSERT_EQ(tx.try_send(notice(int(i))), Offer::taken) << i;
  }
  EXPECT_EQ(tx.try_send(notice(-1)), Offer::full);
  // The end follows every buffered event, in order; it too waits for room.
  std::future<void> finished = asio::co_spawn(io, tx.finish(), asio::use_future);
  // `finish` was only spawned, so it makes its progress while this drain runs, and the loop stops
  // at the end it puts behind the last event.
  auto drained = run_task(io, [](DirectoryEventReceiver& rx) -> wisko_base::Task<int> {
    int n = 0;
    while (auto e = co_await rx.receive()) {
      EXPECT_EQ(*e, notice(n));
      ++n;
    }
    co_return n;
  }(rx));
  EXPECT_EQ(drained, int(kPresenceQueueCapacity));
  finished.get();
}

TEST(DirectoryEventQueueTest, AGoneReceiverIsSeenBySendsAndOffers) {
  asio::io_context io;
  auto [tx, rx] = make_directory_event_queue(io.get_executor(), 1);
  ASSERT_EQ(tx.try_send(notice(0)), Offer::taken);
  // A waiting send is released when the receiver goes away.
  std::future<bool> waiting = asio::co_spawn(io, tx.send(notice(1)), asio::use_future);
  // Brings the send to its wait on the full queue, so that destroying the receiver meets a pending
  // send.
  io.poll();
  { DirectoryEventReceiver gone = std::move(rx); }
  io.run();
  io.restart();
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_EQ(tx.try_send(notice(2)), Offer::gone);
  EXPECT_FALSE(run_task(io, tx.send(notice(3))));
}

TEST(DirectoryEventQueueTest, ASendRacingTheCancellationLeavesNothingBehind) {
  asio::io_context io;
  auto [tx, rx] = make_directory_event_queue(io.get_executor(), 1);
  ASSERT_EQ(tx.try_send(notice(0)), Offer::taken);
  wisko_base::CancellationToken cancel;
  std::future<bool> waiting = asio::co_spawn(
      io, tx.send_unless_cancelled({DirectoryEvent::Connected{}}, cancel), asio::use_future);
  io.poll();
  cancel.cancel();
  io.run();
  io.restart();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(run_task(io, tx.send_unless_cancelled(notice(1), cancel)));
  // Only the first notice comes out, followed by the end: neither the cancelled `Connected` nor
  // `notice(1)` slipped into the place that this read frees.
  EXPECT_EQ(run_task(io, rx.receive()), notice(0));
  run_task(io, tx.finish());
  EXPECT_EQ(run_task(io, rx.receive()), std::nullopt);
}

}  // namespace

// When the sending session tries again and when it stops, against scripted receivers over real
// QUIC on 127.0.0.1: refusals, protocol versions stepped down, a busy or unreachable peer, the
// receiver ending a running transfer, and the user cancelling it.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "transfer_send_fixture.hpp"

namespace wisko_core::transfer {
namespace {

// Refusals and protocol errors before acceptance, one connection each.
TEST_F(SendSession, RefusalsBeforeAcceptance) {
  struct Case {
    ControlReply reply;
    std::string reason;
  };
  const Case cases[] = {
      {ControlReply{ControlReply::Reject{RejectReason::declined()}}, "declined"},
      {ControlReply{ControlReply::Reject{RejectReason::too_large()}},
       "peer rejected the transfer: transfer too large"},
      {ControlReply{ControlReply::Reject{RejectReason::not_authorized()}},
       "peer rejected the transfer: not authorized"},
      {ControlReply{ControlReply::Reject{RejectReason::other("unsafe path in manifest: x")}},
       "peer rejected the transfer: unsafe path in manifest: x"},
      {ControlReply{ControlReply::DoneAck{true, {}}}, "protocol error: unexpected DoneAck"},
  };
  auto a = add_file("a.bin", random_bytes(100, 8));
  for (const auto& c : cases) {
    closes_.clear();
    events_.clear();
    auto state = send({a}, [&](Control& ctl, int) -> Task<void> {
      {
        ControlReply reply_ = ControlReply{ControlReply::AwaitingApproval{}};
        co_await ctl.reply(std::move(reply_));
      }
      ControlReply progress{ControlReply::Progress{50}};  // ignored before acceptance
      co_await ctl.reply(std::move(progress));
      {
        ControlReply reply_ = c.reply;
        co_await ctl.reply(std::move(reply_));
      }
    });
    EXPECT_EQ(state->status(), TransferStatus::failed(c.reason)) << c.reason;
    EXPECT_FALSE(state->remote_seen) << c.reason;
    ASSERT_EQ(closes_.size(), 1u) << c.reason;
    EXPECT_TRUE(closed_with(closes_[0], 2, "failed")) << c.reason;
    EXPECT_EQ(final_events(), 1) << c.reason;
  }
}

TEST_F(SendSession, StepsDownOneVersionAtATimeWithoutPausing) {
  options_.pauses = {60s, 60s, 60s, 60s};  // a pause would time the test out
  auto a = add_file("a.bin", random_bytes(100, 9));
  auto state = send({a}, [&](Control& c, int) -> Task<void> {
    if (c.offer.version > 2) {
      ControlReply refuse{ControlReply::Reject{
          RejectReason::other("unsupported protocol version " + std::to_string(c.offer.version))}};
      co_await c.reply(std::move(refuse));
      co_return;
    }
    co_await accept_all(c);
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  EXPECT_EQ(offered_versions_, (std::vector<std::uint16_t>{4, 3, 2}));
  ASSERT_EQ(closes_.size(), 3u);
  EXPECT_TRUE(closed_with(closes_[0], 3, "version"));
  EXPECT_TRUE(closed_with(closes_[1], 3, "version"));
  EXPECT_TRUE(closed_with(closes_[2], 0, "done"));
}

TEST_F(SendSession, ReceiverRefusingEveryVersionFails) {
  auto a = add_file("a.bin", random_bytes(100, 10));
  auto state = send({a}, [&](Control& c, int) -> Task<void> {
    ControlReply refuse{ControlReply::Reject{
        RejectReason::other("unsupported protocol version " + std::to_string(c.offer.version))}};
    co_await c.reply(std::move(refuse));
  });
  EXPECT_EQ(state->status(),
            TransferStatus::failed("that device runs a Wisko version this build cannot talk to"));
  EXPECT_EQ(offered_versions_, (std::vector<std::uint16_t>{4, 3, 2, 1}));
  EXPECT_EQ(final_events(), 1);
}

TEST_F(SendSession, PeerBusyIsRetriedAndGivenUpAfterTheLimit) {
  options_.max_busy = 5;
  options_.pauses = {10ms, 60s, 60s, 60s};  // busy pauses stay at the first length
  auto a = add_file("a.bin", random_bytes(100, 11));
  auto state = send({a}, [&](Control& c, int) -> Task<void> {
    {
      ControlReply reply_ = ControlReply{ControlReply::Reject{RejectReason::busy()}};
      co_await c.reply(std::move(reply_));
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::failed("peer stayed busy"));
  EXPECT_EQ(offered_versions_.size(), 6u);
  for (const auto& info : closes_) EXPECT_TRUE(closed_with(info, 3, "retry"));
  auto waits = events_of<Event::TransferProgress>();
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.back().snapshot.status,
            TransferStatus::waiting_for_peer("peer busy; reconnecting"));
}

// A receiver that ends a running transfer: its reason reaches the sender, which stops.
TEST_F(SendSession, ReceiverEndingTheTransferWhileFilesMoveIsFinal) {
  struct Case {
    std::optional<RejectReason> reject;  // written before the close
    CloseCode close;
    std::string reason;
  };
  const Case cases[] = {
      {RejectReason::declined(), close_code::kDeclined, "declined"},
      {RejectReason::other("not accepted within an hour"), close_code::kDeclined,
       "peer rejected the transfer: not accepted within an hour"},
      {std::nullopt, close_code::kCancelled, "cancelled by the other side"},
  };
  auto a = add_file("a.bin", random_bytes(4'000'000, 15));
  for (const auto& c : cases) {
    forget_runs();
    auto state = send({a}, [&](Control& ctl, int) -> Task<void> {
      auto s = co_await accept_pending_and_read_some(ctl);
      if (c.reject) {
        ControlReply refuse{ControlReply::Reject{*c.reject}};
        co_await ctl.reply(std::move(refuse));
      }
      co_await ctl.conn.close(c.close.code, std::string(c.close.reason));
    });
    EXPECT_EQ(state->status(), TransferStatus::failed(c.reason)) << c.reason;
    EXPECT_EQ(offered_versions_.size(), 1u) << c.reason;  // no reconnect
    EXPECT_EQ(final_events(), 1) << c.reason;
  }
}

// A refusal read only after the sender's first wait for it, just before the receiver closes:
// it still decides the reason. A close with no refusal tells only that the receiver ended it.
TEST_F(SendSession, LateRefusalAfterAcceptanceKeepsItsReason) {
  struct Case {
    std::optional<RejectReason> reject;
    std::string reason;
  };
  const Case cases[] = {
      {RejectReason::other("not accepted within an hour"),
       "peer rejected the transfer: not accepted within an hour"},
      {RejectReason::declined(), "declined"},
      {std::nullopt, "the other side ended the transfer (declined)"},
  };
  options_.last_reply_grace = 300ms;
  auto a = add_file("a.bin", random_bytes(4'000'000, 25));
  for (const auto& c : cases) {
    forget_runs();
    auto state = send({a}, [&](Control& ctl, int) -> Task<void> {
      auto s = co_await accept_pending_and_read_some(ctl);
      if (s) s->recv.stop(0);  // the file fails on the sender's side at once
      // Slower than the sender's first wait for a last reply, within its wait for the close.
      asio::steady_timer slow(co_await asio::this_coro::executor, 450ms);
      co_await slow.async_wait(asio::use_awaitable);
      if (c.reject) {
        ControlReply refuse{ControlReply::Reject{*c.reject}};
        co_await ctl.reply(std::move(refuse));
      }
      co_await ctl.conn.close(close_code::kDeclined.code,
                              std::string(close_code::kDeclined.reason));
    });
    EXPECT_EQ(state->status(), TransferStatus::failed(c.reason)) << c.reason;
    EXPECT_EQ(offered_versions_.size(), 1u) << c.reason;  // no reconnect
    EXPECT_EQ(final_events(), 1) << c.reason;
  }
}

TEST_F(SendSession, CancelWhileWaitingForAcceptance) {
  auto a = add_file("a.bin", random_bytes(100, 17));
  auto state = send(
      {a},
      [&](Control& c, int) -> Task<void> {
        {
          ControlReply reply_ = ControlReply{ControlReply::AwaitingApproval{}};
          co_await c.reply(std::move(reply_));
        }
        co_await c.conn.closed();  // the user never answers
      },
      [](TransferState& s) {
        for (int i = 0; i < 400; ++i) {
          if (s.status() == TransferStatus::waiting_for_peer("waiting for acceptance")) break;
          std::this_thread::sleep_for(5ms);
        }
        s.cancel.cancel();
      });
  EXPECT_EQ(state->status(), TransferStatus::cancelled());
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_TRUE(closed_with(closes_[0], 1, "cancelled"));
  EXPECT_EQ(events_of<Event::TransferFailed>().size(), 1u);
}

TEST_F(SendSession, CancelWhileAFileMoves) {
  auto a = add_file("a.bin", random_bytes(8'000'000, 18));
  std::atomic<bool> reading{false};
  auto state = send(
      {a},
      [&](Control& c, int) -> Task<void> {
        {
          ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
          co_await c.reply(std::move(reply_));
        }
        auto s = co_await c.conn.accept_bi();
        std::vector<std::uint8_t> some(300'000);
        if (s) co_await s->recv.read_exact(some);
        reading = true;
        co_await c.conn.closed();  // reads no further: the sender waits on flow control
      },
      [&](TransferState& s) {
        for (int i = 0; i < 400 && !reading; ++i) std::this_thread::sleep_for(5ms);
        s.cancel.cancel();
      });
  EXPECT_EQ(state->status(), TransferStatus::cancelled());
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_TRUE(closed_with(closes_[0], 1, "cancelled"));
}

// Enough small files for every worker, whose acknowledgements never come: the cancel still
// reaches each worker waiting for one.
TEST_F(SendSession, CancelWhileSmallFilesWaitForTheirAcknowledgements) {
  std::vector<fs::path> paths;
  for (std::uint32_t i = 0; i < 100; ++i) {
    std::string name = "s";
    name += std::to_string(i);
    name += ".bin";
    paths.push_back(add_file(name, random_bytes(4096, 200 + i)));
  }
  std::atomic<std::size_t> read{0};
  auto state = send(
      paths,
      [&](Control& c, int) -> Task<void> {
        {
          ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
          co_await c.reply(std::move(reply_));
        }
        std::vector<BiStream> unacked;
        while (unacked.size() < paths.size()) {
          auto next = co_await c.conn.accept_bi();
          if (!next) break;
          auto file = co_await read_file_stream(*next);
          if (!file) break;
          unacked.push_back(std::move(*next));
          ++read;
        }
        co_await c.conn.closed();
      },
      [&](TransferState& s) {
        for (int i = 0; i < 400 && read < paths.size(); ++i) std::this_thread::sleep_for(5ms);
        s.cancel.cancel();
      });
  EXPECT_EQ(read.load(), paths.size());
  EXPECT_EQ(state->status(), TransferStatus::cancelled());
  EXPECT_EQ(state->files_done, 0u);
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_TRUE(closed_with(closes_[0], 1, "cancelled"));
}

TEST_F(SendSession, UnreachablePeerRetriesLogsAndWakesUp) {
  options_.pauses = {60s, 60s, 60s, 60s};
  auto a = add_file("a.bin", random_bytes(100, 19));
  auto state = send(
      {a}, {},
      [&](TransferState& s) {
        auto wait_for = [&](auto pred) {
          for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(5ms);
        };
        wait_for([&] { return s.status().kind() == TransferStatus::Kind::WaitingForPeer; });
        EXPECT_EQ(s.status(), TransferStatus::waiting_for_peer("peer unreachable, retrying"));
        s.wake.notify_one();  // reconnects at once instead of after 60 s
        std::this_thread::sleep_for(100ms);
        s.cancel.cancel();
      },
      false);
  EXPECT_EQ(state->status(), TransferStatus::cancelled());
  auto logs = events_of<Event::Log>();
  ASSERT_GE(logs.size(), 2u);
  // The wake restarted the count.
  EXPECT_TRUE(logs[0].message.starts_with("connect attempt 1 failed: ")) << logs[0].message;
  EXPECT_TRUE(logs[1].message.starts_with("connect attempt 1 failed: ")) << logs[1].message;
  EXPECT_EQ(logs[0].level, "debug");
  EXPECT_EQ(events_of<Event::TransferFailed>().size(), 1u);
}

TEST_F(SendSession, UnreachablePeerFailsAfterTheLimit) {
  options_.max_attempts = 3;
  options_.pauses = {1ms, 1ms, 1ms, 1ms};
  auto a = add_file("a.bin", random_bytes(100, 20));
  auto state = send({a}, {}, {}, false);
  EXPECT_EQ(state->status().kind(), TransferStatus::Kind::Failed);
  EXPECT_TRUE(state->status().reason().starts_with("could not reach peer: "))
      << state->status().reason();
  EXPECT_EQ(events_of<Event::Log>().size(), 3u);  // the last failure ends without a log line
}

}  // namespace
}  // namespace wisko_core::transfer

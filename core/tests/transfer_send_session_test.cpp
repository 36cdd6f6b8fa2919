// The sending session's files against scripted receivers over real QUIC on 127.0.0.1: every
// file with its digest, resumes from what the receiver holds, refused digests, small files ahead
// of their acknowledgements, provisional acceptance, and a file that changes after the offer.

#include <blake3.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "transfer_send_fixture.hpp"

namespace wisko_core::transfer {
namespace {

using namespace asio::experimental::awaitable_operators;

// BLAKE3 over the whole span in one update, giving the default 32-byte digest. The tests compare
// it with the digest the sender put on the stream, so the expected value does not come from the
// sender's own hashing. An empty span adds nothing to the hash and gives the digest of empty
// input, which the empty b.bin needs.
std::vector<std::uint8_t> digest_of(std::span<const std::uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::vector<std::uint8_t> out(BLAKE3_OUT_LEN);
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// The plain path from offer to close. The empty b.bin is there because a file with no bytes still
// has to arrive on a stream of its own, with a header and a digest.
TEST_F(SendSession, SendsEveryFileWithItsDigestAndCompletes) {
  auto a = add_file("a.bin", random_bytes(700'000, 1));  // three pieces
  auto b = add_file("b.bin", {});
  std::vector<FileSeen> seen;
  auto state = send({a, b}, [&](Control& c, int) -> Task<void> {
    EXPECT_EQ(c.offer.version, 4);
    EXPECT_FALSE(c.offer.note);
    EXPECT_EQ(c.offer.manifest.root_name, "2 items");
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
      co_await c.reply(std::move(reply_));
    }
    // Two streams are expected although one file is empty. The sender's Done is read after them,
    // and the DoneAck that answers it lets the transfer complete.
    seen = co_await serve_files(c, 2);
    auto done = co_await c.next();
    EXPECT_TRUE(done && std::holds_alternative<ControlMsg::Done>(done->value));
    {
      ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
      co_await c.reply(std::move(reply_));
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  ASSERT_EQ(seen.size(), 2u);
  // Files are matched by the index in their header, not by their place in the list, so this test
  // does not fix the order of arrival.
  for (const auto& f : seen) {
    const auto& want = content(f.header.index == 0 ? "a.bin" : "b.bin");
    EXPECT_EQ(f.header.id, state->id);
    EXPECT_EQ(f.header.offset, 0u);
    EXPECT_EQ(f.bytes, want);
    EXPECT_EQ(f.digest, digest_of(want));
  }
  EXPECT_EQ(state->snapshot().bytes_done, 700'000u);
  EXPECT_EQ(state->files_done, 2u);
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_TRUE(closed_with(closes_[0], 0, "done"));
  EXPECT_EQ(events_of<Event::TransferCompleted>().size(), 1u);
  EXPECT_EQ(final_events(), 1);
}

// A partly held file and a fully held one in the same acceptance. Only a.bin gets a stream, yet
// both count in files_done at the end.
TEST_F(SendSession, ResumeSendsOnlyWhatIsMissingAndHashesTheWholeFile) {
  auto a = add_file("a.bin", random_bytes(600'000, 2));
  auto b = add_file("b.bin", random_bytes(1000, 3));
  std::vector<FileSeen> seen;
  auto state = send({a, b}, [&](Control& c, int) -> Task<void> {
    // Each entry gives the file's index, the bytes already held and whether the file is complete.
    // Here 600'000 - 300'001 leaves 299'999 bytes of a.bin to send and nothing of b.bin.
    std::vector<ResumeEntry> held{{0, 300'001, false}, {1, 1000, true}};
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{held}};
      co_await c.reply(std::move(reply_));
    }
    seen = co_await serve_files(c, 1);
    auto done = co_await c.next();
    {
      ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
      co_await c.reply(std::move(reply_));
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  ASSERT_EQ(seen.size(), 1u);
  const auto& want = content("a.bin");
  EXPECT_EQ(seen[0].header.index, 0u);
  EXPECT_EQ(seen[0].header.offset, 300'001u);
  EXPECT_EQ(seen[0].bytes, std::vector<std::uint8_t>(want.begin() + 300'001, want.end()));
  // The digest covers the first 300'001 bytes too, although they were not sent on this stream, so
  // a receiver can check its old part together with the new one.
  EXPECT_EQ(seen[0].digest, digest_of(want));
  EXPECT_EQ(state->files_done, 2u);
}

// With nothing left to send, the next control message after the acceptance must be Done, with no
// file stream opened. Progress still ends at the full 5000 bytes, since held bytes count as done.
TEST_F(SendSession, EverythingHeldSendsDoneAtOnce) {
  auto a = add_file("a.bin", random_bytes(5000, 4));
  bool stream_opened = false;
  auto state = send({a}, [&](Control& c, int) -> Task<void> {
    std::vector<ResumeEntry> held{{0, 5000, true}};
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{held}};
      co_await c.reply(std::move(reply_));
    }
    auto done = co_await c.next();
    EXPECT_TRUE(done && std::holds_alternative<ControlMsg::Done>(done->value));
    {
      ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
      co_await c.reply(std::move(reply_));
    }
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    // The first of the two to finish cancels the other, so the wait for an unwanted stream ends
    // after 100 ms at the latest.
    auto more = co_await (c.conn.accept_bi() || t.async_wait(asio::use_awaitable));
    // Index 0 means accept_bi finished first, but it may have finished with an error, for example
    // because the connection closed. Only a real stream counts as opened.
    stream_opened = more.index() == 0 && std::get<0>(more).has_value();
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  EXPECT_FALSE(stream_opened);
  EXPECT_EQ(state->bytes_done, 5000u);
  EXPECT_EQ(state->files_done, 1u);
}

// A refused file goes to the back of the queue and starts over at offset 0, even though its first
// attempt resumed at 4000: the held part may be what made the digest wrong.
TEST_F(SendSession, RefusedDigestIsSentAgainFromTheStartAfterTheOthers) {
  auto a = add_file("a.bin", random_bytes(10'000, 5));
  auto b = add_file("b.bin", random_bytes(10'000, 6));
  std::vector<FileSeen> seen;
  // The counter is shared through the options, so it has to be in place before send() starts the
  // transfer.
  options_.bytes_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto state = send({a, b}, [&](Control& c, int) -> Task<void> {
    std::vector<ResumeEntry> held{{0, 4000, false}, {1, 0, false}};
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{held}};
      co_await c.reply(std::move(reply_));
    }
    std::set<std::uint32_t> refuse{0};
    // Three streams for two files: the resumed a.bin, b.bin, and a.bin once more after its
    // refusal.
    seen = co_await serve_files(c, 3, refuse);
    auto done = co_await c.next();
    {
      ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
      co_await c.reply(std::move(reply_));
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].header.index, 0u);  // the retry comes last
  EXPECT_EQ(seen[2].header.offset, 0u);
  EXPECT_EQ(seen[2].bytes, content("a.bin"));
  // 10'000 - 4000 = 6000 bytes of a.bin, then b.bin whole, then a.bin whole again: 26'000. The
  // retry adds to the count, and headers and digests stay out of it.
  EXPECT_EQ(*options_.bytes_sent, 6000u + 10'000u + 10'000u);
}

// Small files go out well ahead of their acknowledgements: a receiver that reads every file
// stream of the transfer before it acknowledges any still gets them all.
TEST_F(SendSession, SmallFilesGoOutAheadOfTheirAcknowledgements) {
  constexpr std::uint32_t kFiles = 40;
  std::vector<fs::path> paths;
  for (std::uint32_t i = 0; i < kFiles; ++i) {
    // Built in steps: g++ 12 warns falsely (-Wrestrict) at "f" + to_string(i) + ".bin".
    std::string name = "f";
    name += std::to_string(i);
    name += ".bin";
    // Each file has its own seed, so content delivered under another file's index would not match.
    paths.push_back(add_file(name, random_bytes(4096, 100 + i)));
  }
  std::size_t before_any_ack = 0;
  std::set<std::uint32_t> indexes;
  auto state = send(paths, [&](Control& c, int) -> Task<void> {
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
      co_await c.reply(std::move(reply_));
    }
    // The streams are kept open here because each acknowledgement must later go back on the stream
    // its file came on.
    std::vector<std::pair<BiStream, std::uint32_t>> unacked;
    while (unacked.size() < kFiles) {
      // A sender that waited for acknowledgements would open no further stream. The timeout then
      // ends the loop, and the test fails on its count below instead of hanging.
      auto next = co_await wisko_base::with_timeout(c.conn.accept_bi(), 5s);
      if (!next || !*next) break;
      auto file = co_await read_file_stream(**next);
      if (!file) co_return;
      EXPECT_EQ(file->bytes, content("f" + std::to_string(file->header.index) + ".bin"));
      // A set, so a file sent twice counts once, and 40 entries at the end mean that every index
      // arrived.
      indexes.insert(file->header.index);
      unacked.emplace_back(std::move(**next), file->header.index);
    }
    before_any_ack = unacked.size();
    for (auto& [stream, index] : unacked) {
      co_await write_frame(stream.send, FileAck{index, true});
      co_await stream.send.finish();
    }
    // What did not come before the acknowledgements comes now.
    auto rest = co_await serve_files(c, kFiles - unacked.size());
    for (const auto& file : rest) indexes.insert(file.header.index);
    auto done = co_await c.next();
    EXPECT_TRUE(done && std::holds_alternative<ControlMsg::Done>(done->value));
    {
      ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
      co_await c.reply(std::move(reply_));
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  EXPECT_EQ(before_any_ack, kFiles);
  EXPECT_EQ(indexes.size(), kFiles);
  EXPECT_EQ(state->files_done, kFiles);
}

// One refusal earns a retry, a second one ends the transfer for good: it closes with code 2 and
// emits a single final event.
TEST_F(SendSession, DigestRefusedTwiceFails) {
  auto a = add_file("a.bin", random_bytes(1000, 7));
  auto state = send({a}, [&](Control& c, int) -> Task<void> {
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
      co_await c.reply(std::move(reply_));
    }
    // The first pass refuses the original attempt, the second the retry. The stream is read to its
    // end before each refusal.
    for (int i = 0; i < 2; ++i) {
      auto s = co_await c.conn.accept_bi();
      if (!s) co_return;
      auto f = co_await read_file_stream(*s);
      co_await write_frame(s->send, FileAck{0, false});
      co_await s->send.finish();
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::failed("file 0 failed verification twice"));
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_TRUE(closed_with(closes_[0], 2, "failed"));
  EXPECT_EQ(final_events(), 1);
}

// A DoneAck that lists missing files is not a failure. The sender closes with code 3, connects
// again and sends what the new acceptance still lacks.
TEST_F(SendSession, IncompleteDoneAckReconnectsAndResumes) {
  auto a = add_file("a.bin", random_bytes(3000, 12));
  auto b = add_file("b.bin", random_bytes(3000, 13));
  std::vector<std::vector<FileSeen>> seen(2);
  // The int is the number of the connection, counted from 0. The handler runs once for each, and
  // this one plays a different receiver the second time.
  auto state = send({a, b}, [&](Control& c, int n) -> Task<void> {
    if (n == 0) {
      {
        ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
        co_await c.reply(std::move(reply_));
      }
      seen[0] = co_await serve_files(c, 2);
      co_await c.next();
      std::vector<std::uint32_t> missing{1};
      {
        ControlReply reply_ = ControlReply{ControlReply::DoneAck{false, missing}};
        co_await c.reply(std::move(reply_));
      }
      co_return;
    }
    // The second acceptance decides what is sent, so file 0 is skipped and file 1 starts from 0.
    std::vector<ResumeEntry> held{{0, 3000, true}, {1, 0, false}};
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{held}};
      co_await c.reply(std::move(reply_));
    }
    seen[1] = co_await serve_files(c, 1);
    co_await c.next();
    {
      ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
      co_await c.reply(std::move(reply_));
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_EQ(seen[1][0].header.index, 1u);
  ASSERT_EQ(closes_.size(), 2u);
  EXPECT_TRUE(closed_with(closes_[0], 3, "retry"));
  auto waits = events_of<Event::TransferProgress>();
  bool saw_wait = false;
  // The waiting status is gone by the time send() returns, so it can only be found in the progress
  // events recorded along the way.
  for (const auto& w : waits) {
    saw_wait |= w.snapshot.status == TransferStatus::waiting_for_peer(
                                         "receiver reports 1 incomplete files; reconnecting");
  }
  EXPECT_TRUE(saw_wait);
}

// AcceptPending lets the sender start before the user's approval arrives. The flag must be set
// meanwhile and cleared by the end.
TEST_F(SendSession, ProgressAndApprovalAfterProvisionalAcceptance) {
  auto a = add_file("a.bin", random_bytes(2000, 14));
  bool pending_seen = false;
  auto state = send(
      {a},
      [&](Control& c, int) -> Task<void> {
        {
          ControlReply reply_ =
              ControlReply{ControlReply::AcceptPending{nothing_held(c.offer.manifest)}};
          co_await c.reply(std::move(reply_));
        }
        // Holding back the file stream keeps the transfer in its pending state for 300 ms, long
        // enough for the polling below to catch it.
        asio::steady_timer hold(co_await asio::this_coro::executor, 300ms);
        co_await hold.async_wait(asio::use_awaitable);
        co_await serve_files(c, 1);
        {
          ControlReply reply_ = ControlReply{ControlReply::Progress{1500}};
          co_await c.reply(std::move(reply_));
        }
        auto done = co_await c.next();
        {
          ControlReply reply_ = ControlReply{ControlReply::Approved{}};
          co_await c.reply(std::move(reply_));
        }
        {
          ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
          co_await c.reply(std::move(reply_));
        }
      },
      [&](TransferState& s) {
        // Polls for at most 200 x 5 ms, about one second, so a flag that is never set fails the
        // test instead of blocking it.
        for (int i = 0; i < 200 && !pending_seen; ++i) {
          pending_seen = s.pending_approval;
          std::this_thread::sleep_for(5ms);
        }
      });
  EXPECT_TRUE(pending_seen);
  EXPECT_EQ(state->status(), TransferStatus::completed());
  EXPECT_FALSE(state->pending_approval);
  // The receiver last reported 1500 bytes. Completion brings the figure up to the full 2000.
  EXPECT_EQ(state->remote_done_bytes, 2000u);
}

// The offer already promised 600'000 bytes when the file shrinks to 1000, so the sender runs out
// of data and must fail rather than send a short file.
TEST_F(SendSession, FileTruncatedAfterTheOfferFails) {
  auto a = add_file("a.bin", random_bytes(600'000, 16));
  auto state = send({a}, [&](Control& c, int) -> Task<void> {
    // This must come before the acceptance, because the sender may begin reading the file as soon
    // as it is accepted.
    fs::resize_file(dir_ / "tree" / "a.bin", 1000);
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
      co_await c.reply(std::move(reply_));
    }
    co_await serve_files(c, 1);
  });
  auto reason = state->status().reason();
  EXPECT_EQ(state->status().kind(), TransferStatus::Kind::Failed);
  // Only the end of the reason is compared, which leaves open how much of the path stands before
  // the file name.
  EXPECT_TRUE(reason.ends_with("a.bin changed while sending")) << reason;
}

}  // namespace
}  // namespace wisko_core::transfer

/*
 * Drives the frame readers and writers over in-memory streams, with no socket involved. A frame is
 * a four-byte big-endian length followed by that many body bytes. What a write leaves in the
 * sink's buffer is handed to a source, which feeds it back in pieces of a chosen size, so a round
 * trip checks both directions against fixed hex. The source and sink can also end early or fail,
 * and their counters show how much was asked for and how often.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>

#include "hex/bytes.hpp"
#include "protocol.hpp"
#include "wisko_base/hex.hpp"

namespace {

using namespace wisko_core;
using wisko_base::Task;
using R = ControlReply;

using wisko_test::bytes;

// Runs one coroutine to its end on a private io_context and returns its result. The context must
// run before the future is read: no other thread serves it, so get() would otherwise wait forever.
// An exception thrown in the coroutine comes out of get().
template <class T>
T run(Task<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

// A receiving half over a byte source: `chunk` bytes at most per read, then the end of the
// stream (or `fail_at_end`). Records the largest buffer it was handed, how far it was read and in
// how many reads.
struct SourceReader {
  // Computes a byte from its position, so a stream of 64 MiB needs no storage.
  std::function<std::uint8_t(std::size_t)> byte_at;
  std::size_t size = 0;
  std::size_t chunk = SIZE_MAX;
  std::optional<std::string> fail_at_end;
  std::size_t pos = 0;
  std::size_t largest_request = 0;
  int reads = 0;

  static SourceReader of(std::vector<std::uint8_t> data, std::size_t chunk = SIZE_MAX) {
    // std::function needs a copyable callable, and the bytes must outlive this call. The shared
    // pointer gives both, and copies of the reader share one buffer.
    auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
    SourceReader r;
    r.byte_at = [shared](std::size_t i) { return (*shared)[i]; };
    r.size = shared->size();
    r.chunk = chunk;
    return r;
  }

  Task<wisko_base::Result<std::size_t>> read(std::span<std::uint8_t> buf) {
    ++reads;
    largest_request = std::max(largest_request, buf.size());
    // The failure shows only once every byte has been delivered. Without it the same position
    // yields a read of 0 bytes, which stands for the end of the stream.
    if (pos == size && fail_at_end) co_return wisko_base::fail(*fail_at_end);
    // pos never passes size, so the subtraction cannot wrap. With a buffer of 4, 10 bytes left and
    // a chunk of 1, one byte is delivered.
    std::size_t n = std::min({buf.size(), size - pos, chunk});
    for (std::size_t i = 0; i < n; ++i) buf[i] = byte_at(pos + i);
    pos += n;
    co_return n;
  }
};

// A sending half that collects what is written; the write numbered `fail_on` (from 0) fails.
struct SinkWriter {
  std::vector<std::uint8_t> out;
  int fail_on = -1;
  int writes = 0;
  Task<wisko_base::Status> write_all(std::span<const std::uint8_t> buf) {
    // The count rises for a failing write too, and nothing of that write is kept. The default of
    // -1 never matches, as the count starts at 0.
    if (writes++ == fail_on) co_return wisko_base::fail("stream reset");
    out.insert(out.end(), buf.begin(), buf.end());
    co_return wisko_base::Status{};
  }
};

// Checks the exact bytes of a message and then that they decode to an equal message. A failed
// ASSERT leaves just this helper, and the calling test goes on with its next frame.
template <class T>
void expect_frame(const T& message, const std::string& hex) {
  SinkWriter w;
  ASSERT_TRUE(run(write_frame(w, message)));
  EXPECT_EQ(wisko_base::hex::encode(w.out), wisko_base::hex::encode(bytes(hex)));
  EXPECT_EQ(w.writes, 1) << "a frame goes out in one write: " << hex;
  // Read back one byte at a time: partial reads must not matter.
  auto r = SourceReader::of(w.out, 1);
  auto back = run(read_frame<T>(r));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_TRUE(*back == message) << hex;
}

TEST(ProtocolFrame, FramesBothWays) {
  expect_frame(ControlMsg{ControlMsg::Done{}}, "00000001 01");
  // 300 does not fit in seven bits: the low seven are 0x2c, sent as 0xac with the continuation
  // bit, then 0x02. With the variant index 04 the body is 3 bytes.
  expect_frame(R{R::Progress{300}}, "00000003 04ac02");
  expect_frame(R{R::AwaitingApproval{}}, "00000001 03");
  expect_frame(R{R::Reject{RejectReason::busy()}}, "00000002 0104");
  // The body is variant 02, false as 00, a count of 02 and the two elements.
  expect_frame(R{R::DoneAck{false, {1, 4}}}, "00000005 0200020104");
  expect_frame(FileAck{5, true}, "00000002 0501");
  // 262'144 is 0x10 shifted left by 14, so it takes the three bytes 80 80 10. Sixteen id bytes,
  // one for the 2 and these three make 20, or 0x14.
  FileHeader header{{}, 2, 262'144};
  expect_frame(header, "00000014 00000000000000000000000000000000 02808010");
}

// A frame of `len` announced bytes whose body starts with FileAck{5, true}, then zeros.
SourceReader announcing(std::uint32_t len, std::size_t sent) {
  SourceReader r;
  r.byte_at = [len](std::size_t i) -> std::uint8_t {
    // The highest byte comes first: position 0 shifts by 24, position 3 by 0.
    if (i < 4) return static_cast<std::uint8_t>(len >> (8 * (3 - i)));
    return i == 4 ? 0x05 : i == 5 ? 0x01 : 0x00;
  };
  r.size = 4 + sent;
  return r;
}

TEST(ProtocolFrame, LimitIsSixtyFourMebibytes) {
  // FileAck uses two bytes of this body. The zeros after them do not make decoding fail.
  auto at_limit = announcing(kMaxFrameLen, kMaxFrameLen);
  auto ack = run(read_frame<FileAck>(at_limit));
  ASSERT_TRUE(ack) << ack.error().chain();
  EXPECT_EQ(*ack, (FileAck{5, true}));
  // Even a body of the full size is fetched in pieces of at most 1 MiB.
  EXPECT_LE(at_limit.largest_request, 1024u * 1024u);

  // The source holds the whole body here, so the refusal can come from the announced length alone.
  auto over = announcing(kMaxFrameLen + 1, kMaxFrameLen + 1);
  auto refused = run(read_frame<FileAck>(over));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "frame of 67108865 bytes exceeds limit");
  EXPECT_EQ(over.pos, 4u);  // not one body byte read
}

TEST(ProtocolFrame, AnnouncedLengthCostsNoMemoryUntilSent) {
  auto r = announcing(kMaxFrameLen, 10);
  auto result = run(read_frame<FileAck>(r));
  ASSERT_FALSE(result);
  // message() gives the outermost context alone, while chain() joins it with its causes.
  EXPECT_EQ(result.error().message(), "reading frame body");
  // With 64 MiB announced and 10 bytes sent, the buffer must stay small. Sizing it from the prefix
  // would let four bytes claim the full amount.
  EXPECT_LE(r.largest_request, 64u * 1024u);
}

TEST(ProtocolFrame, ReadErrorTable) {
  // The context in each text tells which stage failed: a partial prefix, a partial body, or a
  // complete body that does not decode. A length of zero is a legal frame, so it gets as far as
  // the decoder, which then lacks a variant index.
  struct Case {
    const char* input;
    std::optional<std::string> fail_at_end;
    const char* chain;
  } cases[] = {
      {"", {}, "reading frame length: unexpected end of stream"},
      {"000000", {}, "reading frame length: unexpected end of stream"},
      {"00", "connection lost", "reading frame length: connection lost"},
      {"00000002 05", {}, "reading frame body: unexpected end of stream"},
      {"00000002 05", "stream reset", "reading frame body: stream reset"},
      {"00000000", {}, "decoding frame: unexpected end of input"},
      {"00000001 07", {}, "decoding frame: invalid variant index 7"},
  };
  for (const auto& c : cases) {
    auto r = SourceReader::of(bytes(c.input));
    r.fail_at_end = c.fail_at_end;
    auto result = run(read_frame<ControlReply>(r));
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error().chain(), c.chain) << c.input;
    // The reader of a stream's last frame fails alike.
    auto last = SourceReader::of(bytes(c.input));
    last.fail_at_end = c.fail_at_end;
    auto last_result = run(read_last_frame<ControlReply>(last));
    ASSERT_FALSE(last_result) << c.input;
    EXPECT_EQ(last_result.error().chain(), c.chain) << c.input;
  }
}

// A stream's last frame: a small one in one read, a longer one or one split in many reads whole.
TEST(ProtocolFrame, LastFrameOfAStream) {
  SinkWriter ack;
  ASSERT_TRUE(run(write_frame(ack, FileAck{5, true})));
  auto whole = SourceReader::of(ack.out);
  EXPECT_EQ(run(read_last_frame<FileAck>(whole)), (FileAck{5, true}));
  // One read means the prefix and body were requested together, and that a complete frame is
  // returned without another read to look for the end.
  EXPECT_EQ(whole.reads, 1);

  const R long_reply{R::Reject{RejectReason::other(std::string(200, 'x'))}};
  SinkWriter reply;
  ASSERT_TRUE(run(write_frame(reply, long_reply)));
  // A chunk of 7 makes the first read run past the four-byte prefix into the body, so those three
  // extra bytes must be kept.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    auto r = SourceReader::of(reply.out, chunk);
    auto back = run(read_last_frame<R>(r));
    ASSERT_TRUE(back) << chunk << ": " << back.error().chain();
    EXPECT_TRUE(*back == long_reply) << chunk;
    EXPECT_EQ(r.pos, reply.out.size()) << chunk;
  }
}

TEST(ProtocolFrame, WriteErrorTable) {
  struct Case {
    int fail_on;
    const char* chain;
  } cases[] = {{0, "writing frame: stream reset"}};
  // A frame goes out in a single write, so write 0 is the one that can fail.
  for (const auto& c : cases) {
    SinkWriter w;
    w.fail_on = c.fail_on;
    auto result = run(write_frame(w, ControlMsg{ControlMsg::Done{}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), c.chain);
  }
}

TEST(ProtocolFrame, LengthPrefixLimits) {
  // 0x04000000 is 67108864, the limit itself, and it is still accepted.
  EXPECT_EQ(parse_frame_length(std::array<std::uint8_t, 4>{0x04, 0, 0, 0}).value(), kMaxFrameLen);
  EXPECT_FALSE(parse_frame_length(std::array<std::uint8_t, 4>{0xff, 0xff, 0xff, 0xff}));
  // The prefix writer checks only that the length fits in 32 bits. It encodes lengths which
  // parse_frame_length refuses, so it does not enforce the frame limit.
  EXPECT_EQ(frame_length_prefix(0xFFFF'FFFFull).value(),
            (std::array<std::uint8_t, 4>{0xff, 0xff, 0xff, 0xff}));
  auto too_large = frame_length_prefix(0x1'0000'0000ull);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "frame too large");
}

}  // namespace

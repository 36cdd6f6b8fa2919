// Two endpoints on 127.0.0.1 talking real QUIC.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "quic/scripted.hpp"
#include "wisko_base/async.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using wisko_base::sleep_for;
using wisko_base::Status;
using wisko_base::Task;
using wisko_p2p::BiStream;
using wisko_p2p::CloseInfo;
using wisko_p2p::Connection;
using wisko_p2p::Endpoint;
using wisko_p2p::EndpointAddr;
using wisko_p2p::EndpointConfig;

using wisko_test::FnHandler;

// The body may resume on either of the two threads after a co_await, so state that it shares with
// handlers has to be an atomic, a promise or a Notify, or be ordered by the exchange itself.
void run(std::function<Task<void>(asio::any_io_executor)> body, std::chrono::seconds limit = 30s) {
  wisko_test::run_on_two_threads(std::move(body), limit);
}

// A reproducible byte sequence per seed, produced in pieces of any size.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : rng_(seed) {}
  // Takes each 64-bit word low byte first and keeps what is left of it for the next call. Filling
  // 3 bytes and then 5 therefore gives the same 8 bytes as one call, which lets a reader check
  // data in pieces of other sizes than the writer used.
  void fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      if (left_ == 0) {
        word_ = rng_();
        left_ = 8;
      }
      b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::mt19937_64 rng_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

// With local discovery off, a dialled id gets no addresses from the local network, so the tests
// decide which ones are tried. The other settings keep their defaults unless a test changes them.
EndpointConfig config() {
  EndpointConfig c;
  c.local_discovery = false;
  return c;
}

// Throws instead of returning an error, so a test cannot go on with a null endpoint.
std::shared_ptr<Endpoint> bind(asio::any_io_executor ex, EndpointConfig c = config()) {
  auto ep = Endpoint::bind(ex, std::move(c));
  if (!ep) throw std::runtime_error(ep.error().chain());
  return *ep;
}

// Built by hand from the id and port instead of taken from addr(), so that the loopback address is
// the single one dialled.
EndpointAddr loopback(const Endpoint& ep) {
  EndpointAddr a;
  a.id = ep.id();
  a.add(wisko_p2p::SocketAddr(asio::ip::address_v4::loopback(), ep.port()));
  return a;
}

TEST(P2pEndpoint, HandshakeAuthenticatesBothSidesAndEchoes) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = bind(ex);
    auto b = bind(ex);
    std::promise<wisko_p2p::EndpointId> seen;
    b->set_handler("wisko/1", std::make_shared<FnHandler>([&](Connection c) -> Task<Status> {
                     // Set before the echo is sent. Once the client has read the echo, the value
                     // is there and the get() near the end of the test does not block.
                     seen.set_value(c.remote_id());
                     auto s = co_await c.accept_bi();
                     if (!s) co_return tl::unexpected(s.error());
                     std::vector<std::uint8_t> buf(5);
                     auto st = co_await s->recv.read_exact(buf);
                     if (!st) co_return st;
                     st = co_await s->send.write_all(buf);
                     if (!st) co_return st;
                     st = co_await s->send.finish();
                     // The handler holds on to its connection until the client closes. Returning
                     // earlier would release the handle, and releasing the last one closes the
                     // connection.
                     co_await c.closed();
                     co_return st;
                   }));
    auto conn = co_await a->connect(loopback(*b), "wisko/1");
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().chain());
    // Checks in these bodies are EXPECT followed by co_return, because the ASSERT macros use a
    // plain return, which a coroutine does not allow.
    if (!conn) co_return;
    EXPECT_EQ(conn->remote_id(), b->id());
    EXPECT_EQ(conn->alpn(), "wisko/1");
    auto s = co_await conn->open_bi();
    EXPECT_TRUE(s);
    std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    EXPECT_TRUE(co_await s->send.write_all(hello));
    EXPECT_TRUE(co_await s->send.finish());
    std::vector<std::uint8_t> back(5);
    EXPECT_TRUE(co_await s->recv.read_exact(back));
    EXPECT_EQ(back, hello);
    std::uint8_t one;
    // A read that succeeds with zero bytes is the end of the stream. It shows that the peer's
    // finish arrived and that nothing followed the five bytes.
    auto end = co_await s->recv.read(std::span(&one, 1));
    EXPECT_TRUE(end && *end == 0);
    EXPECT_EQ(seen.get_future().get(), a->id());
    co_await conn->close(0, "done");
    a->close();
    b->close();
  });
}

TEST(P2pEndpoint, RefusesWrongIdAndForeignProtocol) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = bind(ex);
    auto b = bind(ex);
    int accepted = 0;
    b->set_handler("wisko/1", std::make_shared<FnHandler>([&](Connection) -> Task<Status> {
                     ++accepted;
                     co_return Status{};
                   }));
    struct Case {
      const char* name;
      EndpointAddr addr;
      std::string alpn;
      std::string error_part;
    };
    // The address is b's real one and only the id is replaced, so the handshake reaches a live
    // server and fails on the key that it presents.
    EndpointAddr wrong = loopback(*b);
    wrong.id = wisko_p2p::SecretKey::generate().public_key();
    std::vector<Case> cases;
    cases.push_back({"server key is not the dialled id", wrong, "wisko/1", "not the dialled id"});
    // Alert 120 is TLS's no_application_protocol: b has a handler for "wisko/1" alone and so
    // refuses "other/1" during the handshake.
    cases.push_back({"foreign protocol", loopback(*b), "other/1", "TLS alert 120"});
    for (auto& c : cases) {
      auto conn = co_await a->connect(c.addr, c.alpn);
      EXPECT_FALSE(conn) << c.name;
      if (!conn) {
        EXPECT_NE(conn.error().message().find(c.error_part), std::string::npos)
            << c.name << ": " << conn.error().message();
      }
    }
    // Neither attempt may get as far as the handler, since both have to fail before a connection
    // is handed over.
    EXPECT_EQ(accepted, 0);
    a->close();
    b->close();
  });
}

// Sends `per_stream` pattern bytes on each of `streams` streams from an endpoint configured as
// `ca` to one configured as `cb`, which checks every byte and answers each stream once it has
// all of it. Both endpoints run on `ex`.
Task<void> carry(asio::any_io_executor ex, EndpointConfig ca, EndpointConfig cb, int streams,
                 std::uint64_t per_stream) {
  auto a = bind(ex, std::move(ca));
  auto b = bind(ex, std::move(cb));
  // Atomic because the per-stream coroutines may run on both threads. It lives in this function's
  // frame, which stays until the answers, sent after the increments, have been counted.
  std::atomic<int> verified{0};
  b->set_handler(
      "wisko/1", std::make_shared<FnHandler>([&](Connection c) -> Task<Status> {
        for (int i = 0; i < streams; ++i) {
          auto s = co_await c.accept_bi();
          if (!s) co_return tl::unexpected(s.error());
          // One coroutine per stream, so that a slow stream does not hold up the others. The
          // lambda captures nothing and takes what it needs as parameters: those are copied into
          // the coroutine frame, while captures would die with the temporary lambda.
          asio::co_spawn(
              co_await asio::this_coro::executor,
              [](BiStream s, std::uint64_t per_stream, std::atomic<int>& verified) -> Task<void> {
                // The first byte names the seed of the pattern that follows, so the reader needs
                // no agreement on which stream it was given. It is not part of `per_stream`.
                std::uint8_t seed = 0;
                if (!co_await s.recv.read_exact(std::span(&seed, 1))) co_return;
                Pattern p(seed);
                std::vector<std::uint8_t> buf(256 << 10), want(256 << 10);
                std::uint64_t total = 0;
                for (;;) {
                  auto n = co_await s.recv.read(buf);
                  if (!n) co_return;
                  if (*n == 0) break;
                  // Exactly as many pattern bytes are drawn as were read, which keeps the
                  // generator in step with the stream however the data was cut up.
                  p.fill(std::span(want).first(*n));
                  if (std::memcmp(buf.data(), want.data(), *n) != 0) co_return;
                  total += *n;
                }
                // A stream that ended early would have matched so far, so its length is checked
                // too. Each failure returns without an answer, and the writer then sees its own
                // read fail and reports false.
                if (total != per_stream) co_return;
                // Counted before the answer: the writer may see it and the test end before
                // this coroutine runs again.
                ++verified;
                std::uint8_t ok = 1;
                co_await s.send.write_all(std::span(&ok, 1));
                co_await s.send.finish();
              }(std::move(*s), per_stream, verified),
              asio::detached);
        }
        co_await c.closed();
        co_return Status{};
      }));
  auto conn = co_await a->connect(loopback(*b), "wisko/1");
  EXPECT_TRUE(conn);
  if (!conn) co_return;
  // Returns true only after the peer's answer byte, so success means that the data was received
  // and checked, not merely queued. Like the reader, it captures nothing and owns its copy of the
  // connection handle.
  auto writer = [](Connection c, std::uint8_t seed, std::uint64_t per_stream) -> Task<bool> {
    auto s = co_await c.open_bi();
    if (!s) co_return false;
    if (!co_await s->send.write_all(std::span(&seed, 1))) co_return false;
    Pattern p(seed);
    std::vector<std::uint8_t> buf(256 << 10);
    for (std::uint64_t done = 0; done < per_stream;) {
      // The last piece is cut to what remains. For 214748364 bytes that is 819 full pieces of
      // 262144 and one of 52428.
      auto n = std::min<std::uint64_t>(buf.size(), per_stream - done);
      p.fill(std::span(buf).first(n));
      if (!co_await s->send.write_all(std::span(buf).first(n))) co_return false;
      done += n;
    }
    if (!co_await s->send.finish()) co_return false;
    std::uint8_t ok = 0;
    co_return co_await s->recv.read_exact(std::span(&ok, 1)) && ok == 1;
  };
  std::atomic<int> done{0}, good{0};
  wisko_base::Notify all_done;
  // Seeds are 11, 22, 33 and so on. They differ between streams, so data delivered on the wrong
  // stream would not match its pattern.
  for (int i = 0; i < streams; ++i)
    asio::co_spawn(ex, writer(*conn, static_cast<std::uint8_t>(11 * (i + 1)), per_stream),
                   [&done, &good, all_done, streams](std::exception_ptr e, bool ok) {
                     // The success is counted before `done`, because the waiting coroutine may run
                     // as soon as the last one notifies and then reads `good`. The increment gives
                     // each completion its own number, so exactly one of them equals `streams` and
                     // notifies.
                     if (!e && ok) ++good;
                     if (++done == streams) all_done.notify_one();
                   });
  co_await all_done.wait();
  EXPECT_EQ(good.load(), streams);
  EXPECT_EQ(verified.load(), streams);
  co_await conn->close(0, "done");
  a->close();
  b->close();
}

TEST(P2pEndpoint, FiveStreamsCarryOneGibibyteIntact) {
  // Integer division gives 214748364 bytes per stream, so the total is 4 bytes short of a full
  // gibibyte. The limit is raised from 30 to 60 seconds for the volume.
  run([](asio::any_io_executor ex) { return carry(ex, config(), config(), 5, (1ull << 30) / 5); },
      60s);
}

// Writers that wait for the send window or for the peer's credit are woken again.
TEST(P2pEndpoint, SmallWindowsCarryStreamsIntact) {
  struct Case {
    std::uint64_t send_window, stream_window, connection_window;
  };
  // The writers hand over 256 KiB at a time, more than the small window of either case, so they
  // must wait again and again. In the first case the receiver's windows exceed all the data,
  // leaving the sender's cap as the limit. In the second, three streams of 64 KiB could use 192
  // KiB but the connection allows 160, so they also compete for shared credit.
  const Case cases[] = {
      {96 << 10, 32ull << 20, 128ull << 20},  // the sender's own cap
      {128ull << 20, 64 << 10, 160 << 10},    // the receiver's credit
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.send_window);
    auto ca = config(), cb = config();
    ca.transport.send_window = k.send_window;
    cb.transport.stream_receive_window = k.stream_window;
    cb.transport.connection_receive_window = k.connection_window;
    // Three streams of 6 MiB each, which is 64 times the 96 KiB send window and 96 times the 64
    // KiB stream window.
    run([&](asio::any_io_executor ex) { return carry(ex, ca, cb, 3, 6 << 20); });
  }
}

TEST(P2pEndpoint, ReplyWrittenBeforeCloseArrivesWithCodeAndReason) {
  run([](asio::any_io_executor ex) -> Task<void> {
    struct Case {
      bool explicit_close;
      std::uint64_t code;
      std::string reason, text;
    };
    // An explicit close, and the implicit one when the last handle is released.
    std::vector<Case> cases;
    cases.push_back({true, 2, "declined", "closed by peer (code 2: declined)"});
    cases.push_back({false, 0, "", "closed by peer (code 0)"});
    for (const auto& k : cases) {
      auto a = bind(ex);
      auto b = bind(ex);
      const std::vector<std::uint8_t> reply(100'000, 0x5a);
      b->set_handler("wisko/1", std::make_shared<FnHandler>([&](Connection c) -> Task<Status> {
                       auto s = co_await c.accept_bi();
                       if (!s) co_return tl::unexpected(s.error());
                       std::uint8_t req;
                       auto st = co_await s->recv.read_exact(std::span(&req, 1));
                       // Each step runs only if the one before succeeded, and the status that
                       // comes out is that of the first failure.
                       if (st) st = co_await s->send.write_all(reply);
                       if (st) st = co_await s->send.finish();
                       // Without the explicit close the handler simply returns. That releases its
                       // handle right after finish(), while much of the 100000-byte reply may
                       // still be under way, and the implicit close must deliver it all the same.
                       if (k.explicit_close) {
                         co_await c.close(k.code, k.reason);
                         EXPECT_EQ(c.close_info()->kind, CloseInfo::Kind::Local);
                       }
                       co_return st;
                     }));
      auto conn = co_await a->connect(loopback(*b), "wisko/1");
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      auto s = co_await conn->open_bi();
      // The request byte is what makes the new stream known to the peer. Until something is sent
      // on it, the handler's accept_bi has nothing to return.
      std::uint8_t req = 1;
      EXPECT_TRUE(co_await s->send.write_all(std::span(&req, 1)));
      // Read only after the peer closed: the reply must have been delivered before the close.
      auto info = co_await conn->closed();
      EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
      EXPECT_EQ(info.code, k.code);
      EXPECT_EQ(info.reason, k.reason);
      EXPECT_EQ(info.text(), k.text);
      // The connection is over by now, so these bytes come from what the stream had already
      // received. Closing must not discard data that nobody has read yet.
      std::vector<std::uint8_t> got(reply.size());
      auto st = co_await s->recv.read_exact(got);
      EXPECT_TRUE(st) << (st ? "" : st.error().message());
      EXPECT_EQ(got, reply);
      a->close();
      b->close();
    }
  });
}

TEST(P2pEndpoint, DroppedStreamsResetAndStop) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = bind(ex);
    auto b = bind(ex);
    std::promise<std::string> read_error;
    b->set_handler("wisko/1", std::make_shared<FnHandler>([&](Connection c) -> Task<Status> {
                     // First stream: the writer drops its side unfinished.
                     auto s = co_await c.accept_bi();
                     if (!s) co_return tl::unexpected(s.error());
                     std::vector<std::uint8_t> buf(4096);
                     // Some of the 1000 bytes may be read before the reset comes, so the loop goes
                     // on until an error or an end. A clean end is reported as text of its own,
                     // which would fail the comparison in the test.
                     for (;;) {
                       auto n = co_await s->recv.read(buf);
                       if (!n) {
                         read_error.set_value(n.error().message());
                         break;
                       }
                       if (*n == 0) {
                         read_error.set_value("end of stream");
                         break;
                       }
                     }
                     // Second stream: this side drops its reader before the end.
                     auto s2 = co_await c.accept_bi();
                     if (!s2) co_return tl::unexpected(s2.error());
                     // Assigning an empty stream destroys the old reader, and that tells the peer
                     // to stop sending. The send half in `s2` stays alive.
                     s2->recv = wisko_p2p::RecvStream();
                     co_await c.closed();
                     co_return Status{};
                   }));
    auto conn = co_await a->connect(loopback(*b), "wisko/1");
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    {
      // The stream goes out of scope at the closing brace without finish(), which the peer must
      // see as a reset and not as a normal end.
      auto s = co_await conn->open_bi();
      std::vector<std::uint8_t> some(1000, 1);
      EXPECT_TRUE(co_await s->send.write_all(some));
    }
    // This may block its thread until the handler has seen the reset, which relies on the second
    // thread to keep the connections going.
    EXPECT_EQ(read_error.get_future().get(), "stream reset by peer (code 0)");
    auto s2 = co_await conn->open_bi();
    std::vector<std::uint8_t> block(1 << 20, 2);
    Status st;
    // The stop needs time to arrive, so the first blocks may still be accepted. The loop ends at
    // the first failed write and gives up after 200 MiB.
    for (int i = 0; i < 200 && st; ++i) st = co_await s2->send.write_all(block);
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().message(), "stream stopped by peer");
    }
    co_await conn->close(0, "done");
    a->close();
    b->close();
  });
}

// A writer held back by the peer's stream window, after dropping its own read half, still
// delivers everything: neither is a stop by the peer.
TEST(P2pEndpoint, FlowControlledWriteAfterDroppingReadHalfCompletes) {
  run([](asio::any_io_executor ex) -> Task<void> {
    constexpr std::size_t kSize = 256 * 1024;
    std::vector<std::uint8_t> data(kSize);
    Pattern(7).fill(data);
    auto a = bind(ex);
    auto cb = config();
    // The data is 16 times this window, so the write cannot complete until the reader has taken
    // bytes and granted credit repeatedly.
    cb.transport.stream_receive_window = 16 * 1024;
    auto b = bind(ex, cb);
    std::promise<bool> intact;
    b->set_handler("wisko/1", std::make_shared<FnHandler>([&](Connection c) -> Task<Status> {
                     auto s = co_await c.accept_bi();
                     if (!s) co_return tl::unexpected(s.error());
                     // The writer blocks on the stream window meanwhile.
                     co_await wisko_base::sleep_for(200ms);
                     std::vector<std::uint8_t> got(kSize);
                     auto st = co_await s->recv.read_exact(got);
                     // The result covers both the length and the content: read_exact fails if the
                     // stream ends early, and only a full buffer is compared.
                     intact.set_value(st && got == data);
                     co_await c.closed();
                     co_return st;
                   }));
    auto conn = co_await a->connect(loopback(*b), "wisko/1");
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().chain());
    if (!conn) co_return;
    auto s = co_await conn->open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return;
    { auto dropped = std::move(s->recv); }
    auto st = co_await s->send.write_all(data);
    EXPECT_TRUE(st) << (st ? "" : st.error().chain());
    EXPECT_TRUE(co_await s->send.finish());
    EXPECT_TRUE(intact.get_future().get());
    co_await conn->close(0, "done");
    a->close();
    b->close();
  });
}

// A read into a buffer of `n` bytes of its own frame, which parks until data comes.
Task<void> parked_read(wisko_p2p::RecvStream* r, std::size_t n) {
  // The buffer lives in the coroutine frame and is freed together with it, so a pointer to it that
  // stayed in the stream would dangle.
  std::vector<std::uint8_t> buf(n);
  co_await r->read(buf);
  // Reached only if the read completes and the coroutine is resumed. Its context is destroyed
  // without running again, so getting here is a failure.
  ADD_FAILURE() << "the parked read ran on";
}

// A read parked on an io_context that is destroyed (its frame with it) leaves nothing of it in
// the stream: the data, whether it came before the frame went or after, is all there for the
// next read, and none of it is copied into the freed buffer.
TEST(P2pEndpoint, ReadParkedOnDestroyedContextLeavesItsDataToTheNextRead) {
  run([](asio::any_io_executor ex) -> Task<void> {
    constexpr std::size_t kSize = 4096;
    std::vector<std::uint8_t> data(kSize);
    Pattern(11).fill(data);
    for (bool data_first : {true, false}) {
      // (No SCOPED_TRACE: the body resumes on either thread, and the trace is per thread.)
      const char* when = data_first ? "data before the frame goes" : "data after the frame went";
      auto a = bind(ex);
      auto b = bind(ex);
      wisko_base::Notify go;
      b->set_handler("wisko/1", std::make_shared<FnHandler>([&](Connection c) -> Task<Status> {
                       auto s = co_await c.accept_bi();
                       if (!s) co_return tl::unexpected(s.error());
                       std::uint8_t hello;
                       auto st = co_await s->recv.read_exact(std::span(&hello, 1));
                       if (!st) co_return st;
                       // The data is held back until the test has parked its read, and in the
                       // second round until that read's frame has been destroyed.
                       co_await go.wait();
                       st = co_await s->send.write_all(data);
                       if (st) st = co_await s->send.finish();
                       co_await c.closed();
                       co_return st;
                     }));
      auto conn = co_await a->connect(loopback(*b), "wisko/1");
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().chain());
      if (!conn) co_return;
      auto s = co_await conn->open_bi();
      EXPECT_TRUE(s);
      if (!s) co_return;
      // Sent so that the peer learns of the stream and its handler can get as far as waiting on
      // `go`.
      std::uint8_t hello = 1;
      EXPECT_TRUE(co_await s->send.write_all(std::span(&hello, 1)));
      // Held in an optional so that reset() can destroy the context at a chosen moment, in the
      // middle of the test.
      std::optional<asio::io_context> other(std::in_place);
      // The read parks on `other`, which nothing runs after this.
      asio::co_spawn(*other, parked_read(&s->recv, 1000), asio::detached);
      // Runs the coroutine up to its suspension in read() and returns without waiting. Later data
      // may complete the read, but nothing resumes the coroutine.
      other->poll();
      if (data_first) {
        go.notify_one();
        co_await sleep_for(300ms);  // the first 1000 bytes land in the parked read's buffer
      }
      other.reset();
      if (!data_first) {
        go.notify_one();
        co_await sleep_for(300ms);  // all of it arrives with no reader parked
      }
      // Asks for all 4096 bytes. Had the dead read used up its 1000, only 3096 would be left
      // before the end and read_exact would fail.
      std::vector<std::uint8_t> got(kSize);
      auto st = co_await s->recv.read_exact(got);
      EXPECT_TRUE(st) << when << ": " << (st ? "" : st.error().chain());
      EXPECT_TRUE(got == data) << when;
      std::uint8_t more;
      // The end of the stream must follow directly, so a piece that was delivered twice would be
      // noticed as well.
      auto end = co_await s->recv.read(std::span(&more, 1));
      EXPECT_TRUE(end && *end == 0) << when;
      co_await conn->close(0, "done");
      a->close();
      b->close();
    }
  });
}

TEST(P2pEndpoint, BindRejectsBadSettings) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and the socket keeps it occupied for as long as the
  // test runs.
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  struct Case {
    const char* name;
    std::function<void(EndpointConfig&)> change;
    std::string error_start;
  };
  std::vector<Case> cases = {
      {"idle timeout too large",
       [](EndpointConfig& c) { c.transport.idle_timeout = std::chrono::milliseconds::max(); },
       "idle timeout out of range"},
      {"negative idle timeout",
       [](EndpointConfig& c) { c.transport.idle_timeout = std::chrono::milliseconds(-1); },
       "idle timeout out of range"},
      {"port in use", [&](EndpointConfig& c) { c.bind_port = taken.local_endpoint().port(); },
       "invalid bind port: "},
  };
  // Each case starts from a fresh valid configuration and changes one setting, so the error can be
  // put down to that setting. The context is never run, which means bind has to report these
  // errors directly.
  for (const auto& k : cases) {
    auto cfg = config();
    k.change(cfg);
    auto ep = Endpoint::bind(io.get_executor(), cfg);
    EXPECT_FALSE(ep) << k.name;
    if (!ep) {
      // rfind from position 0 matches only at the start of the message. What follows "invalid bind
      // port: " is left open.
      EXPECT_EQ(ep.error().message().rfind(k.error_start, 0), 0u) << ep.error().message();
    }
  }
}

TEST(P2pEndpoint, AddressRecordAndWatcher) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = bind(ex);
    auto rec = a->addr();
    EXPECT_EQ(rec.id, a->id());
    auto ips = rec.ip_addrs();
    EXPECT_NE(std::find(ips.begin(), ips.end(),
                        wisko_p2p::SocketAddr(asio::ip::address_v4::loopback(), a->port())),
              ips.end());
    for (const auto& ip : ips) {
      // An IPv4 address must carry the endpoint's own port, while an IPv6 one may have a different
      // port.
      EXPECT_EQ(ip.port() == a->port() || ip.address().is_v6(), true);
      if (ip.address().is_v6()) {
        EXPECT_FALSE(ip.address().to_v6().is_link_local());
      }
    }
    auto w = a->watch_addr();
    // A new watcher already holds the current record, while next() waits for a further one.
    EXPECT_TRUE(w.get().same_as(rec));
    co_await a->network_change();
    // The index tells which side finished first: 0 for the watcher, 1 for the two-second limit.
    // Without the limit, a missing update would hang the test.
    auto next = co_await (w.next() || wisko_base::sleep_for(2s));
    EXPECT_EQ(next.index(), 0u);
    if (next.index() == 0) {
      EXPECT_TRUE(std::get<0>(next).has_value());
    }
    a->close();
    // Closing the endpoint ends the watch. A pending next() then yields an empty optional instead
    // of waiting for good.
    auto end = co_await (w.next() || wisko_base::sleep_for(2s));
    EXPECT_EQ(end.index(), 0u);
    if (end.index() == 0) {
      EXPECT_FALSE(std::get<0>(end).has_value());
    }
  });
}

TEST(P2pEndpoint, IdleTimeoutEndsSilentConnectionAndKeepAliveHoldsOne) {
  run([](asio::any_io_executor ex) -> Task<void> {
    for (bool keep_alive : {false, true}) {
      // Both ends get the same settings. A keep-alive every 300 ms fits about three times into the
      // idle time-out of 1 s, so one that comes late does not end the connection.
      auto cfg = [&] {
        auto c = config();
        c.transport.idle_timeout = 1s;
        c.transport.keep_alive =
            keep_alive ? std::optional(std::chrono::milliseconds(300)) : std::nullopt;
        return c;
      };
      auto a = bind(ex, cfg());
      auto b = bind(ex, cfg());
      b->set_handler("wisko/1", std::make_shared<FnHandler>([](Connection c) -> Task<Status> {
                       co_await c.closed();
                       co_return Status{};
                     }));
      auto conn = co_await a->connect(loopback(*b), "wisko/1");
      EXPECT_TRUE(conn) << conn.error().chain();
      if (!conn) co_return;
      // The idle close comes after at least three probe time-outs, which a slow machine (or a
      // sanitizer build) stretches: a silent connection gets longer to end than a kept one must
      // last.
      auto r = co_await (conn->closed() || wisko_base::sleep_for(keep_alive ? 2500ms : 8s));
      // Index 1 means that the sleep won: the connection outlived 2.5 s, well over its idle
      // time-out, and has no close information yet.
      if (keep_alive) {
        EXPECT_EQ(r.index(), 1u) << "keep-alive did not hold the connection";
        EXPECT_FALSE(conn->close_info());
      } else {
        EXPECT_EQ(r.index(), 0u) << "idle connection stayed open";
        if (r.index() == 0) {
          EXPECT_EQ(std::get<0>(r).kind, CloseInfo::Kind::IdleTimeout);
        }
      }
      a->close();
      b->close();
    }
  });
}

TEST(P2pEndpoint, PeerMayOpen256StreamsAtOnce) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = bind(ex);
    auto b = bind(ex);
    wisko_base::Notify go;
    b->set_handler("wisko/1", std::make_shared<FnHandler>([&](Connection c) -> Task<Status> {
                     // The handler accepts nothing until told to, so no stream can finish and give
                     // its place back while the test is counting.
                     co_await go.wait();
                     for (;;) {
                       auto s = co_await c.accept_bi();
                       if (!s) co_return Status{};
                       std::uint8_t buf[2];
                       auto n = co_await s->recv.read(buf);
                       // A first read of one byte still leaves the end of the stream to be read.
                       // The handler takes that too before it finishes its own side, so both
                       // directions are done.
                       if (n && *n == 1) n = co_await s->recv.read(buf);
                       co_await s->send.finish();
                     }
                   }));
    auto conn = co_await a->connect(loopback(*b), "wisko/1");
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    std::vector<BiStream> streams;
    for (int i = 0; i < 256; ++i) {
      auto s = co_await (conn->open_bi() || wisko_base::sleep_for(2s));
      EXPECT_EQ(s.index(), 0u) << "stream " << i << " did not open";
      if (s.index() != 0 || !std::get<0>(s)) co_return;
      auto bi = std::move(*std::get<0>(s));
      std::uint8_t x = 7;
      EXPECT_TRUE(co_await bi.send.write_all(std::span(&x, 1)));
      EXPECT_TRUE(co_await bi.send.finish());
      // Kept so that the streams stay open on this side. A dropped one would be reset and could
      // free a place before the limit is tested.
      streams.push_back(std::move(bi));
    }
    // Here the sleep is meant to win. The pending open is cancelled by it, so it does not take a
    // place later on.
    auto blocked = co_await (conn->open_bi() || wisko_base::sleep_for(300ms));
    EXPECT_EQ(blocked.index(), 1u) << "a 257th stream opened";
    go.notify_one();
    auto later = co_await (conn->open_bi() || wisko_base::sleep_for(5s));
    EXPECT_EQ(later.index(), 0u) << "no stream opened after the peer closed some";
    co_await conn->close(0, "done");
    a->close();
    b->close();
  });
}

TEST(P2pEndpoint, ConnectFailsWithoutAddressTimesOutAndCancels) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto cfg = config();
    // Long enough that a connect which waited for the silent address stands apart from one that
    // did not, even on a busy machine.
    cfg.transport.handshake_timeout = 2s;
    auto a = bind(ex, cfg);
    // A socket that never answers.
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    EndpointAddr nowhere;
    nowhere.id = wisko_p2p::SecretKey::generate().public_key();
    nowhere.add(
        wisko_p2p::SocketAddr(asio::ip::address_v4::loopback(), silent.local_endpoint().port()));

    // The same id with no addresses at all. Discovery is off, so connect has nothing to try and
    // must say so by name.
    EndpointAddr empty;
    empty.id = nowhere.id;
    auto none = co_await a->connect(empty, "wisko/1");
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error().message(), "no known address for " + empty.id.to_hex());
    }

    auto t0 = std::chrono::steady_clock::now();
    auto timed_out = co_await a->connect(nowhere, "wisko/1");
    EXPECT_FALSE(timed_out);
    if (!timed_out) {
      EXPECT_NE(timed_out.error().message().find("handshake timed out"), std::string::npos)
          << timed_out.error().message();
    }
    // The handshake time-out is 2 s, so the upper bound leaves room for a slow machine and still
    // catches a connect that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);

    // Every address is tried at once: a silent one does not hold up the one that answers.
    auto b = bind(ex);
    b->set_handler("wisko/1", std::make_shared<FnHandler>([](Connection c) -> Task<Status> {
                     co_await c.closed();
                     co_return Status{};
                   }));
    EndpointAddr both = loopback(*b);
    // The silent address joins the good one. The 1500 ms allowed below is less than the 2 s
    // time-out, so a connect that first waited for the silent address would fail the check.
    both.add(nowhere.addrs.front());
    t0 = std::chrono::steady_clock::now();
    auto first = co_await a->connect(both, "wisko/1");
    EXPECT_TRUE(first) << (first ? "" : first.error().message());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    if (first) co_await first->close(0, "done");
    b->close();

    t0 = std::chrono::steady_clock::now();
    // When the sleep ends first, the operator cancels the connect and waits for it to finish. The
    // elapsed time therefore shows that the connect stopped on cancellation and did not run on to
    // its 2 s time-out.
    auto r = co_await (a->connect(nowhere, "wisko/1") || wisko_base::sleep_for(100ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    a->close();
  });
}

}  // namespace

/*
 * Runs presence links against a fake directory service and checks the events they queue, the
 * frames and handshakes the service sees, and what is logged. Each Harness owns a service, a
 * client and an io_context running on a thread of its own; `start` spawns one link there, and its
 * events reach the test thread through a queue. The test thread steers the service directly and
 * reads the queue with `next`, which blocks on a future. `start` has to come before the first
 * read. In these tests refusals and losses lead to a further attempt, while a cancellation or a
 * missing receiver ends the link.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fake_directory/fake_directory.hpp"
#include "fake_directory/fake_presence.hpp"
#include "fake_directory/test_pki.hpp"
#include "files/files.hpp"
#include "log/log_lines.hpp"
#include "wisko_base/log.hpp"
#include "wisko_core/directory/client.hpp"
#include "wisko_core/directory/presence.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using wisko_core::directory::ClientOptions;
using wisko_core::directory::DirectoryClient;
using wisko_core::directory::DirectoryEvent;
using wisko_core::directory::DirectoryEventReceiver;
using wisko_core::directory::make_directory_event_queue;
using wisko_core::directory::presence_url;
using wisko_core::directory::PresenceLink;
using wisko_core::directory::PresenceTimings;
using wisko_core::directory::SecretToken;
using wisko_test::FakeDirectory;
using wisko_test::FakePresence;
using Clock = std::chrono::steady_clock;
using Kind = FakePresence::Frame::Kind;
using wisko_test::LogLines;

// The silence limit spans three whole ping intervals (3 x 100 ms is under 350 ms), and the
// back-off reaches its ceiling after three doublings: 20, 40, 80, 160 ms. The connect time-out
// stays long so that a stalled handshake is still pending when a test cancels it; a test that
// wants it to expire shortens it itself.
PresenceTimings fast() {
  PresenceTimings t;
  t.ping_interval = 100ms;
  t.silence_limit = 350ms;
  t.first_backoff = 20ms;
  t.max_backoff = 160ms;
  t.token_wait = 50ms;
  t.connect_timeout = 10s;
  t.write_timeout = 300ms;
  return t;
}

const DirectoryEvent kConnected{DirectoryEvent::Connected{}};
const DirectoryEvent kDisconnected{DirectoryEvent::Disconnected{}};

DirectoryEvent notice(const std::string& text) { return {DirectoryEvent::Notice{text}}; }
// The text is pasted in without escaping, so it must hold no quote, backslash or control
// character.
std::string notice_json(const std::string& text) {
  return R"({"type":"notice","text":")" + text + "\"}";
}

// What the engine's end of the queue sees next: an event, the end of the link (nothing), or
// no news within the limit.
struct Next {
  // Test this before `event`: a time-out leaves `event` empty as well, and only an empty one
  // without a time-out means that the link has ended.
  bool timed_out = false;
  std::optional<DirectoryEvent> event;
};

// Races the receive against a timer. The `||` operator cancels the loser and waits for it to
// finish, so no receive is left pending on `rx` when the next call starts one.
wisko_base::Task<Next> receive_within(DirectoryEventReceiver& rx, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto got = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer. Index 0 holds what the receive gave, which may itself be empty at the
  // end of the queue.
  if (got.index() == 1) co_return Next{true, std::nullopt};
  co_return Next{false, std::get<0>(std::move(got))};
}

// The order of the members matters: `io_` and `work_` stand before `thread_` because the thread
// runs `io_` as soon as it is constructed, and without the work guard `run` would return at once
// for lack of work.
class Harness {
 public:
  // Without a `token` the client starts with none, and an empty `base_url` means the fake
  // directory's own address.
  explicit Harness(std::optional<std::string> token = "tok-1",
                   std::optional<wisko_test::TlsIdentity> tls = std::nullopt,
                   ClientOptions options = {}, std::string base_url = {})
      : directory_(FakeDirectory::start(tls)),
        ws_(FakePresence::attach(*directory_)),
        work_(asio::make_work_guard(io_)),
        thread_([this] { io_.run(); }) {
    // The sink is in place before the client and the link exist, so the counts that tests take
    // from it miss none of their lines.
    wisko_base::log::add_sink(log_);
    wisko_base::log::init("wisko_core=debug,warn");
    std::optional<SecretToken> secret;
    if (token) secret.emplace(*token);
    client_ = DirectoryClient::create(io_.get_executor(),
                                      base_url.empty() ? directory_->base_url() : base_url,
                                      std::move(secret), std::move(options))
                  .value();
  }

  // Cancels the link and reads on to the end of its queue before taking anything down, so that the
  // link is done with the client and the context by then. Events still queued ahead of the end are
  // thrown away. A test that has dropped the receiver or never started a link skips this wait.
  ~Harness() {
    cancel_.cancel();
    if (rx_) {
      // A time-out of one second is not the end, so it only leads to another read; after about
      // five seconds the teardown goes ahead regardless.
      for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
        auto n = next(1s);
        if (!n.timed_out && !n.event) break;
      }
    }
    rx_.reset();
    // Both calls come before the join, which would otherwise wait for ever: the guard keeps `run`
    // going, and `stop` makes it return even with operations still pending.
    work_.reset();
    io_.stop();
    thread_.join();
    // Sinks and filter outlive the harness, so they are put back for the next test, and only after
    // the join, when this harness's thread can log nothing more.
    wisko_base::log::remove_sink(log_);
    wisko_base::log::init(wisko_base::log::kDefaultFilter);
  }

  // The sender moves into the link, which is why the end of the queue tells a test that the link
  // is over. The receiver stays here for `next`.
  void start(PresenceTimings timings = fast(), std::size_t capacity = 128) {
    auto [tx, rx] = make_directory_event_queue(io_.get_executor(), capacity);
    rx_.emplace(std::move(rx));
    PresenceLink::spawn(client_, std::move(tx), cancel_, timings);
  }

  // Runs the receive on the harness's thread and blocks the caller until it is done. Call it from
  // the test thread only: a handler on `io_` would wait for the very thread it occupies. `rx_`
  // must hold a receiver, so not before `start` nor after `drop_receiver`.
  Next next(std::chrono::milliseconds limit = 5s) {
    return asio::co_spawn(io_, receive_within(*rx_, limit), asio::use_future).get();
  }
  // The link ends (the queue ends) within `limit`, with nothing before the end.
  bool ends_within(std::chrono::milliseconds limit) {
    Next n = next(limit);
    return !n.timed_out && !n.event;
  }
  void drop_receiver() { rx_.reset(); }

  FakeDirectory& directory() { return *directory_; }
  FakePresence& ws() { return *ws_; }
  DirectoryClient& client() { return *client_; }
  wisko_base::CancellationToken& cancel() { return cancel_; }
  LogLines& log() { return *log_; }

 private:
  std::unique_ptr<FakeDirectory> directory_;
  std::shared_ptr<FakePresence> ws_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::shared_ptr<DirectoryClient> client_;
  std::optional<DirectoryEventReceiver> rx_;
  wisko_base::CancellationToken cancel_;
};

// The ASSERT forms return from the enclosing function, so this fits only in one that returns void.
// The index is compared first so that a wrong kind of event can be told from the right kind with
// other contents. `expected` is evaluated twice, and one that contains commas needs parentheses of
// its own, since braces do not shield commas from the preprocessor.
#define EXPECT_NEXT(h, expected)                                  \
  do {                                                            \
    Next n_ = (h).next();                                         \
    ASSERT_FALSE(n_.timed_out) << "no event in time";             \
    ASSERT_TRUE(n_.event) << "the link ended";                    \
    EXPECT_EQ(n_.event->value.index(), (expected).value.index()); \
    EXPECT_EQ(*n_.event, (expected));                             \
  } while (0)

TEST(PresenceUrlTest, MapsTheFirstHttpAndAppendsThePath) {
  struct Case {
    std::string base, url;
  } cases[] = {
      {"https://dir.example", "wss://dir.example/api/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/ws"},
      {"https://dir.example/base", "wss://dir.example/base/api/ws"},
      {"https://dir.example/http/x", "wss://dir.example/http/x/api/ws"},
      {"HTTPS://dir.example", "HTTPS://dir.example/api/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(presence_url(c.base), c.url) << c.base;
}

TEST(PresenceLinkTest, AnnouncesDeliversInOrderAndReconnectsAfterALoss) {
  Harness h;
  h.start();
  EXPECT_NEXT(h, kConnected);
  // The handshake carries the token and no header of the client's own making.
  auto upgrade = h.directory().requests().back();
  EXPECT_EQ(upgrade.target, "/api/ws");
  EXPECT_EQ(upgrade.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(upgrade.header("User-Agent"), std::nullopt);
  // The first ping goes out at once.
  EXPECT_TRUE(h.ws().wait_until([&] { return h.ws().count(Kind::text) >= 1; }));
  EXPECT_EQ(h.ws().received().front().data, R"({"type":"ping"})");

  // Of these five frames only the first and the last become events. Text that is no event, a
  // binary frame and a `ping` are passed over without costing the connection.
  h.ws().send_text(R"({"type":"presence","user_id":"u2","device_id":"d2","online":true})");
  h.ws().send_text("not an event");
  h.ws().send_binary(notice_json("binary frames are ignored"));
  h.ws().send_text(R"({"type":"ping"})");
  // An event may also come as an array, with the type first and the fields after it in order; this
  // one reads as Knock{"d2", "Bo", "Photos", 42}.
  h.ws().send_text(R"(["knock","d2","Bo","Photos",42])");
  EXPECT_NEXT(h, (DirectoryEvent{DirectoryEvent::Presence{"u2", "d2", true}}));
  EXPECT_NEXT(h, (DirectoryEvent{DirectoryEvent::Knock{"d2", "Bo", "Photos", 42}}));

  h.ws().drop();
  EXPECT_NEXT(h, kDisconnected);
  EXPECT_NEXT(h, kConnected);
  EXPECT_TRUE(h.ws().wait_until([&] { return h.ws().accepted() == 2; }));

  // A Close from the service is a loss too.
  h.ws().send_close();
  EXPECT_NEXT(h, kDisconnected);
  EXPECT_NEXT(h, kConnected);

  // Cancelling a live link closes it with a Close frame and no `Disconnected`.
  h.cancel().cancel();
  // `ends_within` fails on any event ahead of the end, so this also shows that no `Disconnected`
  // was queued.
  EXPECT_TRUE(h.ends_within(2s));
  EXPECT_TRUE(h.ws().wait_until([&] { return h.ws().count(Kind::close) >= 1; }));
}

TEST(PresenceLinkTest, RefusedAttemptsBackOffDoublingToTheCeilingWithoutEvents) {
  Harness h;
  h.ws().set_fallback(FakePresence::Handshake::refuse);
  h.start();
  // Seven attempts give the six gaps compared below.
  ASSERT_TRUE(h.ws().wait_until([&] { return h.ws().attempts().size() >= 7; }, 10s));
  auto at = h.ws().attempts();
  const std::chrono::milliseconds waits[] = {20ms, 40ms, 80ms, 160ms, 160ms, 160ms};
  for (std::size_t i = 0; i < 6; ++i) {
    auto gap = at[i + 1] - at[i];
    // A gap runs from one attempt to the next, so it holds the wait plus a refused handshake. It
    // can't be shorter than the wait; 150 ms are allowed on top for the handshake and scheduling.
    // The waits double from 20 ms to 160 ms and then stay there.
    EXPECT_GE(gap, waits[i]) << i;
    EXPECT_LT(gap, waits[i] + 150ms) << i;
  }
  EXPECT_TRUE(h.next(100ms).timed_out);  // no event at all
  // Each failed attempt logs a line. Six are certain, because a seventh attempt began only after
  // six had failed.
  EXPECT_GE(h.log().count("presence socket: "), 6u);
  EXPECT_EQ(h.log().count("tok-1"), 0u);
  // Cancelling during the back-off ends the link at once.
  h.cancel().cancel();
  EXPECT_TRUE(h.ends_within(1s));
}

TEST(PresenceLinkTest, ACancelDuringAStalledHandshakeEndsTheLinkWithoutConnected) {
  Harness h;
  h.ws().set_fallback(FakePresence::Handshake::stall);
  h.start();  // the connect time-out (10 s) is far away
  ASSERT_TRUE(h.ws().wait_until([&] { return h.ws().attempts().size() == 1; }));
  auto cancelled_at = Clock::now();
  h.cancel().cancel();
  // With a connect time-out of 10 s, an end within 2 s can only come from the cancellation
  // reaching the pending handshake.
  EXPECT_TRUE(h.ends_within(2s));
  EXPECT_LT(Clock::now() - cancelled_at, 2s);
}

TEST(PresenceLinkTest, ACancelAtAnyPointEndsTheLinkWithoutDisconnected) {
  // Cancelled at different points of a quick attempt against an accepting service: the link ends
  // with at most the `Connected` it announced before the cancellation, never a `Disconnected`.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Harness h;
    h.start();
    // The delays go from 0 to 2.7 ms in steps of 300 µs, so the cancellation can fall before,
    // during or after the handshake. Where it falls varies from run to run, hence the two outcomes
    // allowed below.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * i));
    h.cancel().cancel();
    Next n = h.next(2s);
    ASSERT_FALSE(n.timed_out);
    if (n.event) {
      EXPECT_EQ(*n.event, kConnected);
      EXPECT_TRUE(h.ends_within(2s));
    }
  }
}

TEST(PresenceLinkTest, AStalledHandshakeTimesOutAndIsRetried) {
  Harness h;
  h.ws().set_fallback(FakePresence::Handshake::stall);
  auto timings = fast();
  timings.connect_timeout = 150ms;
  h.start(timings);
  // Three attempts need two time-outs of 150 ms and waits of 20 and 40 ms, so about 360 ms.
  ASSERT_TRUE(h.ws().wait_until([&] { return h.ws().attempts().size() >= 3; }));
  // An attempt that never got through is no loss, so it brings no `Disconnected`.
  EXPECT_TRUE(h.next(50ms).timed_out);
  EXPECT_GE(h.log().count("presence socket: "), 2u);
}

TEST(PresenceLinkTest, ACancelWhileTheServiceNoLongerReadsStillEndsTheLink) {
  Harness h;
  h.start();
  EXPECT_NEXT(h, kConnected);
  h.ws().go_silent();  // the closing handshake will never be answered
  std::this_thread::sleep_for(50ms);
  h.cancel().cancel();
  EXPECT_TRUE(h.ends_within(2s));  // bounded by the write time-out (300 ms)
}

TEST(PresenceLinkTest, AServiceThatKeepsTheConnectionAfterItsCloseIsGivenUp) {
  // The closing handshake waits for the service to end the connection; one that never does is
  // dropped once the next ping cannot be written.
  Harness h;
  h.start();
  EXPECT_NEXT(h, kConnected);
  auto closed_at = Clock::now();
  ASSERT_TRUE(h.ws().send_close_and_hold());
  EXPECT_NEXT(h, kDisconnected);
  // Up to 100 ms until the next ping, 300 ms for its write to time out and 1 s of slack: 1.4 s in
  // all.
  EXPECT_LT(Clock::now() - closed_at, fast().ping_interval + fast().write_timeout + 1s);
  EXPECT_NEXT(h, kConnected);
}

TEST(PresenceLinkTest, ASilentServiceIsGivenUpWhilePingsFromItKeepTheLink) {
  Harness h;
  h.start();
  EXPECT_NEXT(h, kConnected);
  // Ping frames from the service count as heard, binary frames do not.
  for (auto until = Clock::now() + 700ms; Clock::now() < until;) {
    h.ws().send_ping();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(h.ws().count(Kind::pong), 5u);
  EXPECT_TRUE(h.next(10ms).timed_out);  // still up after twice the silence limit
  auto silent_from = Clock::now();
  for (int i = 0; i < 10; ++i) h.ws().send_binary("x");
  EXPECT_NEXT(h, kDisconnected);
  // The link counts from the last ping it heard, which went out some 60 ms before `silent_from`:
  // the loop's last sleep of 50 ms and the 10 ms read above. Seen from here the limit may
  // therefore be as short as 290 ms.
  EXPECT_GE(Clock::now() - silent_from, fast().silence_limit - 60ms);
  EXPECT_NEXT(h, kConnected);
}

TEST(PresenceLinkTest, AFullQueueDropsServiceEventsWithAWarningButNotTheLinksOwn) {
  Harness h;
  h.start();
  // Nobody consumes: `Connected` takes one place, 127 notices the rest, three are dropped.
  ASSERT_TRUE(h.ws().wait_until([&] { return h.ws().accepted() == 1; }));
  // Notices 0 to 126 fill the queue behind `Connected`; 127, 128 and 129 find no room.
  for (int i = 0; i < 130; ++i) ASSERT_TRUE(h.ws().send_text(notice_json(std::to_string(i))));
  const char* warning = "presence event dropped: app not consuming";
  ASSERT_TRUE(h.ws().wait_until([&] { return h.log().count(warning) >= 3; }));
  // The link stays up and keeps pinging.
  auto pings = h.ws().count(Kind::text);
  EXPECT_TRUE(h.ws().wait_until([&] { return h.ws().count(Kind::text) > pings; }));
  // `Disconnected` waits for room rather than being dropped.
  h.ws().drop();
  // Leaves the link time to notice the loss while the queue is still full, so that its
  // `Disconnected` really has to wait.
  std::this_thread::sleep_for(100ms);
  EXPECT_NEXT(h, kConnected);
  // Reading `Connected` freed a place, yet the waiting event still comes after all 127 notices, as
  // the queue keeps its order.
  for (int i = 0; i < 127; ++i) EXPECT_NEXT(h, notice(std::to_string(i)));
  EXPECT_NEXT(h, kDisconnected);
  // Still three, so the link's own event was not counted among the dropped ones.
  EXPECT_EQ(h.log().count(warning), 3u);
}

TEST(PresenceLinkTest, ALinkWithoutListenerEndsAtTheServicesNextEvent) {
  Harness h;
  h.start();
  EXPECT_NEXT(h, kConnected);
  h.drop_receiver();
  // With pings at about 0, 100 and 200 ms, at least two are out by then. Pinging does not touch
  // the queue, so the missing receiver shows only when an event is to be delivered.
  std::this_thread::sleep_for(250ms);  // pings go on meanwhile
  auto pings = h.ws().count(Kind::text);
  EXPECT_GE(pings, 2u);
  h.ws().send_text(notice_json("nobody hears this"));
  // The connection is dropped and never made again.
  EXPECT_TRUE(h.ws().wait_until([&] { return !h.ws().live(); }, 2s));
  // Well past the first back-off of 20 ms, so a second attempt would be on record by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.ws().attempts().size(), 1u);
}

TEST(PresenceLinkTest, WaitsForATokenAndRefusesOneThatCannotBeAHeader) {
  Harness h(std::nullopt);
  h.start();
  // Three token waits of 50 ms pass without a connection attempt.
  EXPECT_TRUE(h.next(150ms).timed_out);
  EXPECT_TRUE(h.ws().attempts().empty());
  // A line break cannot stand in a header value, so the attempt fails before it reaches the
  // service: it is logged and repeated, but the service sees nothing.
  h.client().set_token(SecretToken("se\ncret-tok"));
  ASSERT_TRUE(h.ws().wait_until([&] { return h.log().count("presence socket: ") >= 2; }));
  EXPECT_TRUE(h.ws().attempts().empty());
  // Searching for the part after the line break finds the token even if it were logged with the
  // break escaped.
  EXPECT_EQ(h.log().count("cret-tok"), 0u);
  // The link takes the token afresh for a later attempt, so a usable one takes effect without a
  // new link.
  h.client().set_token(SecretToken("tok-2"));
  EXPECT_NEXT(h, kConnected);
  EXPECT_EQ(h.directory().requests().back().header("Authorization"), "Bearer tok-2");
}

TEST(PresenceLinkTest, ASchemeInCapitalsFailsEveryAttempt) {
  Harness h("tok-1", std::nullopt, {}, "HTTP://127.0.0.1:1");
  h.start();
  ASSERT_TRUE(h.ws().wait_until([&] { return h.log().count("presence socket: ") >= 3; }));
  EXPECT_TRUE(h.next(10ms).timed_out);
}

TEST(PresenceLinkTest, ConnectsOverTlsWithTheClientsTrust) {
  wisko_test::TempDir dir("presence-pki");
  auto pki = wisko_test::make_test_pki(dir.path());
  if (!pki) GTEST_SKIP() << "no test CA: " << pki.error().chain();
  {
    ClientOptions trusted;
    trusted.extra_roots_pem = pki->ca_pem;
    // The block ends this harness before the next one starts, so the second one counts only its
    // own log lines.
    Harness h("tok-1", pki->server, trusted);
    h.start();
    EXPECT_NEXT(h, kConnected);
    h.ws().send_text(R"({"type":"limits_changed"})");
    EXPECT_NEXT(h, DirectoryEvent{DirectoryEvent::LimitsChanged{}});
  }
  {
    // Without the test CA the built-in roots refuse the service's certificate.
    Harness h("tok-1", pki->server);
    h.start();
    ASSERT_TRUE(h.ws().wait_until([&] { return h.log().count("presence socket: ") >= 2; }));
    EXPECT_TRUE(h.next(10ms).timed_out);
    // The certificate is refused during the TLS handshake, before any WebSocket upgrade could be
    // accepted.
    EXPECT_EQ(h.ws().accepted(), 0u);
  }
}

}  // namespace

// The WebSocket half of the fake directory (Beast: kept in this one file).

#include "fake_directory/fake_presence.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "fake_directory/upgrade.hpp"

namespace wisko_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Failures come back as the first element of the result tuple instead of being thrown, so a failed
// read or write ends a loop only where the code checks it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Queued by test threads and carried out in order by the commander loop in `run`. The string
// beside a command is used only by text and binary.
enum class Command { text, binary, ping, close, close_and_hold, drop, silent };
using CommandChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Command, std::string)>;

// Parks the calling session while its frame still owns the stream, so the client sees an open
// connection on which nothing happens.
wisko_base::Task<void> hold_forever() {
  // The fake directory destroys parked sessions when it stops.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(kAwait);
}

}  // namespace

// State shared by the test's threads and the directory's thread: `mutex` guards every field below
// it, and `changed` is notified when a frame, an attempt or a change of `live` is recorded.
struct FakePresence::Impl : UpgradeRoute, std::enable_shared_from_this<FakePresence::Impl> {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Handshake> script;
  Handshake fallback = Handshake::accept;
  std::chrono::milliseconds accept_delay{0};
  std::vector<Frame> received;
  std::vector<Clock::time_point> attempts;
  std::size_t accepted = 0;
  std::shared_ptr<CommandChannel> live;  // the newest live connection's commands

  void record(Frame::Kind kind, std::string data) {
    std::lock_guard lock(mutex);
    received.push_back({kind, std::move(data), Clock::now()});
    changed.notify_all();
  }

  // The attempt is recorded before the answer is chosen, so refused and stalled requests count
  // too. With a script of one `refuse` and the fallback `accept`, the first request is refused and
  // the second accepted.
  Handshake next_handshake() {
    std::lock_guard lock(mutex);
    attempts.push_back(Clock::now());
    changed.notify_all();
    if (script.empty()) return fallback;
    Handshake h = script.front();
    script.pop_front();
    return h;
  }

  // True means the command was queued, not that the client has received anything. The lock is
  // released before sending, and `try_send` fails rather than blocks when the channel is full.
  bool command(Command c, std::string data = {}) {
    std::shared_ptr<CommandChannel> channel;
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return live != nullptr; });
      channel = live;
    }
    return channel && channel->try_send(boost::system::error_code{}, c, std::move(data));
  }

  template <class Stream>
  wisko_base::Task<void> run(Stream stream, HttpRequest request) {
    Handshake how = next_handshake();
    if (how == Handshake::stall) {
      co_await hold_forever();
      co_return;
    }
    if (how == Handshake::refuse) {
      http::response<http::string_body> refused{http::status::unauthorized, request.version()};
      refused.body() = R"({"error":"unauthorized"})";
      // Announces that the connection ends with this answer; returning then destroys the stream.
      refused.keep_alive(false);
      refused.prepare_payload();
      co_await http::async_write(stream, refused, kAwait);
      co_return;
    }
    // Copied out so that the mutex is not held while the coroutine is suspended. A later change
    // affects only later handshakes.
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex);
      delay = accept_delay;
    }
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(kAwait);
    }
    websocket::stream<Stream> ws(std::move(stream));
    // 4 MiB; a larger message from the client fails the read, which ends the session.
    ws.read_message_max(4 * 1024 * 1024);
    // The directory has already read the upgrade request, so it is passed in; without it Beast
    // would wait for another one on the stream.
    auto [ec] = co_await ws.async_accept(request, kAwait);
    if (ec) co_return;
    // Beast calls this only from within a read, so Pongs and Closes are recorded only while the
    // reader loop runs. For a Close, the payload is the reason text, without the code.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) record(Frame::Kind::pong, std::string(payload));
      if (kind == websocket::frame_type::close) record(Frame::Kind::close, std::string(payload));
    });
    auto channel = std::make_shared<CommandChannel>(co_await asio::this_coro::executor, 1024);
    {
      // Set together under one lock, so a waiter that sees the new count also finds the channel to
      // send on.
      std::lock_guard lock(mutex);
      ++accepted;
      live = channel;
      changed.notify_all();
    }
    // Also when the directory's io_context destroys this session parked: the channel must not
    // outlive the context it was made on.
    auto forget_channel = wisko_base::on_exit([&] {
      std::lock_guard lock(mutex);
      // If a second connection has replaced this one, its channel stays in place when the first
      // ends.
      if (live == channel) live = nullptr;
      changed.notify_all();
    });
    // Keeps a read pending, which also lets Beast answer Pings. Binary messages are consumed but
    // not recorded.
    auto reader = [&]() -> wisko_base::Task<void> {
      beast::flat_buffer buffer;
      for (;;) {
        buffer.clear();
        auto [rec, n] = co_await ws.async_read(buffer, kAwait);
        if (rec) co_return;
        if (ws.got_text()) record(Frame::Kind::text, beast::buffers_to_string(buffer.data()));
      }
    };
    // Each write is awaited before the next command is taken, since Beast allows one write at a
    // time.
    auto commander = [&]() -> wisko_base::Task<bool> {  // true: hold the connection
      for (;;) {
        auto [cec, c, data] = co_await channel->async_receive(kAwait);
        if (cec) co_return false;
        switch (c) {
          case Command::text:
          case Command::binary: {
            // The setting persists between messages, so it is chosen anew for each one.
            ws.text(c == Command::text);
            auto [wec, n] = co_await ws.async_write(asio::buffer(data), kAwait);
            if (wec) co_return false;
            break;
          }
          case Command::ping: {
            auto [pec] = co_await ws.async_ping({}, kAwait);
            if (pec) co_return false;
            break;
          }
          case Command::close: {
            co_await ws.async_close(websocket::close_code::going_away, kAwait);
            co_return false;
          }
          case Command::close_and_hold: {
            // Written under the WebSocket layer, which would otherwise end the connection.
            static constexpr unsigned char kClose[] = {0x88, 0x02, 0x03, 0xe9};  // 1001
            co_await asio::async_write(beast::get_lowest_layer(ws), asio::buffer(kClose), kAwait);
            co_return true;
          }
          case Command::drop:
            beast::get_lowest_layer(ws).close();
            co_return false;
          case Command::silent:
            co_return true;
        }
      }
    };
    // Whichever loop ends first cancels the other: index 0 is the reader, index 1 the commander
    // with its result.
    auto ended = co_await (reader() || commander());
    // Done before any parking: a held connection no longer counts as live, and later commands wait
    // for a new one.
    forget_channel.run_now();
    if (ended.index() == 1 && std::get<1>(ended)) co_await hold_forever();
  }

  // `run` takes both arguments by value, so its coroutine frame owns them after this call returns.
  wisko_base::Task<void> serve(PlainStream stream, HttpRequest request) override {
    return run(std::move(stream), std::move(request));
  }
  wisko_base::Task<void> serve(TlsStream stream, HttpRequest request) override {
    return run(std::move(stream), std::move(request));
  }
};

// The directory and the returned handle share the same state, so sessions and test see one record.
std::shared_ptr<FakePresence> FakePresence::attach(FakeDirectory& directory) {
  auto impl = std::make_shared<Impl>();
  directory.set_upgrade_route(impl);
  return std::shared_ptr<FakePresence>(new FakePresence(impl));
}

void FakePresence::script(Handshake how) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(how);
}

void FakePresence::set_fallback(Handshake how) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = how;
}

void FakePresence::set_accept_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->accept_delay = delay;
}

bool FakePresence::send_text(std::string text) { return impl_->command(Command::text, text); }
bool FakePresence::send_binary(std::string data) { return impl_->command(Command::binary, data); }
bool FakePresence::send_ping() { return impl_->command(Command::ping); }
bool FakePresence::send_close() { return impl_->command(Command::close); }
bool FakePresence::send_close_and_hold() { return impl_->command(Command::close_and_hold); }
bool FakePresence::drop() { return impl_->command(Command::drop); }
bool FakePresence::go_silent() { return impl_->command(Command::silent); }

std::vector<FakePresence::Frame> FakePresence::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<Clock::time_point> FakePresence::attempts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->attempts;
}

// Counts completed handshakes and never falls: after a drop and a reconnect it is 2.
std::size_t FakePresence::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool FakePresence::live() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->live != nullptr;
}

std::size_t FakePresence::count(Frame::Kind kind) const {
  std::lock_guard lock(impl_->mutex);
  return std::count_if(impl_->received.begin(), impl_->received.end(),
                       [kind](const Frame& f) { return f.kind == kind; });
}

// `ready` runs without the mutex, because it may call `received()` or `count()`, which lock it. A
// notification missed between check and wait costs at most about 20 ms, as the wait is that short.
// With a limit of zero, `ready` is still checked once.
bool FakePresence::wait_until(const std::function<bool()>& ready,
                              std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace wisko_test

// The presence link's WebSocket over Boost.Beast. Kept in this one file, as Beast is slow to
// compile; the queue and the event reader live in files of their own.

#include "wisko_core/directory/presence.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

#include "presence_transport.hpp"
#include "wisko_base/log.hpp"
#include "wisko_core/directory/client.hpp"

namespace wisko_core::directory {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using wisko_base::CancellationToken;
using wisko_base::fail;
using wisko_base::Task;
using Clock = std::chrono::steady_clock;

const wisko_base::log::Logger kLog("wisko_core::directory");

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPing = R"({"type":"ping"})";

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
// Boxed, so that the control callback may hold on to the stream it belongs to.
using AnyWs = std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>>;

enum class End { cancelled, lost, queue_gone };

template <class Stream>
Task<Result<AnyWs>> upgrade(Stream stream, const std::string& host, const std::string& target,
                            const std::string& token, Clock::time_point deadline) {
  auto ws = std::make_unique<websocket::stream<Stream>>(std::move(stream));
  beast::get_lowest_layer(*ws).expires_at(deadline);
  ws->set_option(
      websocket::stream_base::decorator([auth = "Bearer " + token](websocket::request_type& req) {
        req.erase(http::field::user_agent);  // no header of our own but the token's
        req.set(http::field::authorization, auth);
      }));
  ws->read_message_max(kMaxEventBytes);
  websocket::response_type answer;
  auto [ec] = co_await ws->async_handshake(answer, host, target, kAwait);
  if (ec) {
    if (ec == beast::error::timeout) co_return fail("opening handshake: timed out");
    if (answer.result_int() != 0 && answer.result_int() != 101) {
      co_return fail("upgrade refused with status " + std::to_string(answer.result_int()));
    }
    co_return fail("opening handshake: " + ec.message());
  }
  // From here on the link keeps its own times.
  beast::get_lowest_layer(*ws).expires_never();
  co_return AnyWs(std::move(ws));
}

// One connection attempt, up to a live WebSocket.
Task<Result<AnyWs>> open_link(const DirectoryClient& client, const std::string& token,
                              const PresenceTimings& timings) {
  std::string url = presence_url(client.base_url());
  if (!url.starts_with("ws://") && !url.starts_with("wss://")) {
    co_return fail("unsupported URL scheme in " + url);
  }
  if (!valid_header_value(token)) co_return fail("the token cannot be a header value");
  auto deadline = Clock::now() + timings.connect_timeout;
  auto transport = co_await connect_upgrade_transport(client, deadline);
  if (!transport) co_return fail(std::move(transport.error()));
  std::string target = transport->target_prefix + "/api/ws";
  co_return co_await std::visit(
      [&](auto& stream) {
        return upgrade(std::move(stream), transport->host_header, target, token, deadline);
      },
      transport->stream);
}

// Closes the socket under a WebSocket operation that takes longer than `limit`. A cancelled
// operation may go on waiting for another that holds the stream (an answer to a Close, a peer
// that never ends its side), so the time limit does not rely on cancellation: on a closed socket
// every operation ends.
template <class Ws>
class SocketDeadline {
 public:
  SocketDeadline(Ws& ws, asio::any_io_executor executor, std::chrono::milliseconds limit)
      : timer_(std::move(executor), limit) {
    // The timer shares the link's strand, so `armed` is read and cleared in turn.
    timer_.async_wait([&ws, armed = armed_](boost::system::error_code ec) {
      if (!ec && *armed) beast::get_lowest_layer(ws).close();
    });
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;
  ~SocketDeadline() { *armed_ = false; }

 private:
  std::shared_ptr<bool> armed_ = std::make_shared<bool>(true);
  asio::steady_timer timer_;
};

template <class Ws>
Task<void> close_link(Ws& ws, const PresenceTimings& timings) {
  SocketDeadline deadline(ws, co_await asio::this_coro::executor, timings.write_timeout);
  co_await ws.async_close(websocket::close_code::normal, kAwait);
}

template <class Ws>
Task<bool> write_ping(Ws& ws, const PresenceTimings& timings) {
  SocketDeadline deadline(ws, co_await asio::this_coro::executor, timings.write_timeout);
  auto [ec, n] = co_await ws.async_write(asio::buffer(kPing.data(), kPing.size()), kAwait);
  co_return !ec;
}

// The live link: reading, pinging and the cancellation race; none takes priority.
template <class Ws>
Task<End> live(Ws& ws, DirectoryEventSender& events, const CancellationToken& cancel,
               const PresenceTimings& timings) {
  auto last_heard = Clock::now();
  ws.control_callback([&last_heard](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) last_heard = Clock::now();
  });

  auto reader = [&]() -> Task<End> {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, kAwait);
      if (ec) co_return End::lost;
      if (!ws.got_text()) continue;  // binary frames are read and ignored
      last_heard = Clock::now();
      auto event = parse_directory_event(beast::buffers_to_string(buffer.data()));
      // Nothing leaves a link that has been told to stop.
      if (!event || cancel.is_cancelled()) continue;
      switch (events.try_send(std::move(*event))) {
        case DirectoryEventSender::Offer::taken:
          break;
        case DirectoryEventSender::Offer::full:
          kLog.warn("presence event dropped: app not consuming");
          break;
        case DirectoryEventSender::Offer::gone:
          co_return End::queue_gone;
      }
    }
  };

  auto pinger = [&]() -> Task<End> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto tick = Clock::now();  // the first ping goes out at once
    for (;;) {
      timer.expires_at(tick);
      auto [ec] = co_await timer.async_wait(kAwait);
      if (ec) co_return End::lost;  // another side ended the link
      tick += timings.ping_interval;
      if (Clock::now() - last_heard > timings.silence_limit) break;
      if (!co_await write_ping(ws, timings)) break;
    }
    // Dropped here, so that a read still waiting on the stream ends too.
    beast::get_lowest_layer(ws).close();
    co_return End::lost;
  };

  auto closer = [&]() -> Task<End> {
    co_await cancel.wait();
    if (!cancel.is_cancelled()) co_return End::lost;  // another side ended the link
    co_await close_link(ws, timings);
    co_return End::cancelled;
  };

  ws.text(true);
  auto first = co_await (reader() || pinger() || closer());
  End end = std::visit([](End e) { return e; }, first);
  // A loss that the closing handshake itself caused is still a cancellation.
  if (end == End::lost && cancel.is_cancelled()) end = End::cancelled;
  co_return end;
}

template <class Ws>
Task<End> announce_and_serve(Ws& ws, DirectoryEventSender& events, const CancellationToken& cancel,
                             const PresenceTimings& timings) {
  // Nothing leaves a link once its token is cancelled: a cancellation during the attempt, or while
  // waiting for room, never lets `Connected` (or a later `Disconnected`) out, so a stopped link
  // cannot mark the directory online again.
  if (!cancel.is_cancelled()) {
    co_await events.send_unless_cancelled(DirectoryEvent{DirectoryEvent::Connected{}}, cancel);
  }
  if (cancel.is_cancelled()) {
    co_await close_link(ws, timings);
    co_return End::cancelled;
  }
  End end = co_await live(ws, events, cancel, timings);
  if (end == End::lost) {
    co_await events.send_unless_cancelled(DirectoryEvent{DirectoryEvent::Disconnected{}}, cancel);
  }
  co_return end;
}

}  // namespace

std::string presence_url(std::string_view base_url) {
  std::string url(base_url);
  if (auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  return url + "/api/ws";
}

void PresenceLink::spawn(std::shared_ptr<DirectoryClient> client, DirectoryEventSender events,
                         CancellationToken cancel, PresenceTimings timings) {
  // One strand: the link's reader, pinger and closer share its state.
  auto strand = asio::make_strand(events.get_executor());
  asio::co_spawn(strand, run(std::move(client), std::move(events), std::move(cancel), timings),
                 asio::detached);
}

Task<void> PresenceLink::run(std::shared_ptr<DirectoryClient> client, DirectoryEventSender events,
                             CancellationToken cancel, PresenceTimings timings) {
  auto delay = timings.first_backoff;
  for (;;) {
    if (cancel.is_cancelled()) break;
    auto token = client->token();
    if (!token) {
      co_await wisko_base::sleep_for(timings.token_wait);
      continue;
    }
    auto attempt = co_await wisko_base::until(open_link(*client, token->reveal(), timings), cancel);
    token.reset();
    if (!attempt) break;  // stopped during the attempt
    auto link = std::move(*attempt);
    if (!link) {
      kLog.debug("presence socket: {}", link.error().chain());
    } else {
      delay = timings.first_backoff;
      End end = co_await std::visit(
          [&](auto& ws) { return announce_and_serve(*ws, events, cancel, timings); }, *link);
      if (end != End::lost) break;
    }
    if (!co_await wisko_base::until(wisko_base::sleep_for(delay), cancel)) break;
    delay = std::min(delay * 2, timings.max_backoff);
  }
  co_await events.finish();
}

}  // namespace wisko_core::directory

#pragma once
// The peer-to-peer QUIC endpoint: one UDP socket that is both client and server, authenticating
// both sides by their Ed25519 endpoint keys, routing incoming connections by protocol name (ALPN)
// and dialling address records. Knows nothing of what runs over its streams.
//
// Threading: every type here may be used from any thread and any executor. Awaiting calls resume
// on the caller's executor and honour Asio's per-operation cancellation, so they can be raced
// with `||` from `boost::asio::experimental::awaitable_operators`.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_p2p/addr.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_p2p {

using wisko_base::Status;
using wisko_base::Task;

namespace detail {
struct EndpointCore;
struct ConnCore;
struct StreamCore;
struct ConnHandle;
struct WatchState;
}  // namespace detail

// Which relay servers the endpoint uses: Default the built-in list (a build setting, empty
// unless set), Custom exactly the given list (empty: none), Disabled none. The endpoint keeps a
// connection to its home relay, the first of its map to answer, and its address record names it
// while that connection is up. Dialling goes through the relays a record names (unless
// Disabled) as well as straight to its addresses.
struct RelayChoice {
  enum class Kind { Default, Custom, Disabled };
  Kind kind = Kind::Default;
  std::vector<RelayUrl> urls;  // Custom only

  static RelayChoice default_relays() { return {}; }
  static RelayChoice custom(std::vector<RelayUrl> urls) { return {Kind::Custom, std::move(urls)}; }
  static RelayChoice disabled() { return {Kind::Disabled, {}}; }
};

struct TransportConfig {
  // A value QUIC cannot express makes `bind` fail with "idle timeout out of range".
  std::chrono::milliseconds idle_timeout{45'000};
  // Sends a PING when the connection has been quiet this long; nothing when empty.
  std::optional<std::chrono::milliseconds> keep_alive = std::chrono::milliseconds{10'000};
  // Bidirectional streams the peer may have open at once; extended again as streams close.
  std::uint64_t max_peer_bidi_streams = 256;
  std::uint64_t stream_receive_window = 32ull << 20;
  std::uint64_t connection_receive_window = 128ull << 20;
  // Bytes written by the application and not yet acknowledged by the peer, per connection;
  // `write_all` waits while the cap is reached.
  std::uint64_t send_window = 128ull << 20;
  // Per dialled address; an incoming handshake gets the same bound.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Pauses before a connection tries a direct path again that failed (fell silent, or QUIC
  // could not validate it), by the number of its failures; the last one repeats.
  std::vector<std::chrono::milliseconds> direct_retry_pauses{
      std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::minutes(2),
      std::chrono::minutes(10)};
};

struct EndpointConfig {
  SecretKey secret_key = SecretKey::generate();
  std::vector<std::string> alpns{"wisko/1"};
  RelayChoice relays;
  TransportConfig transport;
  // Binds 0.0.0.0:port when set; otherwise a port the system picks.
  std::optional<std::uint16_t> bind_port;
  bool local_discovery = false;
  std::string discovery_service = "wisko";
};

// Why a connection ended.
struct CloseInfo {
  enum class Kind {
    Local,        // closed by this side (`close`, last handle released, endpoint closed)
    Application,  // the peer closed it with an application code and reason
    IdleTimeout,  // nothing heard within the idle time-out
    Transport,    // a transport or TLS error, on either side, or the connection was lost
  };
  Kind kind = Kind::Local;
  std::uint64_t code = 0;  // the application code (Local, Application) or transport code
  std::string reason;      // the application reason, or the transport error's description

  // One line for messages: "closed locally", "closed by peer (code 2: declined)", "idle timeout",
  // "transport error: ...".
  std::string text() const;
};

struct PathInfo {
  TransportAddr remote;
  bool selected = false;
};

struct ConnectionStats {
  std::uint64_t bytes_sent = 0;      // UDP payload bytes
  std::uint64_t bytes_received = 0;  // UDP payload bytes
  std::uint64_t bytes_relayed = 0;   // the part of both that went through a relay
  std::chrono::microseconds smoothed_rtt{0};
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  // Dropped without `finish`: the stream is reset with code 0.
  ~SendStream();

  // Returns once every byte is in the endpoint's send buffer; waits while the connection's send
  // window or the peer's flow-control credit is used up.
  Task<Status> write_all(std::span<const std::uint8_t> data);
  // Ends the stream after the data written so far.
  Task<Status> finish();
  // Abandons the stream (RESET_STREAM with `code`).
  void reset(std::uint64_t code);
  std::int64_t id() const;
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  friend struct detail::ConnCore;
  friend struct detail::EndpointCore;
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamCore> stream_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  // Dropped before the end: STOP_SENDING with code 0.
  ~RecvStream();

  // n >= 1 bytes, or 0 at the end of the stream; an error when the peer reset the stream or the
  // connection is gone.
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buffer);
  // Fills `buffer`; fails if the stream ends first.
  Task<Status> read_exact(std::span<std::uint8_t> buffer);
  // Asks the peer to stop sending (STOP_SENDING with `code`).
  void stop(std::uint64_t code);
  std::int64_t id() const;
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  friend struct detail::ConnCore;
  friend struct detail::EndpointCore;
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamCore> stream_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// A handle to one connection; copies share it. When the last handle (including those held by its
// streams) is released, data already written is delivered (bounded to about 2 s) and the
// connection is closed with code 0 and an empty reason.
class Connection {
 public:
  Connection() = default;

  // The peer's key, proven in the handshake.
  EndpointId remote_id() const;
  std::string alpn() const;

  // Opens at once within the peer's stream limit, waits while it is reached.
  Task<Result<BiStream>> open_bi();
  // The next stream the peer opened, in stream order; an error once the connection is gone.
  Task<Result<BiStream>> accept_bi();

  // Delivers the stream data written so far (bounded to about 2 s), then sends an application
  // CONNECTION_CLOSE with `code` and `reason`. Returns when the close is sent.
  Task<void> close(std::uint64_t code, std::string reason);
  // Completes when the connection has ended, by either side, idle time-out or loss.
  Task<CloseInfo> closed() const;
  std::optional<CloseInfo> close_info() const;

  // The direct path in use, if any, and the relay path, if the connection has one; the one
  // packets go through now is selected.
  std::vector<PathInfo> paths() const;
  ConnectionStats stats() const;

  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend struct detail::EndpointCore;
  friend struct detail::ConnCore;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : handle_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
};

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Runs in its own task for each incoming connection with this handler's protocol name; an
  // error is logged.
  virtual Task<Status> accept(Connection connection) = 0;
  virtual std::string_view name() const = 0;
};

// Follows the endpoint's address record.
class AddrWatcher {
 public:
  // The record as it is now.
  EndpointAddr get() const;
  // The record after the next change (which may look the same); nothing once the endpoint stopped.
  Task<std::optional<EndpointAddr>> next();

 private:
  friend struct detail::EndpointCore;
  friend class Endpoint;
  explicit AddrWatcher(std::shared_ptr<detail::WatchState> s);
  std::shared_ptr<detail::WatchState> state_;
  std::uint64_t seen_ = 0;
};

class Endpoint {
 public:
  // Binds the UDP socket and starts serving. Fails with "invalid bind port: {e}" or "idle timeout
  // out of range".
  static Result<std::shared_ptr<Endpoint>> bind(boost::asio::any_io_executor executor,
                                                EndpointConfig config);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  EndpointId id() const;
  // The bound port on each local interface address (link-local IPv6 left out) and on loopback,
  // and the outside addresses the STUN ports of the relay hosts see its packets come from.
  EndpointAddr addr() const;
  AddrWatcher watch_addr() const;
  // Reads the interfaces again and updates the record; the watchers fire, and once more when the
  // outside addresses, asked for again, have changed. Every connection this
  // endpoint dialled whose source address changed moves to a path from the new address and
  // goes on; one that cannot move, or whose new path does not answer, is closed with a
  // transport error, so that its user connects again.
  Task<void> network_change();
  const RelayChoice& relays() const;
  // The UDP port the endpoint is bound to.
  std::uint16_t port() const;

  // Incoming connections with protocol `alpn` go to `handler`; a protocol offered in
  // EndpointConfig::alpns with no handler is closed after the handshake.
  void set_handler(std::string alpn, std::shared_ptr<ProtocolHandler> handler);

  // Tries every IP address of `addr` (and every address local discovery knows for its id) at once;
  // the first completed handshake wins. Refuses a server whose key is not `addr.id`.
  Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn);

  // Closes every connection and stops; the watchers end.
  void close();

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace wisko_p2p

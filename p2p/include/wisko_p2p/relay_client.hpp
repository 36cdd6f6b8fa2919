#pragma once
// A connection to one relay server: proves this endpoint's key, then sends datagrams to other
// endpoints by id and receives theirs. It reconnects with back-off whenever the connection is
// lost, until stopped. Datagrams are sent as UDP would send them: queued without waiting, and
// dropped (with `send` returning false) while the relay is not connected or the queue is full.
//
// The URL's scheme says the transport: "https" is TLS, the server's certificate checked against
// the system's trusted roots (plus `extra_roots_pem`) and the URL's host; "http" is plain TCP and
// allowed only to a loopback address (tests). The port defaults to 443 and 80.
//
// Threading: any method from any thread. The handlers run on the client's strand, one at a time,
// with no lock of the client held, so they may call the client and take their own locks; they
// must not block. No method calls a handler while holding a lock, and only stop() calls one at
// all. stop() waits for a handler under way on another thread: call it with no lock held that a
// handler takes. The client's own locks come after any of its user's.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "wisko_base/async.hpp"
#include "wisko_p2p/addr.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_p2p {

struct RelayClientOptions {
  // Tests: roots (PEM) trusted beside the system's.
  std::string extra_roots_pem;
  // Resolving, connecting, the TLS handshake and proving the key, together.
  std::chrono::milliseconds connect_timeout{10'000};
  // Waits between attempts: doubling from the first to the last, with some jitter; back to the
  // first after a connection that was accepted.
  std::chrono::milliseconds min_backoff{250};
  std::chrono::milliseconds max_backoff{30'000};
  // A ping this often; the connection counts as lost when no answer comes within the timeout.
  std::chrono::milliseconds ping_interval{15'000};
  std::chrono::milliseconds ping_timeout{10'000};
  // Bytes waiting to be written to the relay beyond which `send` drops.
  std::size_t max_queued_bytes = 4 << 20;
};

class RelayClient {
 public:
  enum class State { Connecting, Connected, Stopped };
  struct Datagram {
    EndpointId from;
    std::span<const std::uint8_t> payload;
  };
  // Gets the datagrams that arrived together, in order: one call per read from the relay
  // rather than per datagram, so that the receiver takes its locks once per batch.
  using DatagramHandler = std::function<void(std::span<const Datagram> batch)>;
  using StateHandler = std::function<void(State)>;

  RelayClient(boost::asio::any_io_executor ex, RelayUrl url, SecretKey key,
              RelayClientOptions options = {});
  ~RelayClient();  // stops
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Starts connecting; handlers may be empty. Once only.
  void start(DatagramHandler on_datagram, StateHandler on_state = {});
  // Closes the connection for good; the state handler then sees Stopped, and nothing after.
  void stop();

  // Queues a datagram of at most 65535 bytes for `to`; false when it was dropped.
  bool send(const EndpointId& to, std::span<const std::uint8_t> payload);
  enum class SendResult { Queued, Full, NotConnected, TooLarge };
  // The same, telling why a datagram was not queued: a sender that can wait does so on Full
  // (`writable`) rather than lose the datagram.
  SendResult try_send(const EndpointId& to, std::span<const std::uint8_t> payload);
  // A run of datagrams for `to`, as a UDP sender with segmentation offload hands them over:
  // `data` cut into datagrams of `segment` bytes (the last may be shorter; 0: one datagram).
  // They are queued in order under one lock and wake the writer once; `queued` tells how many
  // went before the first that could not, and `rest` why that one did not (Queued: all went).
  struct BatchResult {
    std::size_t queued = 0;
    SendResult rest = SendResult::Queued;
  };
  BatchResult try_send_batch(const EndpointId& to, std::span<const std::uint8_t> data,
                             std::size_t segment);
  // The same, the datagrams not queued dropped; returns how many were queued.
  std::size_t send_batch(const EndpointId& to, std::span<const std::uint8_t> data,
                         std::size_t segment);
  // Completes once the writer has taken what was queued or the relay is connected, or after
  // `limit`.
  wisko_base::Task<void> writable(std::chrono::milliseconds limit);

  State state() const;
  const RelayUrl& url() const;
  // The text of the last failure to connect or of the last lost connection, or empty.
  std::string last_error() const;

  struct Stats {
    std::uint64_t sent_bytes = 0, received_bytes = 0;  // datagram payloads
    std::uint64_t dropped = 0;                         // datagrams `send` refused
    std::uint64_t connects = 0;                        // connections accepted by the relay
  };
  Stats stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wisko_p2p

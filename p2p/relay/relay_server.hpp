#pragma once
// The relay server: accepts relay clients over TCP (TLS, or plain on loopback only), checks that
// each proves its Ed25519 key, and forwards datagrams between proven ids. It may also answer STUN
// Binding requests on UDP, so that endpoints learn the outside address their QUIC socket has. Each
// client has a bounded queue of bytes waiting for it and a rate limit on what it sends; a client
// that closes, falls silent or is replaced by a newer connection proving the same id is forgotten.
//
// Runs on the io_context it is given (any number of threads may run it); every method may be
// called from any thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "wisko_base/error.hpp"

namespace wisko_p2p::relay {

struct ServerOptions {
  boost::asio::ip::tcp::endpoint listen;
  // Both or neither. Without them the server listens only on a loopback address, in plain TCP.
  std::filesystem::path tls_cert_file, tls_key_file;
  // Bytes queued for one client beyond which datagrams to it are dropped.
  std::size_t max_queued_bytes = 4 << 20;
  // What one client may send, in bytes per second, with bursts up to `rate_burst_bytes`; beyond
  // it the server reads that client's connection more slowly.
  std::uint64_t rate_bytes_per_sec = 512ull << 20;
  std::uint64_t rate_burst_bytes = 16ull << 20;
  // Clients that have proven their key.
  std::size_t max_clients = 10000;
  // Connections that have not proven a key yet have a pool of their own, so that a stranger's
  // silent connections cannot take the slots of proven clients: at most `max_unproven` at once,
  // `max_unproven_per_address` of them from one address (one /64 for IPv6). Beyond either a new
  // connection is closed at once.
  std::size_t max_unproven = 512;
  std::size_t max_unproven_per_address = 16;
  // A connection must prove its key within this time (its TLS handshake included), and then
  // send something (data or a ping) at least `idle_timeout` often.
  std::chrono::milliseconds auth_timeout{5'000};
  std::chrono::milliseconds idle_timeout{60'000};
  // Where to answer STUN Binding requests (UDP); nowhere when empty. Each answer leaves from the
  // address its request came to, and each source address and port gets a few a second (counted
  // in a table of fixed size: a flood of forged sources refuses only the few real ones it
  // happens to share counters with).
  std::optional<boost::asio::ip::udp::endpoint> stun;
  // A refused connection (a failed TLS handshake or proof of key, a full relay or pool) is logged
  // at once when none was in the last interval of this length; more within it are logged as one
  // count at its end. Failed accepts (out of descriptors) are told the same way.
  std::chrono::milliseconds refusal_log_every{10'000};
};

struct ServerStats {
  std::uint64_t clients = 0;   // proven clients now connected
  std::uint64_t unproven = 0;  // connections still to prove their key
  std::uint64_t auth_failures = 0;
  std::uint64_t delivered = 0;  // datagrams queued for their destination
  std::uint64_t dropped = 0;    // no such destination, or its queue full
};

class Server {
 public:
  // Binds and starts accepting; fails when an address cannot be bound, the TLS files cannot
  // be loaded, or plain TCP is asked for on an address that is not loopback.
  static wisko_base::Result<std::unique_ptr<Server>> start(boost::asio::io_context& io,
                                                           ServerOptions options);
  ~Server();  // stops
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // The bound STUN address, when the server answers STUN.
  std::optional<boost::asio::ip::udp::endpoint> stun_endpoint() const;
  bool tls() const;
  ServerStats stats() const;
  // Closes the listener and every connection. Called from outside the io_context's threads, it
  // returns once the listener is closed (so that the port can be bound again at once); it then
  // needs some thread to be running the io_context.
  void stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace wisko_p2p::relay

#pragma once
// The relay protocol, shared by the relay client and the relay server. A relay connection is TCP,
// with TLS unless the server is on loopback. Every frame is
//   type (1 byte) | body length (4 bytes, big-endian) | body
// and the exchange goes:
//   server: ServerHello {version 1, nonce 32}
//   client: ClientAuth  {endpoint id 32, Ed25519 signature 64 of auth_message(nonce)}
//   server: AuthOk {} or AuthFailed {reason text}, then closes
//   client: Send {destination id 32, payload}   server: Recv {source id 32, payload}
//   client: Ping {8 bytes}                       server: Pong {the same 8 bytes}
// The server delivers a Send only to the connection that proved the destination id; datagrams
// without such a connection, or over a limit, are dropped as UDP would drop them.

#include <openssl/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_p2p::relay {

using wisko_base::Result;
using wisko_base::Status;
using wisko_base::Task;
using wisko_base::with_timeout;

enum class FrameType : std::uint8_t {
  ServerHello = 1,
  ClientAuth = 2,
  AuthOk = 3,
  AuthFailed = 4,
  Send = 5,
  Recv = 6,
  Ping = 7,
  Pong = 8,
};

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kIdSize = EndpointId::kSize;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kPingSize = 8;
// A UDP datagram's largest payload.
inline constexpr std::size_t kMaxPayload = 65535;
inline constexpr std::size_t kMaxBody = kIdSize + kMaxPayload;

// What a client signs: a fixed label, then the server's fresh nonce, so that a signature is good
// for one connection to one server only.
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce);

// The body length in the frame header at `header` (kHeaderSize bytes).
std::uint32_t frame_body_length(const std::uint8_t* header);

// Appends one frame whose body is `a` followed by `b`.
void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> a,
                  std::span<const std::uint8_t> b = {});

// A TCP connection, plain or TLS. At most one reader and one writer at a time, which may run on
// strands of their own, at once: acknowledgements going one way then need not wait behind the
// bulk coming the other way. The handshake and `close` run while neither does; `close` cancels
// what is pending, and `shutdown`, from any thread, ends a reader and a writer under way. Reads
// and writes go to the socket in large pieces (many TLS records per system call): on a relay
// every datagram crosses it twice.
class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte, or an error (the peer's end of stream included).
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  virtual Task<Status> write_all(std::span<const std::uint8_t> data) = 0;
  // The TLS handshake; nothing for a plain stream.
  virtual Task<Status> handshake() = 0;
  virtual void close() = 0;
  // A stream without a socket of its own has nothing to end but what `close` ends.
  virtual void shutdown() { close(); }
  // Lets reads take larger pieces once the peer has proven its key. A server's stream reads in
  // small pieces until then, so that a stranger's connection holds little memory.
  virtual void widen() {}
};

// How a task on a strand of its own (a connection's writer, its decrypting) ended. Such a task
// is asked to end, by a flag and a wake of its own and `Stream::shutdown`, and then waited for,
// rather than cancelled: this Asio hands a cancellation over to another executor at a time when
// the task it is meant for may be gone.
class Finish {
 public:
  // Once, from the task. The wake goes under the lock: a waiter that sees the result may
  // destroy this at once.
  void set(Status result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    done_.notify_one();
  }
  // The task's result once it has ended; may be waited for again after a cancelled wait.
  Task<Status> wait() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (result_) co_return *result_;
      }
      co_await done_.wait();
    }
  }

 private:
  std::mutex mu_;
  std::optional<Status> result_;
  wisko_base::Notify done_;
};

std::unique_ptr<Stream> make_plain_stream(boost::asio::ip::tcp::socket socket);
// A TLS client that checks the server's certificate against `host` (a name or an address) and
// names it in the handshake when it is a name; fails when OpenSSL cannot be set up.
Result<std::unique_ptr<Stream>> make_tls_client_stream(boost::asio::ip::tcp::socket socket,
                                                       SSL_CTX* tls, const std::string& host);
// Reads in small pieces until `widen`.
Result<std::unique_ptr<Stream>> make_tls_server_stream(boost::asio::ip::tcp::socket socket,
                                                       SSL_CTX* tls);

struct Frame {
  FrameType type;
  std::span<const std::uint8_t> body;  // valid until the next call of `FrameReader::next`
};

// Cuts frames out of what a stream delivers, reading in large pieces.
class FrameReader {
 public:
  FrameReader();
  // The next frame, or an error: the stream's, or a frame whose body exceeds kMaxBody.
  Task<Result<Frame>> next(Stream& stream);
  // The next frame if it is buffered whole (nothing when more must be read first), or an error
  // for a frame whose body exceeds kMaxBody. Bodies returned before stay valid until `fill`.
  Result<std::optional<Frame>> take();
  // Reads at least one more byte from the stream.
  Task<Status> fill(Stream& stream);
  // Bytes read and not yet taken as frames.
  std::size_t buffered() const { return end_ - begin_; }
  // Those bytes, valid until the next call.
  std::span<const std::uint8_t> unread() const { return {buf_.data() + begin_, end_ - begin_}; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

// The 32 id bytes at the start of a body of at least kIdSize bytes, unchecked: they serve as a
// key, and checking a point per datagram would cost more than relaying it.
EndpointId::Bytes id_bytes(std::span<const std::uint8_t> body);

struct IdBytesHash {
  std::size_t operator()(const EndpointId::Bytes& b) const noexcept {
    std::size_t h;
    std::memcpy(&h, b.data(), sizeof h);  // keys are public keys: already uniform
    return h;
  }
};

}  // namespace wisko_p2p::relay

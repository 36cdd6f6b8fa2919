#include "wisko_p2p/relay_protocol.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <string_view>

#include "wisko_base/tls.hpp"

namespace wisko_p2p::relay {
namespace {

namespace asio = boost::asio;
using wisko_base::fail;

constexpr std::string_view kAuthLabel = "wisko-relay-auth/1";
constexpr std::size_t kMinFrameBuffer = 16 * 1024;
// Room for two largest frames, so that reads come in large pieces.
constexpr std::size_t kMaxFrameBuffer = 2 * (kHeaderSize + kMaxBody);

std::string ssl_error_text() {
  return wisko_base::tls::take_errors(wisko_base::tls::ErrorText::reason, "unknown error");
}

// A TCP socket used in non-blocking mode: a read or write goes straight to the kernel and waits
// for readiness only when the kernel has nothing, which costs no handler per piece.
class PlainStream : public Stream {
 public:
  explicit PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ~PlainStream() override { close(); }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await receive(buf);
  }
  Task<Status> write_all(std::span<const std::uint8_t> data) override {
    co_return co_await send(data);
  }
  Task<Status> handshake() override { co_return Status{}; }
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  // The descriptor stays open (a reader or writer under way on another thread still uses it);
  // both see the connection end.
  void shutdown() override {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

 protected:
  Task<Result<std::size_t>> receive(std::span<std::uint8_t> buf) {
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (!ec) co_return n;
      if (ec == asio::error::eof) co_return fail("connection closed");
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return fail(ec.message());
      }
      auto [wec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
      if (wec) co_return fail(wec.message());
    }
  }

  Task<Status> send(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      auto n = co_await send_some(data);
      if (!n) co_return fail(std::move(n).error());
      data = data.subspan(*n);
    }
    co_return Status{};
  }

 private:
  Task<Result<std::size_t>> send_some(std::span<const std::uint8_t> data) {
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
      if (!ec) co_return n;
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return fail(ec.message());
      }
      auto [wec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write,
                                               asio::as_tuple(asio::use_awaitable));
      if (wec) co_return fail(wec.message());
    }
  }

  asio::ip::tcp::socket socket_;
};

// A buffer that starts small, as most connections stay quiet, and doubles up to `max` while
// reads fill it.
void grow_when_filled(std::vector<std::uint8_t>& buf, std::size_t read, std::size_t room,
                      std::size_t max) {
  if (read == room && buf.size() < max) buf.resize(std::min(max, 2 * buf.size()));
}

// TLS through OpenSSL over buffers of our own: ciphertext is read from the socket in pieces of
// up to kMaxIn and decrypted record by record; what is written is encrypted whole into `out_`
// and sent in as few writes as the kernel takes. The reader and the writer take turns at the
// OpenSSL object a record at a time (it may not be used by two threads at once), and neither
// holds it while it waits for the socket or sends.
class TlsStream final : public PlainStream {
 public:
  static constexpr std::size_t kMinIn = 16 * 1024, kMaxIn = 256 * 1024;
  // A server's input before the peer proves its key: a handshake and a ClientAuth frame, which
  // OpenSSL takes from it in pieces, need no more.
  static constexpr std::size_t kNarrowIn = 2 * 1024;
  // Beyond this, an output buffer much larger than its last use is given back.
  static constexpr std::size_t kKeepOut = 1 << 20;
  // What the writer encrypts at a turn: one record.
  static constexpr std::size_t kWriteTurn = 16 * 1024;

  TlsStream(asio::ip::tcp::socket socket, SSL* ssl, bool narrow)
      : PlainStream(std::move(socket)),
        ssl_(ssl),
        in_(narrow ? kNarrowIn : kMinIn),
        max_in_(narrow ? kNarrowIn : kMaxIn) {
    BIO* bio = BIO_new(buffer_method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_read_ahead(ssl_.get(), 1);  // records taken from `in_` in large pieces
    // OpenSSL's own record buffers, too, are not kept between reads until the peer is proven.
    if (narrow) SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // Output a read makes (a key update's answer) goes out with the next write.
    for (;;) {
      ERR_clear_error();  // the error queue is the thread's own
      std::size_t got = 0;
      int err = SSL_ERROR_NONE;
      while (got < buf.size()) {
        std::size_t n = 0;
        std::lock_guard lock(ssl_mu_);
        if (SSL_read_ex(ssl_.get(), buf.data() + got, buf.size() - got, &n) != 1) {
          err = SSL_get_error(ssl_.get(), 0);
          break;
        }
        got += n;
      }
      if (got > 0) co_return got;
      if (err == SSL_ERROR_ZERO_RETURN) co_return fail("connection closed");
      if (err != SSL_ERROR_WANT_READ) co_return fail("TLS: " + ssl_error_text());
      if (auto r = co_await fill(); !r) co_return fail(std::move(r).error());
    }
  }

  Task<Status> write_all(std::span<const std::uint8_t> data) override {
    ERR_clear_error();
    while (!data.empty()) {
      auto turn = data.first(std::min(data.size(), kWriteTurn));
      std::size_t n = 0;
      std::lock_guard lock(ssl_mu_);
      if (SSL_write_ex(ssl_.get(), turn.data(), turn.size(), &n) != 1) {
        co_return fail("TLS: " + ssl_error_text());
      }
      data = data.subspan(turn.size());
    }
    co_return co_await flush();
  }

  Task<Status> handshake() override {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_.get());
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      std::string why = err == SSL_ERROR_NONE ? std::string() : handshake_error(err);
      if (auto f = co_await flush(); !f) co_return fail("TLS handshake: " + f.error().chain());
      if (r == 1) {
        if (max_in_ < kMaxIn) {
          // The certificate chain went out: its buffers are not kept for an unproven peer.
          std::lock_guard lock(ssl_mu_);
          out_ = {};
          sending_ = {};
        }
        co_return Status{};
      }
      if (err != SSL_ERROR_WANT_READ) co_return fail("TLS handshake: " + why);
      if (auto f = co_await fill(); !f) co_return fail("TLS handshake: " + f.error().chain());
    }
  }

  void widen() override {
    std::lock_guard lock(ssl_mu_);
    max_in_ = kMaxIn;
    if (in_.size() < kMinIn) in_.resize(kMinIn);
    SSL_clear_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  }

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  std::string handshake_error(int err) {
    std::string text = err == SSL_ERROR_SYSCALL ? "connection lost" : ssl_error_text();
    long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK)
      text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    return text;
  }

  // More ciphertext from the socket into `in_`. Only the reader fills, but OpenSSL may take
  // input during a write too (a renegotiation of TLS 1.2): `in_` changes under the lock, and
  // the socket fills only room beyond what OpenSSL may take.
  Task<Status> fill() {
    std::span<std::uint8_t> room;
    {
      std::lock_guard lock(ssl_mu_);
      if (in_begin_ > 0) {
        std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
      }
      // OpenSSL asks for more only once it has taken all it was given; should it not, the buffer
      // grows, within a bound.
      if (in_end_ == in_.size()) {
        if (in_.size() >= max_in_) co_return fail("TLS: input not taken");
        in_.resize(std::min(max_in_, 2 * in_.size()));
      }
      room = {in_.data() + in_end_, in_.size() - in_end_};
    }
    auto n = co_await receive(room);
    if (!n) co_return fail(std::move(n).error());
    std::lock_guard lock(ssl_mu_);
    in_end_ += *n;
    grow_when_filled(in_, *n, room.size(), max_in_);
    co_return Status{};
  }

  // Sends all that waits in `out_`, also what a read adds while the send waits.
  Task<Status> flush() {
    for (;;) {
      {
        std::lock_guard lock(ssl_mu_);
        if (out_.empty()) co_return Status{};
        sending_.swap(out_);
      }
      auto sent = co_await send(sending_);
      if (sending_.capacity() > kKeepOut && sending_.size() < sending_.capacity() / 4) {
        sending_ = {};
      } else {
        sending_.clear();
      }
      if (!sent) co_return sent;
    }
  }

  static int bio_write(BIO* bio, const char* data, int len) {
    auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    self->out_.insert(self->out_.end(), bytes, bytes + len);
    return len;
  }

  static int bio_read(BIO* bio, char* data, int len) {
    auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::size_t have = self->in_end_ - self->in_begin_;
    if (have == 0) {
      BIO_set_retry_read(bio);
      return -1;
    }
    std::size_t n = std::min(have, static_cast<std::size_t>(len));
    std::memcpy(data, self->in_.data() + self->in_begin_, n);
    self->in_begin_ += n;
    return static_cast<int>(n);
  }

  static long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static BIO_METHOD* buffer_method() {
    // One method table for the process, made once; OpenSSL keeps such tables for good.
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wisko-buffer");
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      return m;
    }();
    return method;
  }

  // Guards the OpenSSL object and what its input and output methods touch: `in_` with its two
  // positions, and `out_`.
  std::mutex ssl_mu_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::vector<std::uint8_t> in_;
  std::size_t max_in_;  // what `in_` may grow to
  std::size_t in_begin_ = 0, in_end_ = 0;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> sending_;  // the writer's: what `flush` took from `out_`
};

Result<std::unique_ptr<Stream>> make_tls_stream(asio::ip::tcp::socket socket, SSL_CTX* tls,
                                                const std::string* host) {
  ERR_clear_error();
  SSL* ssl = tls ? SSL_new(tls) : nullptr;
  if (!ssl) return fail("TLS: " + ssl_error_text());
  auto stream = std::make_unique<TlsStream>(std::move(socket), ssl, !host);
  if (!host) {
    SSL_set_accept_state(ssl);
    return std::unique_ptr<Stream>(std::move(stream));
  }
  SSL_set_connect_state(ssl);
  // The certificate must name the host.
  if (!wisko_base::tls::expect_peer_name(ssl, *host))
    return fail("TLS: checking the name " + *host + ": " + ssl_error_text());
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace

std::uint32_t frame_body_length(const std::uint8_t* p) {
  return std::uint32_t(p[1]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 8 |
         std::uint32_t(p[4]);
}

std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce) {
  std::vector<std::uint8_t> m(kAuthLabel.begin(), kAuthLabel.end());
  m.push_back(0);
  m.insert(m.end(), nonce.begin(), nonce.end());
  return m;
}

void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> a,
                  std::span<const std::uint8_t> b) {
  auto len = static_cast<std::uint32_t>(a.size() + b.size());
  const std::uint8_t header[kHeaderSize] = {
      static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(len >> 24),
      static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
      static_cast<std::uint8_t>(len)};
  // Appended, not resized and then written: every datagram through a relay passes here, and a
  // resize would first clear the bytes that are then copied over.
  out.insert(out.end(), header, header + kHeaderSize);
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
}

std::unique_ptr<Stream> make_plain_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

Result<std::unique_ptr<Stream>> make_tls_client_stream(asio::ip::tcp::socket socket, SSL_CTX* tls,
                                                       const std::string& host) {
  return make_tls_stream(std::move(socket), tls, &host);
}

Result<std::unique_ptr<Stream>> make_tls_server_stream(asio::ip::tcp::socket socket, SSL_CTX* tls) {
  return make_tls_stream(std::move(socket), tls, nullptr);
}

FrameReader::FrameReader() : buf_(kMinFrameBuffer) {}

Result<std::optional<Frame>> FrameReader::take() {
  std::size_t have = end_ - begin_;
  if (have < kHeaderSize) return std::optional<Frame>();
  const std::uint8_t* p = buf_.data() + begin_;
  std::uint32_t len = frame_body_length(p);
  if (len > kMaxBody) return fail("relay frame too large");
  if (have < kHeaderSize + len) return std::optional<Frame>();
  begin_ += kHeaderSize + len;
  return std::optional<Frame>(Frame{static_cast<FrameType>(p[0]), {p + kHeaderSize, len}});
}

Task<Status> FrameReader::fill(Stream& stream) {
  // What is left is at most one partial frame: moving it to the front is cheap.
  std::size_t have = end_ - begin_;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, have);
    begin_ = 0;
    end_ = have;
  }
  // Room for the whole of the frame being read (`take` has checked its length).
  std::size_t frame = have >= kHeaderSize ? kHeaderSize + frame_body_length(buf_.data()) : 0;
  if (frame > buf_.size()) buf_.resize(std::max(frame, std::min(kMaxFrameBuffer, 2 * buf_.size())));
  std::size_t room = buf_.size() - end_;
  auto n = co_await stream.read_some({buf_.data() + end_, room});
  if (!n) co_return fail(std::move(n).error());
  end_ += *n;
  grow_when_filled(buf_, *n, room, kMaxFrameBuffer);
  co_return Status{};
}

Task<Result<Frame>> FrameReader::next(Stream& stream) {
  for (;;) {
    auto f = take();
    if (!f) co_return fail(std::move(f).error());
    if (*f) co_return **f;
    if (auto r = co_await fill(stream); !r) co_return fail(std::move(r).error());
  }
}

EndpointId::Bytes id_bytes(std::span<const std::uint8_t> body) {
  EndpointId::Bytes bytes;
  std::copy_n(body.begin(), kIdSize, bytes.begin());
  return bytes;
}

}  // namespace wisko_p2p::relay

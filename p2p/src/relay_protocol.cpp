#include "relay_protocol.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <string_view>

namespace wisko_p2p::relay {
namespace {

namespace asio = boost::asio;
using wisko::fail;

constexpr std::string_view kAuthLabel = "wisko-relay-auth/1";

template <class S>
class StreamImpl final : public Stream {
 public:
  explicit StreamImpl(std::unique_ptr<S> s) : s_(std::move(s)) {}
  ~StreamImpl() override { close(); }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf.data(), buf.size()),
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec == asio::error::eof ? "connection closed" : ec.message());
    co_return n;
  }

  Task<Status> write_all(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return fail(ec.message());
    co_return Status{};
  }

  Task<Status> handshake(asio::ssl::stream_base::handshake_type type) override {
    if constexpr (std::is_same_v<S, TlsStream>) {
      auto [ec] = co_await s_->async_handshake(type, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail("TLS handshake: " + ec.message());
    } else {
      (void)type;
    }
    co_return Status{};
  }

  void close() override {
    boost::system::error_code ec;
    socket().close(ec);
  }

 private:
  asio::ip::tcp::socket& socket() {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      return *s_;
    } else {
      return s_->next_layer();
    }
  }
  std::unique_ptr<S> s_;
};

// The body length in the header at `p`.
std::uint32_t body_length(const std::uint8_t* p) {
  return std::uint32_t(p[1]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 8 |
         std::uint32_t(p[4]);
}

}  // namespace

std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce) {
  std::vector<std::uint8_t> m(kAuthLabel.begin(), kAuthLabel.end());
  m.push_back(0);
  m.insert(m.end(), nonce.begin(), nonce.end());
  return m;
}

void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> a,
                  std::span<const std::uint8_t> b) {
  auto len = static_cast<std::uint32_t>(a.size() + b.size());
  std::size_t at = out.size();
  out.resize(at + kHeaderSize + len);
  std::uint8_t* p = out.data() + at;
  p[0] = static_cast<std::uint8_t>(type);
  p[1] = static_cast<std::uint8_t>(len >> 24);
  p[2] = static_cast<std::uint8_t>(len >> 16);
  p[3] = static_cast<std::uint8_t>(len >> 8);
  p[4] = static_cast<std::uint8_t>(len);
  if (!a.empty()) std::memcpy(p + kHeaderSize, a.data(), a.size());
  if (!b.empty()) std::memcpy(p + kHeaderSize + a.size(), b.data(), b.size());
}

std::unique_ptr<Stream> make_plain_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<StreamImpl<asio::ip::tcp::socket>>(
      std::make_unique<asio::ip::tcp::socket>(std::move(socket)));
}

std::unique_ptr<Stream> make_tls_stream(std::unique_ptr<TlsStream> stream) {
  return std::make_unique<StreamImpl<TlsStream>>(std::move(stream));
}

// Room for two largest frames, so that a read fills in large pieces.
FrameReader::FrameReader() : buf_(2 * (kHeaderSize + kMaxBody)) {}

Task<Result<Frame>> FrameReader::next(Stream& stream) {
  for (;;) {
    std::size_t have = end_ - begin_;
    if (have >= kHeaderSize) {
      const std::uint8_t* p = buf_.data() + begin_;
      std::uint32_t len = body_length(p);
      if (len > kMaxBody) co_return fail("relay frame too large");
      if (have >= kHeaderSize + len) {
        Frame f{static_cast<FrameType>(p[0]), {p + kHeaderSize, len}};
        begin_ += kHeaderSize + len;
        co_return f;
      }
    }
    if (begin_ > 0 && end_ + kHeaderSize + kMaxBody > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, have);
      begin_ = 0;
      end_ = have;
    }
    auto n = co_await stream.read_some({buf_.data() + end_, buf_.size() - end_});
    if (!n) co_return fail(std::move(n).error());
    end_ += *n;
  }
}

bool FrameReader::buffered() const {
  std::size_t have = end_ - begin_;
  if (have < kHeaderSize) return false;
  const std::uint8_t* p = buf_.data() + begin_;
  std::uint32_t len = body_length(p);
  return len <= kMaxBody && have >= kHeaderSize + len;
}

EndpointId::Bytes id_bytes(std::span<const std::uint8_t> body) {
  EndpointId::Bytes bytes;
  std::copy_n(body.begin(), kIdSize, bytes.begin());
  return bytes;
}

}  // namespace wisko_p2p::relay

#pragma once
// Shared by the relay tests: an in-process relay server on 127.0.0.1 with io threads, relay
// clients whose datagrams and states land in an inbox, and a raw protocol client on a plain
// blocking socket for what a well-behaved client never does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log_lines.hpp"
#include "relay_server.hpp"
#include "wisko_p2p/relay_client.hpp"
#include "wisko_p2p/relay_protocol.hpp"

namespace wisko_test::relay_fixture {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wisko_p2p;
using relay::FrameType;

struct Datagram {
  EndpointId from;
  std::vector<std::uint8_t> payload;
};

// What a relay client hands to its handlers.
class Inbox {
 public:
  void add(const EndpointId& from, std::span<const std::uint8_t> p) {
    std::lock_guard lock(mu_);
    got_.push_back({from, {p.begin(), p.end()}});
    cv_.notify_all();
  }
  void state(RelayClient::State s) {
    std::lock_guard lock(mu_);
    states_.push_back(s);
    cv_.notify_all();
  }
  // True once at least `n` datagrams arrived.
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  // True once the state handler reported `s` for the `nth` time (1 = first).
  bool wait_state(RelayClient::State s, int nth = 1, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit,
                        [&] { return std::count(states_.begin(), states_.end(), s) >= nth; });
  }
  std::vector<Datagram> datagrams() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> got_;
  std::vector<RelayClient::State> states_;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class RelayFixture : public ::testing::Test {
 protected:
  RelayFixture() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RelayFixture() override {
    clients_.clear();
    server_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // A plain server on 127.0.0.1 (the same port again after a restart).
  relay::Server& start_server(relay::ServerOptions o = {}) {
    if (o.listen.port() == 0) {
      o.listen = {asio::ip::make_address("127.0.0.1"), port_};
    }
    auto s = relay::Server::start(io_, std::move(o));
    if (!s) throw std::runtime_error(s.error().chain());  // the test fails with it
    server_ = std::move(*s);
    port_ = server_->local_endpoint().port();
    return *server_;
  }
  void stop_server() { server_.reset(); }

  RelayUrl url() const {
    return RelayUrl::parse("http://127.0.0.1:" + std::to_string(port_) + "/").value();
  }

  static RelayClientOptions fast_options() {
    RelayClientOptions o;
    o.connect_timeout = 3s;
    o.min_backoff = 50ms;
    o.max_backoff = 400ms;
    return o;
  }

  // Inboxes live as long as the fixture, so that clients never outlive theirs.
  Inbox& inbox() { return *inboxes_.emplace_back(std::make_unique<Inbox>()); }

  RelayClient& client(const SecretKey& key, Inbox& inbox, std::optional<RelayUrl> at = {},
                      RelayClientOptions o = fast_options()) {
    clients_.push_back(
        std::make_unique<RelayClient>(io_.get_executor(), at ? *at : url(), key, std::move(o)));
    auto& c = *clients_.back();
    c.start(
        [&inbox](std::span<const RelayClient::Datagram> batch) {
          for (const auto& d : batch) inbox.add(d.from, d.payload);
        },
        [&inbox](RelayClient::State s) { inbox.state(s); });
    return c;
  }

  // An endpoint with a key of its own, its relay client and its inbox.
  struct Peer {
    SecretKey key;
    Inbox* in;
    RelayClient* relay;
    EndpointId id() const { return key.public_key(); }
  };
  Peer& peer(std::optional<RelayUrl> at = {}, RelayClientOptions o = fast_options()) {
    auto key = SecretKey::generate();
    auto& in = inbox();
    auto& c = client(key, in, std::move(at), std::move(o));
    return *peers_.emplace_back(std::make_unique<Peer>(Peer{key, &in, &c}));
  }
  // True once every one of them is connected.
  static bool all_connected(std::initializer_list<Peer*> peers) {
    for (auto* p : peers) {
      if (!p->in->wait_state(RelayClient::State::Connected)) return false;
    }
    return true;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::unique_ptr<relay::Server> server_;
  std::vector<std::unique_ptr<Inbox>> inboxes_;  // declared before the clients: outlives them
  std::vector<std::unique_ptr<RelayClient>> clients_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::uint16_t port_ = 0;
};

// The protocol by hand over a blocking socket whose reads give up after a while.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    timeval send_limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool send_frame(FrameType type, std::span<const std::uint8_t> a,
                  std::span<const std::uint8_t> b = {}) {
    std::vector<std::uint8_t> out;
    relay::append_frame(out, type, a, b);
    return send_raw(out);
  }
  bool send_raw(std::span<const std::uint8_t> data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  struct RawFrame {
    FrameType type;
    std::vector<std::uint8_t> body;
  };
  // The next frame; nothing on end of stream, an error or the read time-out.
  std::optional<RawFrame> read_frame() {
    std::uint8_t h[relay::kHeaderSize];
    if (!read_exact(h, sizeof h)) return std::nullopt;
    std::uint32_t len =
        std::uint32_t(h[1]) << 24 | std::uint32_t(h[2]) << 16 | std::uint32_t(h[3]) << 8 | h[4];
    RawFrame f{static_cast<FrameType>(h[0]), std::vector<std::uint8_t>(len)};
    if (len && !read_exact(f.body.data(), len)) return std::nullopt;
    return f;
  }
  // True when the server closed the connection (not merely fell silent).
  bool closed_by_server() {
    for (;;) {
      std::uint8_t b[4096];
      auto n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }

  // Reads the hello and answers with `claimed` and a signature by `signer` (over `nonce_for`
  // another nonce when given); returns the server's answer frame type.
  std::optional<FrameType> authenticate(const SecretKey& signer, const EndpointId& claimed,
                                        std::optional<std::vector<std::uint8_t>> nonce = {}) {
    auto hello = read_frame();
    if (!hello || hello->type != FrameType::ServerHello) return std::nullopt;
    std::vector<std::uint8_t> n(hello->body.begin() + 1, hello->body.end());
    auto sig = signer.sign(relay::auth_message(nonce ? *nonce : n));
    last_nonce = n;
    if (!send_frame(FrameType::ClientAuth, claimed.bytes(), sig)) return std::nullopt;
    auto answer = read_frame();
    if (!answer) return std::nullopt;
    return answer->type;
  }
  bool connected() const { return connected_; }
  std::vector<std::uint8_t> last_nonce;

 private:
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      auto got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace wisko_test::relay_fixture

// Connections strangers open and never finish: Initials with a real ClientHello, made by QUIC
// clients of the test's own, from many loopback sources and through a relay, against an endpoint
// whose real peers must still get through.

#include <fcntl.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>
#include <iostream>
#include <map>

#include "endpoint_state.hpp"
#include "relay_endpoints_fixture.hpp"
#include "tls.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace wisko_test::relay_fixture {
namespace {

using detail::EndpointCore;
using Clock = std::chrono::steady_clock;

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

sockaddr_in v4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A non-blocking UDP socket bound to `ip` on a port the system picks.
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    auto a = v4(ip, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind " + ip);
    socklen_t len = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void send(const sockaddr_in& to, std::span<const std::uint8_t> d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The next datagram within `limit`, or nothing.
  std::optional<std::vector<std::uint8_t>> recv(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  const sockaddr_in& local() const { return local_; }

 private:
  int fd_ = -1;
  sockaddr_in local_{};
};

bool is_retry(std::span<const std::uint8_t> d) {
  ngtcp2_pkt_hd hd;
  return !d.empty() && (d[0] & 0x80) && ngtcp2_pkt_decode_hd_long(&hd, d.data(), d.size()) > 0 &&
         hd.type == NGTCP2_PKT_RETRY;
}

// The destination id of a long-header packet: a Retry names the stranger it answers by it.
std::string dcid_of(std::span<const std::uint8_t> d) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), 0) != 0) return {};
  return std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
}

int no_check(gnutls_session_t) { return 0; }

// A QUIC client of the test's own: its first Initial carries a real ClientHello offering
// wisko/1, with random 8-byte ids; it answers a Retry as any client would, and goes no further.
class Stranger {
 public:
  Stranger(gnutls_certificate_credentials_t cred, const sockaddr_in& from, const sockaddr_in& to)
      : local_(from), remote_(to) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<Stranger*>(r->user_data)->q_;
    };
    ref_.user_data = this;
    auto s = detail::make_session(false, cred, {"wisko/1"}, &ref_);
    if (!s) throw std::runtime_error(s.error().chain());
    tls_ = std::move(*s);
    ngtcp2_cid dcid, scid;
    random_cid(dcid);
    random_cid(scid);
    scid_ = std::string(reinterpret_cast<const char*>(scid.data), scid.datalen);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), sizeof local_},
                     {reinterpret_cast<sockaddr*>(&remote_), sizeof remote_},
                     nullptr};
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 4;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 20;
    auto cb = callbacks();
    if (ngtcp2_conn_client_new(&q_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                               &params, nullptr, this) != 0)
      throw std::runtime_error("ngtcp2_conn_client_new");
    ngtcp2_conn_set_tls_native_handle(q_, tls_.get());
  }
  ~Stranger() { ngtcp2_conn_del(q_); }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

  // The id a server's answers to it carry as their destination.
  const std::string& scid() const { return scid_; }

  // Its next datagram: the first Initial, or after a Retry the Initial with the token.
  std::vector<std::uint8_t> next() {
    std::vector<std::uint8_t> out(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_pkt(q_, &ps.path, &pi, out.data(), out.size(), now_ns());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  // Reads the server's Retry; true when it took it.
  bool take_retry(std::span<const std::uint8_t> d) {
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), sizeof local_},
                     {reinterpret_cast<sockaddr*>(&remote_), sizeof remote_},
                     nullptr};
    ngtcp2_pkt_info pi{};
    return ngtcp2_conn_read_pkt(q_, &path, &pi, d.data(), d.size(), now_ns()) == 0;
  }

 private:
  static void random_cid(ngtcp2_cid& cid) {
    cid.datalen = 8;
    randombytes_buf(cid.data, cid.datalen);
  }
  static ngtcp2_callbacks callbacks() {
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      randombytes_buf(dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t cidlen, void*) {
      cid->datalen = cidlen;
      randombytes_buf(cid->data, cidlen);
      randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    return cb;
  }

  sockaddr_in local_, remote_;
  ngtcp2_crypto_conn_ref ref_{};
  detail::Session tls_;
  ngtcp2_conn* q_ = nullptr;
  std::string scid_;
};

// Reads what a stream brings and answers with the number of bytes, as 8 bytes.
class Sink : public ProtocolHandler {
 public:
  Task<Status> accept(Connection c) override {
    {
      std::lock_guard lock(mu_);
      if (!core_) core_ = EndpointCore::of(c);
    }
    for (;;) {
      auto s = co_await c.accept_bi();
      if (!s) co_return Status{};
      std::vector<std::uint8_t> buf(65536);
      std::uint64_t total = 0;
      for (;;) {
        auto n = co_await s->recv.read(buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      std::uint8_t out[8];
      for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
      if (!co_await s->send.write_all(out)) continue;
      (void)co_await s->send.finish();
    }
  }
  std::string_view name() const override { return "sink"; }
  std::shared_ptr<EndpointCore> core() {
    std::lock_guard lock(mu_);
    return core_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<EndpointCore> core_;
};

// What the endpoint holds, read under its lock.
struct Counts {
  std::size_t udp = 0, conns = 0;
  std::uint64_t retries = 0;
  std::map<std::string, std::size_t> by_prefix;
  std::map<EndpointId, std::size_t> by_sender;
};
Counts counts(EndpointCore& core) {
  std::lock_guard lock(core.mu);
  Counts c{core.half_open.udp, core.conns.size(), core.half_open.retries, {}, {}};
  c.by_prefix.insert(core.half_open.by_prefix.begin(), core.half_open.by_prefix.end());
  c.by_sender = core.half_open.by_sender;
  return c;
}

// Polls `pred` on `core`'s counts until it holds or `limit` passes.
bool counts_become(EndpointCore& core, const std::function<bool(const Counts&)>& pred,
                   std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred(counts(core))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred(counts(core));
}

class HalfOpenTest : public RelayEndpointsFixture {
 protected:
  HalfOpenTest() {
    auto cred = detail::make_credentials(SecretKey::generate(), no_check);
    if (!cred) throw std::runtime_error(cred.error().chain());
    cred_ = std::move(*cred);
  }
  std::shared_ptr<Endpoint> endpoint(RelayChoice relays = RelayChoice::disabled()) {
    return RelayEndpointsFixture::endpoint(std::move(relays));
  }
  // A serving endpoint, and its state once a first connection showed it.
  std::pair<std::shared_ptr<Endpoint>, std::shared_ptr<EndpointCore>> server(
      RelayChoice relays = RelayChoice::disabled()) {
    auto s = endpoint(std::move(relays));
    auto sink = std::make_shared<Sink>();
    s->set_handler("wisko/1", sink);
    auto c = endpoint();
    auto conn = await(c->connect(loopback(*s), "wisko/1"));
    if (!conn) throw std::runtime_error(conn.error().chain());
    if (!await(send(*conn, 1000))) throw std::runtime_error("first transfer");
    return {s, sink->core()};
  }

  static EndpointAddr loopback(const Endpoint& ep) {
    EndpointAddr a;
    a.id = ep.id();
    a.add(SocketAddr(asio::ip::address_v4::loopback(), ep.port()));
    return a;
  }

  // Sends `n` bytes on a new stream; true once the peer says it got them all.
  static Task<bool> send(Connection c, std::size_t n) {
    auto s = co_await c.open_bi();
    if (!s) co_return false;
    std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
    for (std::size_t done = 0; done < n;) {
      std::size_t k = std::min(chunk.size(), n - done);
      if (!co_await s->send.write_all({chunk.data(), k})) co_return false;
      done += k;
    }
    if (!co_await s->send.finish()) co_return false;
    std::uint8_t back[8];
    if (!co_await s->recv.read_exact(back)) co_return false;
    std::uint64_t got = 0;
    for (auto b : back) got = got << 8 | b;
    co_return got == n;
  }

  Stranger& stranger(const UdpSocket& from, std::uint16_t port) {
    strangers_.push_back(
        std::make_unique<Stranger>(cred_.get(), from.local(), v4("127.0.0.1", port)));
    return *strangers_.back();
  }

  detail::Credentials cred_;
  std::vector<std::unique_ptr<Stranger>> strangers_;
};

TEST_F(HalfOpenTest, PastAFewHalfOpenConnectionsInitialsGetARetryAndARealClientGetsThrough) {
  auto [s, core] = server();
  const auto base = counts(*core);
  ASSERT_EQ(base.udp, 0u);
  UdpSocket sock("127.0.0.1");
  auto to = v4("127.0.0.1", s->port());

  // Up to the threshold, each stranger gets a connection and no Retry.
  for (std::size_t i = 0; i < EndpointCore::kRetryAbove; ++i)
    sock.send(to, stranger(sock, s->port()).next());
  ASSERT_TRUE(
      counts_become(*core, [](const Counts& c) { return c.udp == EndpointCore::kRetryAbove; }));
  EXPECT_EQ(counts(*core).retries, 0u);

  // The next one gets a Retry, smaller than what it sent, and no state.
  auto& late = stranger(sock, s->port());
  auto initial = late.next();
  ASSERT_GE(initial.size(), 1200u);
  sock.send(to, initial);
  std::optional<std::vector<std::uint8_t>> retry;
  for (auto end = Clock::now() + 5s; !retry && Clock::now() < end;) {
    auto d = sock.recv(200ms);
    if (d && is_retry(*d)) retry = std::move(d);
  }
  ASSERT_TRUE(retry) << "no Retry";
  EXPECT_EQ(dcid_of(*retry), late.scid());
  EXPECT_LT(retry->size(), initial.size());
  EXPECT_EQ(counts(*core).udp, EndpointCore::kRetryAbove);
  EXPECT_EQ(counts(*core).retries, 1u);

  // With the token it proves its address and gets a connection, counted like the others.
  ASSERT_TRUE(late.take_retry(*retry));
  auto again = late.next();
  ASSERT_FALSE(again.empty());
  sock.send(to, again);
  EXPECT_TRUE(
      counts_become(*core, [](const Counts& c) { return c.udp == EndpointCore::kRetryAbove + 1; }));
  // A token that does not verify gets nothing: neither a connection nor a second Retry.
  auto& other = stranger(sock, s->port());
  sock.send(to, other.next());
  std::optional<std::vector<std::uint8_t>> other_retry;
  for (auto end = Clock::now() + 5s; !other_retry && Clock::now() < end;) {
    auto d = sock.recv(200ms);
    if (d && is_retry(*d) && dcid_of(*d) == other.scid()) other_retry = std::move(d);
  }
  ASSERT_TRUE(other_retry);
  ASSERT_TRUE(other.take_retry(*other_retry));
  auto forged = other.next();
  ngtcp2_pkt_hd hd;
  ASSERT_GT(ngtcp2_pkt_decode_hd_long(&hd, forged.data(), forged.size()), 0);
  ASSERT_GT(hd.token.len, 0u);
  forged[static_cast<std::size_t>(hd.token.base - forged.data()) + hd.token.len - 1] ^= 0xff;
  sock.send(to, forged);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counts(*core).udp, EndpointCore::kRetryAbove + 1);
  EXPECT_EQ(counts(*core).retries, 2u);

  // A real client dials now, goes through a Retry, and its transfer runs.
  auto c = endpoint();
  auto conn = await(c->connect(loopback(*s), "wisko/1"));
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_GE(counts(*core).retries, 3u);
  EXPECT_TRUE(await(send(*conn, 8 << 20)));

  // The strangers' connections end at their handshake deadline, well before the 10 s bound.
  EXPECT_TRUE(counts_become(
      *core, [&](const Counts& n) { return n.udp == 0 && n.conns <= base.conns + 1; }, 20s))
      << counts(*core).udp << " half-open, " << counts(*core).conns << " held";
}

TEST_F(HalfOpenTest, StrangersThatProveTheirAddressHoldNoMoreThanTheBounds) {
  auto [s, core] = server();
  auto to = v4("127.0.0.1", s->port());
  // 12 prefixes of 36 strangers each, all answering the Retry: over the bound in each prefix
  // and, together, over the bound in total.
  constexpr int kPrefixes = 12, kEach = 36;
  std::vector<std::unique_ptr<UdpSocket>> socks;
  std::vector<std::map<std::string, Stranger*>> by_scid(kPrefixes);
  for (int p = 0; p < kPrefixes; ++p) {
    socks.push_back(std::make_unique<UdpSocket>("127.0." + std::to_string(p + 1) + ".1"));
    for (int i = 0; i < kEach; ++i) {
      auto& st = stranger(*socks.back(), s->port());
      by_scid[p][st.scid()] = &st;
      socks.back()->send(to, st.next());
    }
  }
  std::size_t max_udp = 0, max_prefix = 0, max_conns = 0;
  auto look = [&] {
    auto n = counts(*core);
    max_udp = std::max(max_udp, n.udp);
    max_conns = std::max(max_conns, n.conns);
    for (const auto& [k, v] : n.by_prefix) max_prefix = std::max(max_prefix, v);
  };
  // Every Retry is answered with the token.
  for (auto end = Clock::now() + 3s; Clock::now() < end;) {
    bool any = false;
    for (int p = 0; p < kPrefixes; ++p) {
      while (auto d = socks[p]->recv(0ms)) {
        if (!is_retry(*d)) continue;
        auto it = by_scid[p].find(dcid_of(*d));
        if (it == by_scid[p].end() || !it->second->take_retry(*d)) continue;
        socks[p]->send(to, it->second->next());
        any = true;
      }
    }
    look();
    if (!any) std::this_thread::sleep_for(10ms);
  }
  look();
  EXPECT_LE(max_prefix, EndpointCore::kMaxHalfOpenPerPrefix);
  EXPECT_LE(max_udp, EndpointCore::kMaxHalfOpen);
  EXPECT_LE(max_conns, EndpointCore::kMaxHalfOpen + 1);  // and the first client's
  // The bounds, not the strangers, stopped them: prefixes filled, and most of the total.
  EXPECT_EQ(max_prefix, EndpointCore::kMaxHalfOpenPerPrefix);
  EXPECT_GT(max_udp, EndpointCore::kMaxHalfOpen / 2);
  EXPECT_TRUE(counts_become(
      *core, [](const Counts& n) { return n.udp == 0; }, 20s));
}

TEST_F(HalfOpenTest, ARealConnectionComesUpAndTransfersDuringAFloodOfInitials) {
  auto [s, core] = server();
  auto to = v4("127.0.0.1", s->port());
  // 1,000 Initials a second from 256 ports of the real client's own address, for as long as
  // the client needs (at most 20 s).
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<UdpSocket>> socks;
    for (int i = 0; i < 256; ++i) socks.push_back(std::make_unique<UdpSocket>("127.0.0.1"));
    auto next = Clock::now();
    auto end = next + 20s;
    for (std::uint64_t i = 0; !stop && Clock::now() < end; ++i) {
      auto& sock = *socks[i % socks.size()];
      Stranger st(cred_.get(), sock.local(), to);
      sock.send(to, st.next());
      ++sent;
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, flood};
  std::this_thread::sleep_for(1s);  // the flood under way

  auto c = endpoint();
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) std::this_thread::sleep_for(500ms);
    auto t0 = Clock::now();
    auto conn = await(c->connect(loopback(*s), "wisko/1"));
    ASSERT_TRUE(conn) << conn.error().chain();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (i == 0) {
      EXPECT_TRUE(await(send(*conn, 64 << 20)));
    }
  }
  auto during = counts(*core);
  stop = true;
  flood.join();
  auto t0 = Clock::now();
  auto quiet = await(c->connect(loopback(*s), "wisko/1"));
  ASSERT_TRUE(quiet);
  double quiet_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::sort(ms.begin(), ms.end());
  std::cout << "connect during a flood of " << sent << " Initials: median " << ms[ms.size() / 2]
            << " ms, max " << ms.back() << " ms; half-open " << during.udp << ", retries "
            << during.retries << "; after it " << quiet_ms << " ms\n";
  EXPECT_LE(during.udp, EndpointCore::kRetryAbove + 5);  // the real client's, a few at most
  EXPECT_GT(during.retries, 100u);
}

TEST_F(HalfOpenTest, RelayedInitialsGetNoRetryAndABoundPerSender) {
  start_server();
  auto [s, core] = server(RelayChoice::custom({url()}));
  for (int i = 0; i < 100 && s->addr().relay_urls().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(s->addr().relay_urls().empty());

  // A stranger with a key of its own sends Initials through the relay, far over the bound.
  auto& p = peer();
  ASSERT_TRUE(all_connected({&p}));
  UdpSocket unused("127.0.0.1");
  const int kSent = 3 * static_cast<int>(EndpointCore::kMaxRelayedPerSender);
  for (int i = 0; i < kSent; ++i) {
    auto d = stranger(unused, s->port()).next();
    p.relay->send_batch(s->id(), d, 0);
  }
  EXPECT_TRUE(counts_become(*core, [&](const Counts& n) {
    auto it = n.by_sender.find(p.id());
    return it != n.by_sender.end() && it->second == EndpointCore::kMaxRelayedPerSender;
  }));
  std::this_thread::sleep_for(500ms);  // the rest arrived, and nothing more was made
  auto n = counts(*core);
  EXPECT_EQ(n.by_sender[p.id()], EndpointCore::kMaxRelayedPerSender);
  EXPECT_EQ(n.udp, 0u);
  EXPECT_EQ(n.retries, 0u);
  for (const auto& d : p.in->datagrams()) EXPECT_FALSE(is_retry(d.payload));
  EXPECT_GT(p.in->count(), 0u);  // the server did answer the ones it took

  // A real peer connects through the relay alone meanwhile.
  auto c = endpoint(RelayChoice::custom({url()}));
  EndpointAddr via;
  via.id = s->id();
  via.add(url());
  auto conn = await(c->connect(via, "wisko/1"));
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_TRUE(await(send(*conn, 1 << 20)));
  EXPECT_TRUE(counts_become(
      *core, [&](const Counts& m) { return !m.by_sender.contains(p.id()); }, 20s));
}

}  // namespace
}  // namespace wisko_test::relay_fixture

// Setting the endpoint up and down: its sockets, its address, the settings and transport
// parameters of its connections, and a client connection's construction.

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "endpoint_state.hpp"
#include "wisko_base/log.hpp"

namespace wisko_p2p::detail {

namespace {

const wisko_base::log::Logger kLog("wisko_p2p::endpoint");

// Four of them fill one GSO batch.
constexpr std::size_t kLoopbackPayload = 16000;
constexpr ngtcp2_duration kLoopbackInitialRtt = 5 * NGTCP2_MILLISECONDS;
// A stranger's handshake holds its place in the half-open bounds no longer than this: a real
// client's completes within a few round trips, or within a retransmission or two of a lost
// flight.
constexpr ngtcp2_duration kServerHandshakeTimeout = 5 * NGTCP2_SECONDS;

void random_cid(ngtcp2_cid& cid) {
  std::uint8_t buf[kCidLen];
  randombytes_buf(buf, sizeof buf);
  ngtcp2_cid_init(&cid, buf, sizeof buf);
}

}  // namespace

void copy_sockaddr(ngtcp2_sockaddr_union& dst, const SocketAddr& a) {
  std::memcpy(&dst, a.data(), a.size());
}

EndpointCore::EndpointCore(asio::any_io_executor ex, EndpointConfig cfg)
    : base(ex), strand(asio::make_strand(ex)), config(std::move(cfg)) {
  id = config.secret_key.public_key();
  randombytes_buf(reset_secret.data(), reset_secret.size());
  randombytes_buf(retry_secret.data(), retry_secret.size());
  relay_prefix[0] = 0xfd;
  randombytes_buf(relay_prefix.data() + 1, relay_prefix.size() - 1);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(1);
  std::memcpy(local.sin6_addr.s6_addr, relay_prefix.data(), relay_prefix.size());
  std::memcpy(&relay_local, &local, sizeof local);
}

Status EndpointCore::open_sockets() {
  namespace ip = asio::ip;
  boost::system::error_code ec;
  auto v4 = std::make_unique<Socket>(ip::udp::socket(strand));
  v4->sock.open(ip::udp::v4(), ec);
  if (!ec)
    v4->sock.bind(ip::udp::endpoint(ip::address_v4::any(), config.bind_port.value_or(0)), ec);
  if (ec) {
    if (config.bind_port)
      return wisko_base::fail(wisko_base::Error::Kind::BadSetting,
                              fmt::format("invalid bind port: {}", ec.message()));
    return wisko_base::fail(fmt::format("binding UDP socket: {}", ec.message()));
  }
  v4->local = v4->sock.local_endpoint(ec);
  sockets.push_back(std::move(v4));

  // IPv6 on the same port when the system offers it; the endpoint works without.
  auto v6 = std::make_unique<Socket>(ip::udp::socket(strand));
  v6->v6 = true;
  v6->sock.open(ip::udp::v6(), ec);
  if (!ec) v6->sock.set_option(ip::v6_only(true), ec);
  if (!ec) v6->sock.bind(ip::udp::endpoint(ip::address_v6::any(), sockets[0]->local.port()), ec);
  if (!ec) {
    v6->local = v6->sock.local_endpoint(ec);
    if (!ec) sockets.push_back(std::move(v6));
  }

  for (auto& s : sockets) {
    s->sock.non_blocking(true, ec);
    s->options = tune_udp_socket(s->sock.native_handle(), s->v6);
    s->sender = std::make_unique<UdpSender>(s->sock.native_handle(), s->options.gso);
  }
  // IP and UDP headers, and IPv6's larger one, on top of the QUIC payload.
  big_loopback = loopback_mtu() >= kLoopbackPayload + 48;
  kLog.debug("bound UDP port {} (gso {}, gro {})", sockets[0]->local.port(),
             sockets[0]->options.gso, sockets[0]->options.gro);
  return {};
}

void EndpointCore::start() {
  auto self = shared_from_this();
  for (std::size_t i = 0; i < sockets.size(); ++i)
    asio::co_spawn(strand, recv_loop(i), asio::detached);
  start_relays();
  asio::co_spawn(strand, stun_loop(), asio::detached);
  if (config.local_discovery) {
    std::shared_ptr<LocalDiscovery> d =
        start_local_discovery(base, config.discovery_service, id, sockets[0]->local.port());
    std::lock_guard lock(mu);
    discovery = std::move(d);
  }
}

EndpointAddr EndpointCore::compute_addr() const {
  EndpointAddr a;
  a.id = id;
  {
    // The home relay while its connection is up.
    std::lock_guard lock(relay_mu);
    if (home_relay) {
      auto it = relay_clients.find(home_relay->text());
      if (it != relay_clients.end() && it->second->state() == RelayClient::State::Connected)
        a.add(*home_relay);
    }
    // Where the relays' STUN ports saw our packets come from: the way in through a NAT.
    for (const auto& m : mapped_addrs) a.add(m);
  }
  bool have_v6 = sockets.size() > 1;
  std::uint16_t port4 = sockets[0]->local.port();
  a.add(SocketAddr(asio::ip::address_v4::loopback(), port4));
  for (const auto& ip : interface_addresses(have_v6)) {
    if (ip.is_v4()) {
      a.add(SocketAddr(ip, port4));
    } else {
      a.add(SocketAddr(ip, sockets[1]->local.port()));
    }
  }
  return a;
}

void EndpointCore::stop() {
  std::vector<std::shared_ptr<ConnCore>> all;
  std::shared_ptr<LocalDiscovery> stopped_discovery;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    all.assign(conns.begin(), conns.end());
    stopped_discovery = std::move(discovery);
    for (auto& c : all) {
      terminate(*c, CloseInfo{CloseInfo::Kind::Local, 0, {}}, close_error(CloseBy::Application, 0));
    }
  }
  {
    std::lock_guard lock(watch->mu);
    watch->stopped = true;
    watch->waiters.wake_all();
  }
  stopped_discovery.reset();
  stop_relays();
  refresh_mapping();  // the STUN loop wakes, sees the endpoint closed and ends
  wake_monitor();     // and the path monitor
  auto self = shared_from_this();
  asio::post(strand, [self]() {
    boost::system::error_code ec;
    for (auto& s : self->sockets) s->sock.close(ec);
  });
}

void EndpointCore::fill_settings(ngtcp2_settings& s, ngtcp2_tstamp ts, bool local) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = ts;
  s.max_window = config.transport.connection_receive_window;
  s.max_stream_window = config.transport.stream_receive_window;
  auto hs = config.transport.handshake_timeout.count();
  s.handshake_timeout =
      hs <= 0 || static_cast<std::uint64_t>(hs) >= UINT64_MAX / NGTCP2_MILLISECONDS
          ? UINT64_MAX
          : static_cast<ngtcp2_duration>(hs) * NGTCP2_MILLISECONDS;
  // Random loss of 0.1-1 % (Wi-Fi, long paths) holds a loss-based controller to a few MB/s at
  // tens of milliseconds; BBR keeps such a path full. This ngtcp2's BBR v2 queues less at a
  // shallow bottleneck but collapses on short lossy paths (a home network's Wi-Fi: 3 MB/s at
  // 2 ms and 0.1 % against v1's 110), so v1, as the kernel's own TCP here (bench/wan.sh).
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  if (local) {
    // Until the first sample the pacer assumes the default 333 ms round trip, which spaces the
    // first datagrams by up to 130 ms on a path whose round trip is microseconds.
    s.initial_rtt = kLoopbackInitialRtt;
  }
  if (local && big_loopback) {
    // The loopback interface carries datagrams far larger than the sizes path MTU discovery
    // probes for; most of a packet's cost is per packet, not per byte.
    s.max_tx_udp_payload_size = kLoopbackPayload;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
}

void EndpointCore::fill_params(ngtcp2_transport_params& p) const {
  const auto& t = config.transport;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = t.max_peer_bidi_streams;
  p.initial_max_streams_uni = 0;
  p.initial_max_data = t.connection_receive_window;
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // Spare connection ids for the peer: each move between the relay and a direct path takes a
  // fresh one, and the replacements may be held up on a path that just died.
  p.active_connection_id_limit = 8;
}

Status EndpointCore::finish_setup(ConnCore& c) {
  auto alpns = c.server ? config.alpns : std::vector<std::string>{c.alpn};
  auto tls = make_session(c.server, cred.get(), alpns, &c.ref);
  if (!tls) return tl::unexpected(tls.error());
  c.tls = std::move(*tls);
  ngtcp2_conn_set_tls_native_handle(c.q.get(), c.tls.get());
  if (config.transport.keep_alive && config.transport.keep_alive->count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        c.q.get(),
        static_cast<ngtcp2_duration>(config.transport.keep_alive->count()) * NGTCP2_MILLISECONDS);
  conns.insert(c.shared_from_this());
  return {};
}

void EndpointCore::use_route(ConnCore& c, int route) {
  if (c.counted_route >= 0) return;
  c.relay_route = c.counted_route = route;
  ++route_users[route];
  if (!c.server || c.established) tend(c);
}

void EndpointCore::use_peer(ConnCore& c, const EndpointId& peer) {
  if (c.counted_peer) return;
  c.counted_peer = peer;
  ++peer_users[peer];
}

void EndpointCore::tend(ConnCore& c) {
  if (c.tended || c.close_info) return;
  c.tended = true;
  tended.insert(c.shared_from_this());
  wake_monitor();
}

void EndpointCore::register_cid(ConnCore& c, const ngtcp2_cid& cid) {
  auto key = cid_key(cid.data, cid.datalen);
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(key);
}

Result<std::shared_ptr<ConnCore>> EndpointCore::new_conn(std::size_t sock, const ngtcp2_addr& local,
                                                         const SocketAddr& remote,
                                                         const ngtcp2_pkt_hd* initial,
                                                         const std::string& alpn,
                                                         const ngtcp2_cid* odcid) {
  bool server = initial != nullptr;
  auto c = std::make_shared<ConnCore>(shared_from_this(), server, sock);
  c->alpn = alpn;
  c->remote = remote;
  std::memcpy(&c->local_sa, local.addr, local.addrlen);
  copy_sockaddr(c->remote_sa, remote);
  c->path.local = {&c->local_sa.sa, local.addrlen};
  c->path.remote = {&c->remote_sa.sa, static_cast<ngtcp2_socklen>(remote.size())};

  ngtcp2_cid scid;
  random_cid(scid);
  ngtcp2_settings settings;
  fill_settings(settings, now_ts(), sock != kRelaySocket && remote.address().is_loopback());
  ngtcp2_transport_params params;
  fill_params(params);
  auto cb = make_callbacks(server);
  ngtcp2_conn* q = nullptr;
  int rv = 0;
  if (server) {
    settings.handshake_timeout = std::min(settings.handshake_timeout, kServerHandshakeTimeout);
    params.original_dcid = initial->dcid;
    if (odcid) {
      // After our Retry: the client checks that these name the ids of its first Initial and of
      // the Retry, and the token marks its address as proven.
      params.original_dcid = *odcid;
      params.retry_scid = initial->dcid;
      params.retry_scid_present = 1;
      settings.token = initial->token;
    }
    rv = ngtcp2_conn_server_new(&q, &initial->scid, &scid, &c->path, initial->version, &cb,
                                &settings, &params, nullptr, c.get());
  } else {
    ngtcp2_cid dcid;
    random_cid(dcid);
    rv = ngtcp2_conn_client_new(&q, &dcid, &scid, &c->path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, c.get());
  }
  if (rv != 0) return wisko_base::fail(fmt::format("creating connection: {}", ngtcp2_strerror(rv)));
  c->q.reset(q);
  if (auto st = finish_setup(*c); !st) {
    c->q.reset();
    return tl::unexpected(st.error());
  }
  register_cid(*c, scid);
  if (server) register_cid(*c, initial->dcid);
  if (sock == kRelaySocket) {
    if (int r = route_of(remote.data(), remote.size()); r >= 0) use_route(*c, r);
  }
  return c;
}

Result<std::shared_ptr<ConnCore>> EndpointCore::new_client(const SocketAddr& to,
                                                           const EndpointId& expected,
                                                           const std::string& alpn) {
  std::size_t sock = 0;
  if (is_relay_addr(to.data())) {
    sock = kRelaySocket;
  } else if (to.address().is_v6()) {
    if (sockets.size() < 2) return wisko_base::fail("no IPv6 socket");
    sock = 1;
  }
  auto c = new_conn(sock, local_addr(sock), to, nullptr, alpn);
  if (!c) return c;
  (*c)->expected_peer = expected;
  use_peer(**c, expected);
  if (sock != kRelaySocket) (*c)->source = routes.source(to);
  return c;
}

}  // namespace wisko_p2p::detail

// The endpoint's QUIC machinery: sockets, connection demultiplexing, ngtcp2 callbacks, the send
// loop with batching and pacing, closing.

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "endpoint_state.hpp"
#include "wisko_base/log.hpp"

namespace wisko_p2p::detail {

namespace {

const wisko::log::Logger kLog("wisko_p2p::endpoint");

constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;
constexpr std::size_t kRecvBuffer = 65536;
constexpr int kMaxDatagramsPerWake = 64;
// Four of them fill one GSO batch.
constexpr std::size_t kLoopbackPayload = 16000;
constexpr ngtcp2_duration kShortWait = 20 * NGTCP2_MICROSECONDS;

ConnCore& conn_of(void* user_data) { return *static_cast<ConnCore*>(user_data); }

}  // namespace

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

SocketAddr to_socket_addr(const sockaddr* sa) {
  SocketAddr out;
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.data(), sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(out.data(), sa, sizeof(sockaddr_in6));
  }
  return out;
}

namespace {

CloseInfo info_from_ccerr(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return {CloseInfo::Kind::Application, e.error_code, reason};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return {CloseInfo::Kind::IdleTimeout, 0, {}};
    default:
      break;
  }
  std::string text;
  if (e.error_code >= NGTCP2_CRYPTO_ERROR && e.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    auto alert = static_cast<gnutls_alert_description_t>(e.error_code & 0xff);
    const char* name = gnutls_alert_get_name(alert);
    text = fmt::format("peer sent TLS alert {} ({})", static_cast<int>(alert), name ? name : "?");
  } else if (e.error_code == NGTCP2_NO_ERROR) {
    text = "closed by peer";
  } else {
    text = fmt::format("peer closed with transport error {:#x}", e.error_code);
  }
  if (!reason.empty()) text += ": " + reason;
  return {CloseInfo::Kind::Transport, e.error_code, text};
}

// ngtcp2 callbacks. They run inside ngtcp2 calls, with the endpoint mutex held.

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto& c = conn_of(ud);
  c.alpn = selected_alpn(c.tls.get());
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  conn_of(ud).hs_confirmed = true;
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* q, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto& c = conn_of(ud);
  auto s = c.find_stream(id);
  if (!s) {
    if (ngtcp2_conn_is_local_stream(q, id)) return 0;
    c.ensure_remote_stream(id);
    s = c.find_stream(id);
    if (!s) return 0;
  }
  if (s->stop_sent) {
    ngtcp2_conn_extend_max_offset(q, len);
    return 0;
  }
  if (len > 0 && s->read_waiting && s->rbuf_bytes == 0) {
    std::size_t n = std::min(len, s->read_buf.size() - s->read_filled);
    std::memcpy(s->read_buf.data() + s->read_filled, data, n);
    s->read_filled += n;
    ngtcp2_conn_extend_max_stream_offset(q, id, n);
    ngtcp2_conn_extend_max_offset(q, n);
    data += n;
    len -= n;
  }
  if (len > 0) {
    s->rbuf_bytes += len;
    while (len > 0) {
      if (s->rbuf.empty() || s->rbuf.back().size() == s->rbuf.back().capacity())
        s->rbuf.push_back(c.take_buffer());
      auto& block = s->rbuf.back();
      std::size_t n = std::min(len, block.capacity() - block.size());
      block.insert(block.end(), data, data + n);
      data += n;
      len -= n;
    }
  }
  if (!s->read_wake_queued) {
    s->read_wake_queued = true;
    c.ep->readable.push_back(c.streams.at(id));
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->fin_received = true;
    s->read_waiters.wake_all();
  }
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                std::uint64_t len, void* ud, void*) {
  auto& c = conn_of(ud);
  auto s = c.find_stream(id);
  if (!s) return 0;
  std::uint64_t end = offset + len;
  if (end > s->acked && !s->reset_sent && !s->stopped_by_peer) {
    c.unacked -= std::min(c.unacked, end - s->acked);
    s->acked = end;
  }
  while (!s->chunks.empty() &&
         s->chunks.front().start + s->chunks.front().data.size() <= s->acked) {
    c.recycle(std::move(s->chunks.front().data));
    s->chunks.pop_front();
    if (s->cursor > 0) --s->cursor;
  }
  if (s->fin_sent && s->acked == s->written && (len == 0 || s->fin_with_data)) s->fin_acked = true;
  c.send_waiters.wake_all();
  c.window_opened(std::max<std::uint64_t>(c.ep->config.transport.send_window, 1));
  return 0;
}

int cb_stream_open(ngtcp2_conn* q, std::int64_t id, void* ud) {
  auto& c = conn_of(ud);
  if (ngtcp2_conn_is_local_stream(q, id) || !ngtcp2_is_bidi_stream(id)) return 0;
  c.ensure_remote_stream(id);
  if (auto s = c.find_stream(id)) s->announced = true;
  return 0;
}

int cb_stream_close(ngtcp2_conn* q, std::uint32_t, std::int64_t id, std::uint64_t, void* ud,
                    void*) {
  auto& c = conn_of(ud);
  bool remote = !ngtcp2_conn_is_local_stream(q, id);
  auto s = c.find_stream(id);
  // ngtcp2 itself gives the slot back for a stream it never announced.
  if (remote && s && s->announced) ngtcp2_conn_extend_max_streams_bidi(q, 1);
  if (!s) return 0;
  s->open_in_quic = false;
  c.release_send(*s);
  s->chunks.clear();
  s->cursor = 0;
  s->read_waiters.wake_all();
  c.wake_senders();
  if (!remote || id < c.next_accept) c.streams.erase(id);
  return 0;
}

int cb_stream_reset(ngtcp2_conn* q, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void*) {
  auto& c = conn_of(ud);
  // A stream may be reset before any of its data arrived; it is still handed out in order.
  if (!ngtcp2_conn_is_local_stream(q, id) && ngtcp2_is_bidi_stream(id)) c.ensure_remote_stream(id);
  auto s = c.find_stream(id);
  if (!s) return 0;
  s->reset_by_peer = code;
  if (s->rbuf_bytes > s->precredited)
    ngtcp2_conn_extend_max_offset(q, s->rbuf_bytes - s->precredited);
  s->rbuf.clear();
  s->rbuf_bytes = 0;
  s->precredited = 0;
  s->rbuf_front_pos = 0;
  s->read_waiters.wake_all();
  return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  conn_of(ud).stream_waiters.wake_all();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto& c = conn_of(ud);
  if (auto it = c.streams.find(id); it != c.streams.end()) {
    it->second->blocked = false;
    c.enqueue(it->second);
  }
  return 0;
}

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* ud) {
  auto& c = conn_of(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(),
                                                   c.ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c.ep->register_cid(c, *cid);
  return 0;
}

int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto& c = conn_of(ud);
  auto key = cid_key(cid->data, cid->datalen);
  c.ep->by_cid.erase(key);
  std::erase(c.cids, key);
  return 0;
}

int cb_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*,
                       ngtcp2_path_validation_result res, void* ud) {
  auto& c = conn_of(ud);
  c.validating = false;
  if (c.rebinding) {
    c.rebinding = false;
    // The old path was given up with the move. A connection that can fall back on a relay
    // does so when its direct path falls silent; any other is lost.
    if (res == NGTCP2_PATH_VALIDATION_RESULT_FAILURE && c.relay_route < 0) c.path_lost = true;
  }
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->q.get();
}

}  // namespace

// The certificate check, for both sides: the key must be Ed25519; a client also requires it to
// be the dialled id.
int verify_peer_function(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& c = *static_cast<ConnCore*>(ref->user_data);
  auto key = peer_key(session);
  if (!key) {
    c.verify_error = key.error().message();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (c.expected_peer && *key != *c.expected_peer) {
    c.verify_error = fmt::format("peer key {} is not the dialled id {}", key->to_hex(),
                                 c.expected_peer->to_hex());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c.peer = *key;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  cb.path_validation = cb_path_validation;
  return cb;
}

void random_cid(ngtcp2_cid& cid) {
  std::uint8_t buf[kCidLen];
  randombytes_buf(buf, sizeof buf);
  ngtcp2_cid_init(&cid, buf, sizeof buf);
}

namespace {

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ts)));
}

}  // namespace

void copy_sockaddr(ngtcp2_sockaddr_union& dst, const SocketAddr& a) {
  std::memcpy(&dst, a.data(), a.size());
}

namespace {

// Whether `a`, an address of this host, is on the UDP socket bound to `bound`: the same family
// and port.
bool same_socket(const ngtcp2_addr& a, const ngtcp2_addr& bound) {
  if (!a.addr || !bound.addr || a.addr->sa_family != bound.addr->sa_family) return false;
  if (a.addr->sa_family == AF_INET6) {
    return reinterpret_cast<const sockaddr_in6*>(a.addr)->sin6_port ==
           reinterpret_cast<const sockaddr_in6*>(bound.addr)->sin6_port;
  }
  return a.addr->sa_family == AF_INET &&
         reinterpret_cast<const sockaddr_in*>(a.addr)->sin_port ==
             reinterpret_cast<const sockaddr_in*>(bound.addr)->sin_port;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ConnCore

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool is_server, std::size_t sock)
    : ep(std::move(e)),
      server(is_server),
      socket_index(sock),
      next_accept(is_server ? 0 : 1),
      next_remote(is_server ? 0 : 1),
      timer(ep->strand),
      wake(ep->strand, 1) {
  ref.get_conn = get_conn;
  ref.user_data = this;
}

std::shared_ptr<StreamCore> ConnCore::add_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<StreamCore>();
  s->id = id;
  s->local = local;
  streams[id] = s;
  return s;
}

void ConnCore::ensure_remote_stream(std::int64_t id) {
  if (id < next_remote) return;
  for (std::int64_t i = next_remote; i <= id; i += 4) add_stream(i, false);
  next_remote = id + 4;
  stream_waiters.wake_all();
}

void ConnCore::enqueue(const std::shared_ptr<StreamCore>& s) {
  if (s->queued || !s->sendable()) return;
  s->queued = true;
  send_queue.push_back(s);
}

void ConnCore::release_send(StreamCore& s) {
  if (s.reset_sent || s.stopped_by_peer) return;
  if (s.written > s.acked) unacked -= std::min(unacked, s.written - s.acked);
  s.acked = s.sent = s.written;
}

bool ConnCore::all_settled() const {
  return std::all_of(streams.begin(), streams.end(),
                     [](const auto& kv) { return kv.second->send_settled(); });
}

std::optional<std::string> ConnCore::send_error(const StreamCore& s) const {
  if (close_info) return close_info->text();
  if (s.stopped_by_peer) return std::string("stream stopped by peer");
  if (s.reset_sent) return std::string("stream was reset");
  if (s.fin_requested) return std::string("stream already finished");
  if (!s.open_in_quic) return std::string("stream closed");
  return std::nullopt;
}

std::optional<std::string> ConnCore::recv_error(const StreamCore& s) const {
  if (s.reset_by_peer) return fmt::format("stream reset by peer (code {})", *s.reset_by_peer);
  if (close_info) return close_info->text();
  if (!s.open_in_quic) return std::string("stream closed");
  return std::nullopt;
}

void ConnCore::consumed(StreamCore& s, std::uint64_t n) {
  std::uint64_t pre = std::min(n, s.precredited);
  s.precredited -= pre;
  n -= pre;
  if (n == 0 || !q) return;
  ngtcp2_conn_extend_max_stream_offset(q.get(), s.id, n);
  ngtcp2_conn_extend_max_offset(q.get(), n);
}

ConnHandle::~ConnHandle() {
  auto ep = conn->ep;
  auto c = conn;
  asio::post(ep->strand, [ep, c]() {
    asio::co_spawn(ep->strand, ep->close_conn(c, 0, std::string()), asio::detached);
  });
}

// ---------------------------------------------------------------------------------------------
// EndpointCore: setup

EndpointCore::EndpointCore(asio::any_io_executor ex, EndpointConfig cfg)
    : base(ex), strand(asio::make_strand(ex)), config(std::move(cfg)) {
  id = config.secret_key.public_key();
  randombytes_buf(reset_secret.data(), reset_secret.size());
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
    if (config.bind_port) return wisko::fail(fmt::format("invalid bind port: {}", ec.message()));
    return wisko::fail(fmt::format("binding UDP socket: {}", ec.message()));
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
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_application_error(&e, 0, nullptr, 0);
      terminate(*c, CloseInfo{CloseInfo::Kind::Local, 0, {}}, &e);
    }
  }
  {
    std::lock_guard lock(watch->mu);
    watch->stopped = true;
    watch->waiters.wake_all();
  }
  stopped_discovery.reset();
  stop_relays();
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
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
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

void EndpointCore::register_cid(ConnCore& c, const ngtcp2_cid& cid) {
  auto key = cid_key(cid.data, cid.datalen);
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(key);
}

Result<std::shared_ptr<ConnCore>> EndpointCore::new_client(const SocketAddr& to,
                                                           const EndpointId& expected,
                                                           const std::string& alpn) {
  std::size_t sock = 0;
  if (is_relay_addr(to.data())) {
    sock = kRelaySocket;
  } else if (to.address().is_v6()) {
    if (sockets.size() < 2) return wisko::fail("no IPv6 socket");
    sock = 1;
  }
  auto c = std::make_shared<ConnCore>(shared_from_this(), false, sock);
  c->expected_peer = expected;
  c->alpn = alpn;
  c->remote = to;
  auto local = local_addr(sock);
  std::memcpy(&c->local_sa, local.addr, local.addrlen);
  if (sock == kRelaySocket) {
    c->relay_route = route_of(to.data(), to.size());
  } else {
    c->source = route_source(to);
  }
  copy_sockaddr(c->remote_sa, to);
  c->path.local = {&c->local_sa.sa, local.addrlen};
  c->path.remote = {&c->remote_sa.sa, static_cast<ngtcp2_socklen>(to.size())};

  ngtcp2_cid dcid, scid;
  random_cid(dcid);
  random_cid(scid);
  ngtcp2_settings settings;
  fill_settings(settings, now_ts(), sock != kRelaySocket && to.address().is_loopback());
  ngtcp2_transport_params params;
  fill_params(params);
  auto cb = make_callbacks(false);
  ngtcp2_conn* q = nullptr;
  int rv = ngtcp2_conn_client_new(&q, &dcid, &scid, &c->path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return wisko::fail(fmt::format("creating connection: {}", ngtcp2_strerror(rv)));
  c->q.reset(q);
  if (auto st = finish_setup(*c); !st) {
    c->q.reset();
    return tl::unexpected(st.error());
  }
  register_cid(*c, scid);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Network changes

void EndpointCore::close_lost_path(ConnCore& c) {
  kLog.info("connection to {}: no usable path after the network change",
            c.peer ? c.peer->short_hex() : std::string("?"));
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_transport_error(&e, NGTCP2_NO_VIABLE_PATH, nullptr, 0);
  terminate(c,
            CloseInfo{CloseInfo::Kind::Transport, NGTCP2_NO_VIABLE_PATH,
                      "no usable path after a network change"},
            &e);
}

void EndpointCore::migrate_clients() {
  std::vector<std::shared_ptr<ConnCore>> moved, lost;
  std::lock_guard lock(mu);
  if (closed) return;
  auto ts = now_ts();
  for (const auto& c : conns) {
    if (c->server || !c->q || c->close_info || !c->hs_confirmed) continue;
    const ngtcp2_path* current = ngtcp2_conn_get_path(c->q.get());
    if (!current->remote.addr || is_relay_addr(current->remote.addr)) continue;
    SocketAddr remote = to_socket_addr(current->remote.addr);
    // Unchanged, the path stays as it is; with no route at all there is nowhere to move yet,
    // and a later change may bring one back.
    auto source = route_source(remote);
    if (!source || source == c->source) continue;
    if (!c->source) {
      c->source = source;  // a path taken up after dialling, whose start is unknown
      continue;
    }
    // The move gives QUIC the new local address, so that it takes a fresh connection id and
    // validates the path, and packets leave from it. They move at once: the old path is usually
    // gone with the old network.
    SocketAddr local = client_local(remote, source);
    ngtcp2_sockaddr_union local_sa{}, remote_sa{};
    copy_sockaddr(local_sa, local);
    copy_sockaddr(remote_sa, remote);
    ngtcp2_path path{{&local_sa.sa, static_cast<ngtcp2_socklen>(local.size())},
                     {&remote_sa.sa, static_cast<ngtcp2_socklen>(remote.size())},
                     nullptr};
    int rv = ngtcp2_conn_initiate_immediate_migration(c->q.get(), &path, ts);
    auto peer = c->peer ? c->peer->short_hex() : std::string("?");
    if (rv != 0) {
      kLog.info("connection to {}: cannot move after the network change: {}", peer,
                ngtcp2_strerror(rv));
      // One that can fall back on a relay does so when its direct path falls silent.
      if (c->relay_route < 0) lost.push_back(c);
      continue;
    }
    kLog.info("connection to {}: moving from {} to {} after a network change", peer,
              c->source->to_string(), source->to_string());
    c->source = source;
    c->rebinding = true;
    c->path_lost = false;
    moved.push_back(c);
  }
  for (auto& c : lost) close_lost_path(*c);
  for (auto& c : moved) kick(c);
}

// ---------------------------------------------------------------------------------------------
// Receiving

Task<void> EndpointCore::recv_loop(std::size_t index) {
  auto self = shared_from_this();
  auto& s = *sockets[index];
  std::vector<std::uint8_t> buf(kRecvBuffer);
  std::vector<std::shared_ptr<ConnCore>> touched;
  std::vector<std::function<void()>> deferred;
  for (;;) {
    auto [ec] = co_await s.sock.async_wait(asio::ip::udp::socket::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    for (int i = 0; i < kMaxDatagramsPerWake; ++i) {
      sockaddr_storage from{}, to{};
      socklen_t fromlen = sizeof from;
      std::memcpy(&to, s.local.data(), s.local.size());
      std::size_t segment = 0;
      long n = receive_datagram(s.sock.native_handle(), buf.data(), buf.size(), from, fromlen, to,
                                segment);
      if (n < 0) break;
      ngtcp2_addr local{reinterpret_cast<sockaddr*>(&to),
                        static_cast<ngtcp2_socklen>(s.local.size())};
      // A relay path's address arriving over the network is forged: only relays carry those.
      if (is_relay_addr(reinterpret_cast<const sockaddr*>(&from))) continue;
      std::lock_guard lock(mu);
      if (closed) break;
      std::size_t step = segment ? segment : static_cast<std::size_t>(n);
      auto ts = now_ts();
      for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += step) {
        std::size_t len = std::min(step, static_cast<std::size_t>(n) - off);
        read_datagram(index, local, reinterpret_cast<const sockaddr*>(&from), fromlen,
                      buf.data() + off, len, ts, touched, deferred);
      }
    }
    {
      std::lock_guard lock(mu);
      wake_readers();
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& c : touched) kick(c);
    touched.clear();
    for (auto& f : deferred) f();
    deferred.clear();
    {
      std::lock_guard lock(mu);
      if (closed) break;
    }
  }
}

void EndpointCore::on_datagram(std::size_t sock, const ngtcp2_addr& local, const sockaddr* from,
                               socklen_t fromlen, const std::uint8_t* data, std::size_t len,
                               std::vector<std::shared_ptr<ConnCore>>& touched,
                               std::vector<std::function<void()>>& deferred) {
  read_datagram(sock, local, from, fromlen, data, len, now_ts(), touched, deferred);
  wake_readers();
}

void EndpointCore::read_datagram(std::size_t sock, const ngtcp2_addr& local, const sockaddr* from,
                                 socklen_t fromlen, const std::uint8_t* data, std::size_t len,
                                 ngtcp2_tstamp ts, std::vector<std::shared_ptr<ConnCore>>& touched,
                                 std::vector<std::function<void()>>& deferred) {
  if (sock != kRelaySocket && is_path_message(data, len)) {
    on_path_probe(from, fromlen, local, {data, len});  // a probe of direct paths: no QUIC packet
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // malformed, or a version we do not speak
  auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it == by_cid.end()) {
    accept_initial(sock, local, from, fromlen, data, len, touched, deferred);
    return;
  }
  // A copy: callbacks during the read may rehash or shrink the map, or end the connection.
  auto c = it->second;
  if (!c->q) return;
  ngtcp2_sockaddr_union remote{};
  std::memcpy(&remote, from, std::min<std::size_t>(fromlen, sizeof remote));
  ngtcp2_path path{local, {&remote.sa, static_cast<ngtcp2_socklen>(fromlen)}, nullptr};
  // A client reads with its path's local address: it dials from the wildcard address, and after
  // a move after a network change its path names the address it moved to. A datagram that does
  // not tell which of this host's addresses it came to is taken to have come to the current
  // path's. (A copy: reading the packet may change the current path.)
  ngtcp2_sockaddr_union current_local{};
  if (sock != kRelaySocket && (!c->server || is_unspecified(local.addr))) {
    const ngtcp2_path* current = ngtcp2_conn_get_path(c->q.get());
    if (same_socket(current->local, local) && current->local.addrlen <= sizeof current_local) {
      std::memcpy(&current_local, current->local.addr, current->local.addrlen);
      path.local = {&current_local.sa, current->local.addrlen};
    }
  }
  ngtcp2_pkt_info pi{};
  c->bytes_received += len;
  if (sock == kRelaySocket) {
    c->bytes_relayed += len;
    if (c->relay_route < 0) c->relay_route = route_of(from, fromlen);
  } else {
    c->last_direct_rx = ts;
  }
  rv = ngtcp2_conn_read_pkt(c->q.get(), &path, &pi, data, len, ts);
  if (rv != 0) {
    on_read_error(*c, rv);
  } else {
    after_read(c, deferred);
  }
  if (touched.empty() || touched.back() != c) touched.push_back(c);
}

void EndpointCore::accept_initial(std::size_t sock, const ngtcp2_addr& local, const sockaddr* from,
                                  socklen_t fromlen, const std::uint8_t* data, std::size_t len,
                                  std::vector<std::shared_ptr<ConnCore>>& touched,
                                  std::vector<std::function<void()>>& deferred) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = std::make_shared<ConnCore>(shared_from_this(), true, sock);
  c->remote = to_socket_addr(from);
  std::memcpy(&c->local_sa, local.addr, local.addrlen);
  std::memcpy(&c->remote_sa, from, std::min<std::size_t>(fromlen, sizeof c->remote_sa));
  c->path.local = {&c->local_sa.sa, local.addrlen};
  if (sock == kRelaySocket) {
    c->relay_route = route_of(from, fromlen);
    c->bytes_relayed += len;
  }
  c->path.remote = {&c->remote_sa.sa, static_cast<ngtcp2_socklen>(fromlen)};

  ngtcp2_cid scid;
  random_cid(scid);
  ngtcp2_settings settings;
  fill_settings(settings, now_ts(), sock != kRelaySocket && c->remote.address().is_loopback());
  ngtcp2_transport_params params;
  fill_params(params);
  params.original_dcid = hd.dcid;
  auto cb = make_callbacks(true);
  ngtcp2_conn* q = nullptr;
  int rv = ngtcp2_conn_server_new(&q, &hd.scid, &scid, &c->path, hd.version, &cb, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) {
    kLog.warn("refusing incoming connection: {}", ngtcp2_strerror(rv));
    return;
  }
  c->q.reset(q);
  if (auto st = finish_setup(*c); !st) {
    kLog.warn("refusing incoming connection: {}", st.error().message());
    c->q.reset();
    return;
  }
  register_cid(*c, scid);
  register_cid(*c, hd.dcid);
  spawn_send_loop(c);
  c->bytes_received += len;
  rv = ngtcp2_conn_read_pkt(c->q.get(), &c->path, nullptr, data, len, now_ts());
  if (rv != 0) {
    on_read_error(*c, rv);
  } else {
    after_read(c, deferred);
  }
  touched.push_back(c);
}

void EndpointCore::after_read(const std::shared_ptr<ConnCore>& c,
                              std::vector<std::function<void()>>& deferred) {
  if (c->established || c->close_info) return;
  if (c->server) {
    if (!ngtcp2_conn_get_handshake_completed(c->q.get())) return;
    c->established = true;
    auto self = shared_from_this();
    deferred.push_back([self, c]() { self->route(c); });
  } else if (c->hs_confirmed) {
    c->established = true;
    if (c->dial) c->dial->waiters.wake_all();
  }
}

void EndpointCore::on_read_error(ConnCore& c, int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      const ngtcp2_connection_close_error* e = nullptr;
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(c.q.get(), &ccerr);
      e = &ccerr;
      terminate(c, info_from_ccerr(*e), nullptr);
      return;
    }
    case NGTCP2_ERR_CLOSING:
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      terminate(c, CloseInfo{CloseInfo::Kind::Transport, 0, "connection dropped"}, nullptr);
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.q.get());
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
      std::string text = c.verify_error;
      if (text.empty()) {
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        text = fmt::format("TLS handshake failed: alert {} ({})", alert, name ? name : "?");
      }
      terminate(c, CloseInfo{CloseInfo::Kind::Transport, NGTCP2_CRYPTO_ERROR + alert, text}, &e);
      return;
    }
    default:
      if (ngtcp2_err_is_fatal(rv) || rv < 0) on_fatal(c, rv);
  }
}

void EndpointCore::on_fatal(ConnCore& c, int rv) {
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
  terminate(c, CloseInfo{CloseInfo::Kind::Transport, e.error_code, ngtcp2_strerror(rv)}, &e);
}

void EndpointCore::route(std::shared_ptr<ConnCore> c) {
  std::shared_ptr<ProtocolHandler> handler;
  {
    std::lock_guard lock(mu);
    if (c->close_info) return;
    if (auto it = handlers.find(c->alpn); it != handlers.end()) handler = it->second;
    if (!handler) {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_transport_error(&e, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
      terminate(*c, CloseInfo{CloseInfo::Kind::Local, 0, "no handler"}, &e);
      kLog.warn("refused connection with protocol {}: no handler", c->alpn);
      return;
    }
  }
  Connection conn(std::make_shared<ConnHandle>(c));
  auto remote = c->peer ? c->peer->short_hex() : std::string("?");
  asio::co_spawn(
      base,
      [](std::shared_ptr<ProtocolHandler> h, Connection conn, std::string remote) -> Task<void> {
        auto st = co_await h->accept(std::move(conn));
        if (!st) kLog.error("{} connection from {}: {}", h->name(), remote, st.error().chain());
      }(handler, std::move(conn), remote),
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          kLog.error("protocol handler failed: {}", ex.what());
        }
      });
}

// ---------------------------------------------------------------------------------------------
// Closing

void EndpointCore::terminate(ConnCore& c, CloseInfo info,
                             const ngtcp2_connection_close_error* ccerr) {
  if (c.close_info) return;
  if (ccerr && c.q) {
    std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(c.q.get(), &ps.path, &pi, buf, sizeof buf, ccerr,
                                                now_ts());
    if (n > 0) {
      send_now(ps.path.remote.addr, ps.path.remote.addrlen, buf, static_cast<std::size_t>(n), &c,
               ps.path.local.addr);
      c.bytes_sent += static_cast<std::uint64_t>(n);
    }
  }
  c.close_info = std::move(info);
  for (auto& [id, s] : c.streams) {
    s->open_in_quic = false;
    s->chunks.clear();
    s->read_waiters.wake_all();
  }
  c.send_queue.clear();
  c.wake_senders();
  c.stream_waiters.wake_all();
  c.closed_waiters.wake_all();
  if (c.dial) c.dial->waiters.wake_all();
  for (const auto& key : c.cids) by_cid.erase(key);
  c.cids.clear();
  auto self = c.shared_from_this();
  conns.erase(self);
  c.q.reset();
  c.tls.reset();
  kick(self);
}

Task<void> EndpointCore::close_conn(std::shared_ptr<ConnCore> c, std::uint64_t code,
                                    std::string reason) {
  using namespace asio::experimental::awaitable_operators;
  {
    std::lock_guard lock(mu);
    if (c->close_info) co_return;
  }
  kick(c);
  // Deliver what the streams hold first, within a bound.
  asio::steady_timer bound(co_await asio::this_coro::executor, std::chrono::seconds(2));
  co_await (wait_until(mu, c->send_waiters,
                       [&] { return c->close_info.has_value() || c->all_settled(); }) ||
            bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::lock_guard lock(mu);
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_application_error(
      &e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  terminate(*c, CloseInfo{CloseInfo::Kind::Local, code, reason}, &e);
}

// ---------------------------------------------------------------------------------------------
// Sending

void EndpointCore::kick(const std::shared_ptr<ConnCore>& c) {
  if (c->kick_pending.exchange(true)) return;
  if (strand.running_in_this_thread()) {
    c->wake.try_send(boost::system::error_code{});
    return;
  }
  asio::post(strand, [c]() { c->wake.try_send(boost::system::error_code{}); });
}

void EndpointCore::spawn_send_loop(const std::shared_ptr<ConnCore>& c) {
  auto self = shared_from_this();
  c->kick_pending = true;
  asio::post(strand, [self, c]() {
    c->wake.try_send(boost::system::error_code{});
    asio::co_spawn(self->strand, self->send_loop(c), asio::detached);
  });
}

void EndpointCore::arm_timer(const std::shared_ptr<ConnCore>& c, ngtcp2_tstamp expiry) {
  // Pacing asks for waits of a few microseconds after most bursts; another turn through the
  // strand is cheaper than a timer for those.
  if (expiry != UINT64_MAX && expiry <= now_ts() + kShortWait) {
    c->wake.try_send(boost::system::error_code{});
    return;
  }
  auto at = to_time_point(expiry);
  if (c->timer_at <= at) return;
  c->timer_at = at;
  c->timer.expires_at(at);
  std::weak_ptr<ConnCore> weak = c;
  c->timer.async_wait([weak, gen = ++c->timer_gen](boost::system::error_code ec) {
    auto c = weak.lock();
    if (ec || !c || gen != c->timer_gen) return;
    c->timer_at = std::chrono::steady_clock::time_point::max();
    c->wake.try_send(boost::system::error_code{});
  });
}

Task<void> EndpointCore::send_loop(std::shared_ptr<ConnCore> c) {
  std::vector<TxBatch> batches;
  struct StopTimer {
    ConnCore& c;
    ~StopTimer() {
      ++c.timer_gen;
      c.timer.cancel();
    }
  } stop_timer{*c};
  for (;;) {
    // Every kick posts one wake; a wake left over from a turn that already did the work only
    // costs an empty turn.
    auto [ec] = co_await c->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    c->kick_pending.store(false);
    ngtcp2_tstamp expiry = UINT64_MAX;
    for (;;) {
      batches.clear();
      bool more = false;
      {
        std::lock_guard lock(mu);
        if (!c->q) co_return;
        auto ts = now_ts();
        if (ngtcp2_conn_get_expiry(c->q.get()) <= ts) {
          int rv = ngtcp2_conn_handle_expiry(c->q.get(), ts);
          if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            terminate(*c, CloseInfo{CloseInfo::Kind::IdleTimeout, 0, {}}, nullptr);
            co_return;
          }
          if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            terminate(*c, CloseInfo{CloseInfo::Kind::Transport, 0, "handshake timed out"}, nullptr);
            co_return;
          }
          if (rv != 0) {
            on_fatal(*c, rv);
            co_return;
          }
          if (c->path_lost) {
            close_lost_path(*c);
            co_return;
          }
        }
        int rv = write_packets(*c, ts, batches, more, expiry);
        if (rv != 0) {
          on_fatal(*c, rv);
          co_return;
        }
      }
      if (!batches.empty()) co_await send_batches(c, batches);
      if (!more || expiry > now_ts()) break;
    }
    arm_timer(c, expiry);
  }
}

Task<void> EndpointCore::send_batches(std::shared_ptr<ConnCore> c, std::vector<TxBatch>& batches) {
  for (auto& b : batches) {
    if (is_relay_addr(&b.to.sa)) {
      co_await send_relayed_waiting(b.to, c->txbuf.data() + b.offset, b.len, b.segment, *c);
      c->bytes_sent += b.len;
      continue;
    }
    auto& s = *sockets[b.to.sa.sa_family == AF_INET6 && sockets.size() > 1 ? 1 : 0];
    std::size_t done = 0;
    while (done < b.len) {
      std::size_t sent = 0;
      int e = s.sender->send(&b.to.sa, b.tolen, &b.from.sa, c->txbuf.data() + b.offset + done,
                             b.len - done, b.segment, sent);
      done += sent;
      if (e == 0) break;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        kLog.debug("send to {} failed: {}", socket_addr_text(c->remote), std::strerror(e));
        break;
      }
      auto [ec] = co_await s.sock.async_wait(asio::ip::udp::socket::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    c->bytes_sent += b.len;
  }
}

int EndpointCore::write_packets(ConnCore& c, ngtcp2_tstamp ts, std::vector<TxBatch>& out,
                                bool& more, ngtcp2_tstamp& expiry) {
  ngtcp2_conn* q = c.q.get();
  std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(q);
  std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(q);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(q);
  std::size_t max_pkts = std::clamp<std::size_t>(quantum / path_max, 1, kMaxGsoSegments);
  if (c.txbuf.size() < kMaxGsoSegments * max_size) c.txbuf.resize(kMaxGsoSegments * max_size);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t pos = 0, npkts = 0;
  more = false;
  while (npkts < max_pkts) {
    ngtcp2_ssize n = write_one(c, ps, pi, c.txbuf.data() + pos, max_size, ts);
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;
    auto len = static_cast<std::size_t>(n);
    // A batch has one destination and one source.
    bool same_dest =
        !out.empty() && out.back().tolen == ps.path.remote.addrlen &&
        std::memcmp(&out.back().to, ps.path.remote.addr, out.back().tolen) == 0 &&
        std::memcmp(&out.back().from, ps.path.local.addr,
                    std::min<std::size_t>(ps.path.local.addrlen, sizeof out.back().from)) == 0;
    TxBatch* b = out.empty() ? nullptr : &out.back();
    if (!b || !same_dest || b->closed || len > b->segment || b->count >= kMaxGsoSegments ||
        b->len + len > kMaxGsoBytes) {
      TxBatch nb;
      nb.offset = pos;
      nb.segment = len;
      nb.tolen = ps.path.remote.addrlen;
      std::memcpy(&nb.to, ps.path.remote.addr, nb.tolen);
      std::memcpy(&nb.from, ps.path.local.addr,
                  std::min<std::size_t>(ps.path.local.addrlen, sizeof nb.from));
      out.push_back(nb);
      b = &out.back();
    } else if (len < b->segment) {
      b->closed = true;
    }
    b->len += len;
    ++b->count;
    pos += len;
    ++npkts;
  }
  more = npkts == max_pkts;
  // With nothing left to send, the pacing deadline set below only spaces the next burst, which
  // a kick starts anyway (new data, an acknowledgement): waking for it would be an empty turn.
  // A deadline that holds packets back is in the expiry taken before.
  expiry = more ? UINT64_MAX : ngtcp2_conn_get_expiry(q);
  ngtcp2_conn_update_pkt_tx_time(q, ts);
  if (more) expiry = ngtcp2_conn_get_expiry(q);
  return 0;
}

ngtcp2_ssize EndpointCore::write_one(ConnCore& c, ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi,
                                     std::uint8_t* dest, std::size_t destlen, ngtcp2_tstamp ts) {
  constexpr std::size_t kMaxVecs = 8;
  // Streams that could not add data to this packet (connection-level flow control): once every
  // queued stream has stalled, the packet is finished without stream data.
  std::size_t stalls = 0;
  for (;;) {
    std::shared_ptr<StreamCore> s;
    while (stalls < c.send_queue.size() && !c.send_queue.empty()) {
      if (c.send_queue.front()->sendable()) {
        s = c.send_queue.front();
        break;
      }
      c.send_queue.front()->queued = false;
      c.send_queue.pop_front();
    }
    ngtcp2_vec vec[kMaxVecs];
    std::size_t nvec = 0;
    std::uint32_t flags = 0;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::uint64_t at = s->sent;
      std::size_t i = s->cursor;
      while (i < s->chunks.size() && s->chunks[i].start + s->chunks[i].data.size() <= at) ++i;
      s->cursor = i;
      for (; i < s->chunks.size() && nvec < kMaxVecs; ++i) {
        auto& ch = s->chunks[i];
        std::size_t skip = static_cast<std::size_t>(at - ch.start);
        vec[nvec++] = {ch.data.data() + skip, ch.data.size() - skip};
        at = ch.start + ch.data.size();
      }
      if (s->fin_requested && at == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.q.get(), &ps.path, &pi, dest, destlen, &ndatalen,
                                               flags, sid, vec, nvec, ts);
    if (s && ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      c.packetised(*s);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) {
        s->fin_sent = true;
        s->fin_with_data = ndatalen > 0;
      }
    }
    if (s) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          c.send_queue.pop_front();
          if (!s->sendable()) {
            s->queued = false;
          } else if (ndatalen <= 0) {
            c.send_queue.push_back(s);
            ++stalls;
          } else {
            c.send_queue.push_front(s);
          }
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Waits for the peer's credit (extend_max_stream_data queues it again).
          s->blocked = true;
          s->queued = false;
          c.send_queue.pop_front();
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // Not reset by us: the peer asked us to stop (ngtcp2 has answered with a reset).
          if (!s->reset_sent && !s->stopped_by_peer) {
            c.release_send(*s);
            s->stopped_by_peer = true;
            c.wake_senders();
          }
          s->queued = false;
          c.send_queue.pop_front();
          continue;
        default:
          break;
      }
      if (n > 0) {
        // Streams take turns packet by packet.
        c.send_queue.pop_front();
        if (s->sendable()) {
          c.send_queue.push_back(s);
        } else {
          s->queued = false;
        }
      }
    }
    return n;
  }
}

// ---------------------------------------------------------------------------------------------
// Dialling

Task<Result<Connection>> EndpointCore::connect(EndpointAddr addr, std::string alpn) {
  auto self = shared_from_this();
  std::vector<SocketAddr> targets = addr.ip_addrs();
  if (auto d = current_discovery()) {
    auto found = d->addresses_of(addr.id);
    if (targets.empty() && found.empty())
      found = co_await d->wait_for(addr.id, std::chrono::seconds(2));
    targets.insert(targets.end(), found.begin(), found.end());
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  std::erase_if(targets, [&](const SocketAddr& a) {
    return a.port() == 0 || (a.address().is_v6() && sockets.size() < 2) || is_relay_addr(a.data());
  });
  // Through every relay the record names as well, at the same time: whichever path answers
  // first carries the connection, and a relayed one moves to a direct path later.
  std::vector<RelayUrl> relays;
  if (config.relays.kind != RelayChoice::Kind::Disabled) relays = addr.relay_urls();
  if (targets.empty() && relays.empty())
    co_return wisko::fail("no known address for " + addr.id.to_hex());

  auto group = std::make_shared<DialGroup>();
  std::string setup_error;
  {
    std::lock_guard lock(mu);
    if (closed) co_return wisko::fail("endpoint closed");
    int route = -1;
    if (!relays.empty()) {
      {
        std::lock_guard rlock(relay_mu);
        auto& known = peer_addrs[addr.id];
        for (const auto& t : targets)
          if (std::find(known.begin(), known.end(), t) == known.end()) known.push_back(t);
      }
      for (const auto& url : relays) {
        int r = relay_route_for(url, addr.id);
        if (route < 0) route = r;
        SocketAddr via(asio::ip::address_v6(), 0);
        std::lock_guard rlock(relay_mu);
        std::memcpy(via.data(), &relay_routes[static_cast<std::size_t>(r)].addr,
                    sizeof(sockaddr_in6));
        targets.push_back(via);
      }
    }
    for (const auto& t : targets) {
      auto c = new_client(t, addr.id, alpn);
      if (!c) {
        if (setup_error.empty()) setup_error = c.error().message();
        continue;
      }
      (*c)->dial = group;
      if ((*c)->relay_route < 0) (*c)->relay_route = route;  // to fall back on
      group->attempts.push_back(*c);
      spawn_send_loop(*c);
    }
  }
  if (group->attempts.empty()) co_return wisko::fail(setup_error);

  auto done = [&] {
    if (group->winner) return true;
    for (auto& c : group->attempts) {
      if (c->established && !c->close_info) {
        group->winner = c;
        return true;
      }
    }
    return std::all_of(group->attempts.begin(), group->attempts.end(),
                       [](const auto& c) { return c->close_info.has_value(); });
  };
  bool ok = co_await wait_until(mu, group->waiters, done);

  std::lock_guard lock(mu);
  // The first completed handshake wins; the other attempts are abandoned.
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_application_error(&e, 0, nullptr, 0);
  std::string failures;
  for (auto& c : group->attempts) {
    c->dial.reset();
    if (ok && c == group->winner) continue;
    if (c->close_info) {
      if (!failures.empty()) failures += "; ";
      failures += socket_addr_text(c->remote) + ": " + c->close_info->text();
    }
    terminate(*c, CloseInfo{CloseInfo::Kind::Local, 0, {}}, &e);
  }
  if (!ok) co_return wisko::fail("connect cancelled");
  if (!group->winner) co_return wisko::fail(failures);
  co_return Connection(std::make_shared<ConnHandle>(group->winner));
}

}  // namespace wisko_p2p::detail

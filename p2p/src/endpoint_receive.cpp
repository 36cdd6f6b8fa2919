// Receiving: the socket's read loop, demultiplexing datagrams to connections by connection id,
// accepting new connections, read errors, and handing an accepted connection to its protocol
// handler.

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cstring>

#include "endpoint_state.hpp"
#include "wisko_base/log.hpp"

namespace wisko_p2p::detail {

namespace {

const wisko_base::log::Logger kLog("wisko_p2p::endpoint");

constexpr std::size_t kMaxDatagramsPerWake = 64;
// A datagram no larger than this is taken for one of many: probes, acknowledgements, handshakes.
constexpr std::size_t kSmallDatagram = 2048;
// The connections' send loops, which write the acknowledgements, run once a wake's datagrams are
// read. A wake that read 64 coalesced datagrams (up to 4 MiB) held every acknowledgement back for
// milliseconds: on a short path the sender then sat with a full window for most of each round
// trip. Two coalesced datagrams a wake keep acknowledgements flowing.
constexpr std::size_t kMaxBytesPerWake = 128 * 1024;

// A token lets its address in for this long after the Retry: the client answers the Retry at
// once.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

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

SocketAddr to_socket_addr(const sockaddr* sa) {
  SocketAddr out;
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.data(), sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(out.data(), sa, sizeof(sockaddr_in6));
  }
  return out;
}

Task<void> EndpointCore::recv_loop(std::size_t index) {
  auto self = shared_from_this();
  auto& s = *sockets[index];
  RecvBatch batch;
  std::vector<SendBatch> answers(sockets.size());
  std::vector<std::shared_ptr<ConnCore>> touched;
  std::vector<std::function<void()>> deferred;
  // The largest datagram of the last read. After a large one, reads go one datagram at a time,
  // as a transfer's coalesced datagrams fill the wake's bytes in two or three anyway; after small
  // ones only, a read takes many, so that a flood of small datagrams costs few calls.
  std::size_t largest = RecvBatch::kSlotBytes;
  for (;;) {
    auto [ec] = co_await s.sock.async_wait(asio::ip::udp::socket::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::size_t got = 0, got_bytes = 0;
    bool stop = false;
    while (!stop && got < kMaxDatagramsPerWake && got_bytes < kMaxBytesPerWake) {
      std::size_t want =
          largest > kSmallDatagram ? 1 : std::min(RecvBatch::kSlots, kMaxDatagramsPerWake - got);
      int n = batch.read(s.sock.native_handle(), want, s.local.data(),
                         static_cast<socklen_t>(s.local.size()));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      largest = 1;
      auto ts = now_ts();
      for (int k = 0; k < n; ++k) {
        auto d = batch.at(static_cast<std::size_t>(k));
        got_bytes += d.len;
        largest = std::max(largest, d.len);
        const auto* from = reinterpret_cast<const sockaddr*>(d.from);
        // A relay path's address arriving over the network is forged: only relays carry those.
        if (is_relay_addr(from)) continue;
        ngtcp2_addr local{reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(d.to)),
                          static_cast<ngtcp2_socklen>(s.local.size())};
        std::lock_guard lock(mu);
        if (closed) {
          stop = true;
          break;
        }
        std::size_t step = d.segment ? d.segment : d.len;
        for (std::size_t off = 0; off < d.len; off += step) {
          read_datagram(index, local, from, d.fromlen, d.data + off, std::min(step, d.len - off),
                        ts, touched, deferred);
        }
      }
      if (static_cast<std::size_t>(n) < want) break;  // nothing more waits
    }
    {
      std::lock_guard lock(mu);
      wake_readers();
      for (std::size_t i = 0; i < sockets.size(); ++i) answers[i].swap(sockets[i]->answers);
    }
    // Answers to probes go out together, without the lock the send loops take.
    for (std::size_t i = 0; i < sockets.size(); ++i)
      answers[i].flush(sockets[i]->sock.native_handle());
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
  for (auto& s : sockets) s->answers.flush(s->sock.native_handle());
}

void EndpointCore::read_datagram(std::size_t sock, const ngtcp2_addr& local, const sockaddr* from,
                                 socklen_t fromlen, const std::uint8_t* data, std::size_t len,
                                 ngtcp2_tstamp ts, std::vector<std::shared_ptr<ConnCore>>& touched,
                                 std::vector<std::function<void()>>& deferred) {
  if (sock != kRelaySocket && stun::looks_like_stun({data, len}) &&
      (len < 1 + kCidLen ||
       !by_cid.contains(std::string_view(reinterpret_cast<const char*>(data + 1), kCidLen)))) {
    on_stun(sock, from, {data, len});  // an answer about our outside address
    return;
  }
  if (sock != kRelaySocket && is_path_message(data, len)) {
    // A probe of direct paths: no QUIC packet.
    on_path_probe(from, fromlen, local, {data, len}, touched);
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // malformed, or a version we do not speak
  auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it == by_cid.end()) {
    accept_initial(sock, local, from, data, len, touched, deferred);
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
  // path's. A client still on the relay that validates a direct path reads what comes from
  // there with that path's local address, the bound one. (A copy: reading the packet may change
  // the current path.)
  ngtcp2_sockaddr_union current_local{};
  if (sock != kRelaySocket && !c->server && c->direct_target &&
      to_socket_addr(from) == *c->direct_target) {
    path.local = local_addr(sock);
  } else if (sock != kRelaySocket && (!c->server || is_unspecified(local.addr))) {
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
    if (c->relay_route < 0) {
      if (int r = route_of(from, fromlen); r >= 0) use_route(*c, r);
    }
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
                                  const std::uint8_t* data, std::size_t len,
                                  std::vector<std::shared_ptr<ConnCore>>& touched,
                                  std::vector<std::function<void()>>& deferred) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  std::optional<ngtcp2_cid> odcid;
  if (!admit_initial(sock, local, from, hd, len, odcid)) return;
  auto made =
      new_conn(sock, local, to_socket_addr(from), &hd, std::string(), odcid ? &*odcid : nullptr);
  if (!made) {
    kLog.warn("refusing incoming connection: {}", made.error().message());
    return;
  }
  auto c = std::move(*made);
  count_half_open(*c);
  if (sock == kRelaySocket) c->bytes_relayed += len;
  spawn_send_loop(c);
  c->bytes_received += len;
  int rv = ngtcp2_conn_read_pkt(c->q.get(), &c->path, nullptr, data, len, now_ts());
  if (rv != 0) {
    on_read_error(*c, rv);
  } else {
    after_read(c, deferred);
  }
  touched.push_back(c);
}

std::string EndpointCore::source_prefix(const SocketAddr& a) {
  if (a.address().is_v4()) {
    auto b = a.address().to_v4().to_bytes();
    return std::string{'4', static_cast<char>(b[0]), static_cast<char>(b[1]),
                       static_cast<char>(b[2])};
  }
  auto b = a.address().to_v6().to_bytes();
  std::string key(1, '6');
  key.append(reinterpret_cast<const char*>(b.data()), 7);
  return key;
}

bool EndpointCore::admit_initial(std::size_t sock, const ngtcp2_addr& local, const sockaddr* from,
                                 const ngtcp2_pkt_hd& hd, std::size_t len,
                                 std::optional<ngtcp2_cid>& odcid) {
  if (sock == kRelaySocket) {
    // No Retry: the relay has proven the sender's key, and its route address is no source to
    // prove.
    int r = route_of(from, sizeof(sockaddr_in6));
    if (r < 0) return false;
    EndpointId sender;
    {
      std::lock_guard lock(relay_mu);
      sender = relay_routes.at(r).peer;
    }
    auto it = half_open.by_sender.find(sender);
    return it == half_open.by_sender.end() || it->second < kMaxRelayedPerSender;
  }
  auto remote = to_socket_addr(from);
  if (hd.token.len > 0) {
    // Only Retry tokens are ever issued; one that does not verify (forged, expired, or from
    // another address) is dropped: the client accepts no second Retry.
    ngtcp2_cid id;
    if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY ||
        ngtcp2_crypto_verify_retry_token(&id, hd.token.base, hd.token.len, retry_secret.data(),
                                         retry_secret.size(), hd.version, remote.data(),
                                         static_cast<ngtcp2_socklen>(remote.size()), &hd.dcid,
                                         kRetryTokenLifetime, now_ts()) != 0)
      return false;
    odcid = id;
  }
  std::size_t in_prefix = 0;
  if (auto it = half_open.by_prefix.find(source_prefix(remote)); it != half_open.by_prefix.end())
    in_prefix = it->second;
  if (!odcid && (half_open.udp >= kRetryAbove || in_prefix >= kMaxHalfOpenPerPrefix)) {
    send_retry(local, remote, hd, len);
    return false;
  }
  return in_prefix < kMaxHalfOpenPerPrefix && half_open.udp < kMaxHalfOpen;
}

void EndpointCore::send_retry(const ngtcp2_addr& local, const SocketAddr& to,
                              const ngtcp2_pkt_hd& hd, std::size_t len) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token, retry_secret.data(), retry_secret.size(), hd.version, to.data(),
      static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tokenlen));
  // Never more towards an unproven source than came from it (an Initial fills 1,200 bytes; a
  // Retry takes some 150).
  if (n <= 0 || static_cast<std::size_t>(n) >= len) return;
  send_now(to.data(), static_cast<socklen_t>(to.size()), buf, static_cast<std::size_t>(n), nullptr,
           local.addr);
  ++half_open.retries;
}

void EndpointCore::count_half_open(ConnCore& c) {
  if (c.socket_index == kRelaySocket) {
    int r = c.relay_route;
    if (r < 0) return;
    std::lock_guard lock(relay_mu);
    c.half_open_sender = relay_routes.at(r).peer;
    ++half_open.by_sender[*c.half_open_sender];
    return;
  }
  c.half_open_udp = true;
  c.half_open_prefix = source_prefix(c.remote);
  ++half_open.udp;
  ++half_open.by_prefix[c.half_open_prefix];
}

void EndpointCore::end_half_open(ConnCore& c) {
  if (c.half_open_udp) {
    c.half_open_udp = false;
    --half_open.udp;
    if (auto it = half_open.by_prefix.find(c.half_open_prefix); --it->second == 0)
      half_open.by_prefix.erase(it);
  }
  if (c.half_open_sender) {
    if (auto it = half_open.by_sender.find(*c.half_open_sender); --it->second == 0)
      half_open.by_sender.erase(it);
    c.half_open_sender.reset();
  }
}

void EndpointCore::after_read(const std::shared_ptr<ConnCore>& c,
                              std::vector<std::function<void()>>& deferred) {
  if (c->established || c->close_info) return;
  if (!ngtcp2_conn_get_handshake_completed(c->q.get())) return;
  c->established = true;
  end_half_open(*c);
  if (c->server && c->relay_route >= 0) tend(*c);
  if (c->server) {
    auto self = shared_from_this();
    deferred.push_back([self, c]() { self->route(c); });
  } else if (c->dial) {
    // A client may send at once with its Finished rather than a round trip later, when the
    // server confirms: it has checked the server's certificate, and what it sends before a
    // refusal of its own certificate is only dropped.
    c->dial->waiters.wake_all();
  }
}

void EndpointCore::on_read_error(ConnCore& c, int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      const ngtcp2_connection_close_error* e = nullptr;
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(c.q.get(), &ccerr);
      e = &ccerr;
      terminate(c, info_from_ccerr(*e), std::nullopt);
      return;
    }
    case NGTCP2_ERR_CLOSING:
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      terminate(c, CloseInfo{CloseInfo::Kind::Transport, 0, "connection dropped"}, std::nullopt);
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.q.get());
      std::string text = c.verify_error;
      if (text.empty()) {
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        text = fmt::format("TLS handshake failed: alert {} ({})", alert, name ? name : "?");
      }
      terminate(c, CloseInfo{CloseInfo::Kind::Transport, NGTCP2_CRYPTO_ERROR + alert, text},
                close_error(CloseBy::TlsAlert, alert));
      return;
    }
    default:
      if (ngtcp2_err_is_fatal(rv) || rv < 0) on_fatal(c, rv);
  }
}

void EndpointCore::on_fatal(ConnCore& c, int rv) {
  auto e = close_error(CloseBy::LibraryError, rv);
  terminate(c, CloseInfo{CloseInfo::Kind::Transport, e.error_code, ngtcp2_strerror(rv)}, e);
}

void EndpointCore::route(std::shared_ptr<ConnCore> c) {
  std::shared_ptr<ProtocolHandler> handler;
  {
    std::lock_guard lock(mu);
    if (c->close_info) return;
    if (auto it = handlers.find(c->alpn); it != handlers.end()) handler = it->second;
    if (!handler) {
      terminate(*c, CloseInfo{CloseInfo::Kind::Local, 0, "no handler"},
                close_error(CloseBy::Transport, NGTCP2_CONNECTION_REFUSED));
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

}  // namespace wisko_p2p::detail

// Closing a connection: the CONNECTION_CLOSE frame, waking everything that waits on it, and a
// local close that first lets the streams deliver what they hold.

#include "endpoint_state.hpp"

namespace wisko_p2p::detail {

// The meaning of code depends on by: an application code, a QUIC transport code, a TLS alert or an
// ngtcp2 error number. TLS alert 42, for example, goes out as 0x12a, since QUIC adds 0x100. ngtcp2
// keeps a pointer to the reason without copying it, so the text must outlive the returned value.
ngtcp2_connection_close_error close_error(CloseBy by, std::int64_t code, std::string_view reason) {
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  switch (by) {
    case CloseBy::Application:
      ngtcp2_connection_close_error_set_application_error(
          &e, static_cast<std::uint64_t>(code),
          reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
      break;
    case CloseBy::Transport:
      ngtcp2_connection_close_error_set_transport_error(&e, static_cast<std::uint64_t>(code),
                                                        nullptr, 0);
      break;
    case CloseBy::TlsAlert:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &e, static_cast<std::uint8_t>(code), nullptr, 0);
      break;
    case CloseBy::LibraryError:
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, static_cast<int>(code), nullptr,
                                                               0);
      break;
  }
  return e;
}

void EndpointCore::terminate(ConnCore& c, CloseInfo info,
                             const std::optional<ngtcp2_connection_close_error>& ccerr) {
  // The first close wins: a later one neither changes the recorded cause nor sends another frame.
  if (c.close_info) return;
  if (ccerr && c.q) {
    std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(c.q.get(), &ps.path, &pi, buf, sizeof buf, &*ccerr,
                                                now_ts());
    // If ngtcp2 writes no packet or fails, the close still goes ahead locally.
    if (n > 0) {
      send_now(ps.path.remote.addr, ps.path.remote.addrlen, buf, static_cast<std::size_t>(n), &c,
               ps.path.local.addr);
      c.bytes_sent += static_cast<std::uint64_t>(n);
    }
  }
  // Set before the waiters are woken, because their predicates look at it to learn that the
  // connection is over.
  c.close_info = std::move(info);
  // Unsent data is dropped, but rbuf and the map entries stay, so received bytes can still be read
  // and waiting streams accepted.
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
  // Keeps the connection alive after conns gives up its reference, as c is used down to the end.
  auto self = c.shared_from_this();
  conns.erase(self);
  uncount(c);
  c.q.reset();
  c.tls.reset();
  // A peer's relay routes and addresses go with its last connection.
  forget_unused_peers();
  kick(self);
}

void EndpointCore::uncount(ConnCore& c) {
  // Each marker is cleared once its count is returned, so a repeated call does not count down
  // twice. A set marker must have an entry in its map, since the lookup is used unchecked. When a
  // route's users go from 1 to 0, the route is queued in unused_routes.
  end_half_open(c);
  if (c.counted_route >= 0) {
    if (auto it = route_users.find(c.counted_route); --it->second == 0) {
      route_users.erase(it);
      unused_routes.push_back(c.counted_route);
    }
    c.counted_route = -1;
  }
  if (c.counted_peer) {
    if (auto it = peer_users.find(*c.counted_peer); --it->second == 0) {
      peer_users.erase(it);
      unused_peers.push_back(*c.counted_peer);
    }
    c.counted_peer.reset();
  }
  if (c.tended) {
    c.tended = false;
    tended.erase(c.shared_from_this());
  }
}

Task<void> EndpointCore::close_conn(std::shared_ptr<ConnCore> c, std::uint64_t code,
                                    std::string reason) {
  {
    std::lock_guard lock(mu);
    if (c->close_info) co_return;
  }
  kick(c);
  // Deliver what the streams hold first, within a bound.
  co_await wisko_base::with_timeout(
      c->send_waiters.wait_until(mu, [&] { return c->close_info.has_value() || c->all_settled(); }),
      std::chrono::seconds(2));
  std::lock_guard lock(mu);
  // The mutex was free during the wait, so the connection may have closed meanwhile; terminate
  // then returns at once. CloseInfo copies the reason, leaving the parameter intact for
  // close_error to point at.
  terminate(*c, CloseInfo{CloseInfo::Kind::Local, code, reason},
            close_error(CloseBy::Application, static_cast<std::int64_t>(code), reason));
}

}  // namespace wisko_p2p::detail

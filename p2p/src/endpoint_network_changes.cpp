// Client connections after a network change: each moves to a path from the new source address,
// or is closed when it cannot move.

#include "direct_backoff.hpp"
#include "endpoint_state.hpp"
#include "wisko_base/log.hpp"

namespace wisko_p2p::detail {

namespace {

const wisko_base::log::Logger kLog("wisko_p2p::endpoint");

}  // namespace

void EndpointCore::close_lost_path(ConnCore& c) {
  kLog.info("connection to {}: no usable path after the network change",
            c.peer ? c.peer->short_hex() : std::string("?"));
  terminate(c,
            CloseInfo{CloseInfo::Kind::Transport, NGTCP2_NO_VIABLE_PATH,
                      "no usable path after a network change"},
            close_error(CloseBy::Transport, NGTCP2_NO_VIABLE_PATH));
}

void EndpointCore::migrate_clients() {
  std::vector<std::shared_ptr<ConnCore>> moved, lost;
  std::lock_guard lock(mu);
  if (closed) return;
  auto ts = now_ts();
  for (const auto& c : conns) {
    // Direct paths that failed on the old network may work on the new one: they are tried
    // again, and a connection on the relay probes quickly again.
    if (forget_direct_failures(c->failed_paths) || c->probe_rounds > 0) {
      c->probe_rounds = 0;
      c->next_probe = ts;
    }
    if (c->server || !c->q || c->close_info || !c->hs_confirmed) continue;
    const ngtcp2_path* current = ngtcp2_conn_get_path(c->q.get());
    if (!current->remote.addr || is_relay_addr(current->remote.addr)) continue;
    SocketAddr remote = to_socket_addr(current->remote.addr);
    // Unchanged, the path stays as it is; with no route at all there is nowhere to move yet,
    // and a later change may bring one back.
    auto source = routes.source(remote);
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
  wake_monitor();  // relay paths probe again at once
}

}  // namespace wisko_p2p::detail

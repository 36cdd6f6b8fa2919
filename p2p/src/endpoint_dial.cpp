// Dialling: one connection attempt per known address and relay of the peer at once; the first
// handshake to complete wins and the others are abandoned.

#include <algorithm>
#include <cstring>

#include "endpoint_state.hpp"

namespace wisko_p2p::detail {

Task<Result<Connection>> EndpointCore::connect(EndpointAddr addr, std::string alpn) {
  auto self = shared_from_this();
  std::vector<SocketAddr> listed = addr.ip_addrs();
  if (auto d = current_discovery()) {
    auto found = d->addresses_of(addr.id);
    if (listed.empty() && found.empty())
      found = co_await d->wait_for(addr.id, std::chrono::seconds(2));
    listed.insert(listed.end(), found.begin(), found.end());
  }
  // Where packets may go is chosen here; the record itself stays as it came.
  std::vector<SocketAddr> targets = choose_targets(listed, target_rules(true, listed));
  // Through every relay the record names as well, at the same time: whichever path answers
  // first carries the connection, and a relayed one moves to a direct path later.
  std::vector<RelayUrl> relays;
  if (config.relays.kind != RelayChoice::Kind::Disabled) relays = addr.relay_urls();
  if (targets.empty() && relays.empty())
    co_return wisko_base::fail("no known address for " + addr.id.to_hex());

  auto group = std::make_shared<DialGroup>();
  std::string setup_error;
  {
    std::lock_guard lock(mu);
    if (closed) co_return wisko_base::fail("endpoint closed");
    int route = -1;
    if (!relays.empty()) {
      {
        std::lock_guard rlock(relay_mu);
        learn_addrs(addr.id, targets);
      }
      for (const auto& url : relays) {
        int r = relay_route_for(url, addr.id);
        if (route < 0) route = r;
        SocketAddr via(asio::ip::address_v6(), 0);
        std::lock_guard rlock(relay_mu);
        std::memcpy(via.data(), &relay_routes.at(r).addr, sizeof(sockaddr_in6));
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
      if ((*c)->relay_route < 0 && route >= 0) use_route(**c, route);  // to fall back on
      group->attempts.push_back(*c);
      spawn_send_loop(*c);
    }
  }
  if (group->attempts.empty()) {
    std::lock_guard lock(mu);
    unused_peers.push_back(addr.id);  // its addresses, learnt above, go
    forget_unused_peers();
    co_return wisko_base::fail(setup_error);
  }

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
  bool ok = co_await group->waiters.wait_until(mu, done);

  std::lock_guard lock(mu);
  // The first completed handshake wins; the other attempts are abandoned.
  auto e = close_error(CloseBy::Application, 0);
  std::string failures;
  for (auto& c : group->attempts) {
    c->dial.reset();
    if (ok && c == group->winner) continue;
    if (c->close_info) {
      if (!failures.empty()) failures += "; ";
      failures += socket_addr_text(c->remote) + ": " + c->close_info->text();
    }
    terminate(*c, CloseInfo{CloseInfo::Kind::Local, 0, {}}, e);
  }
  if (!ok) co_return wisko_base::fail("connect cancelled");
  if (!group->winner) co_return wisko_base::fail(failures);
  co_return Connection(std::make_shared<ConnHandle>(group->winner));
}

}  // namespace wisko_p2p::detail

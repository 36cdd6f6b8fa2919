// Relay paths of the endpoint: the relay map and the home relay, relayed datagrams as one more
// path of the same QUIC connections, direct addresses exchanged through the relay, and moving a
// connection between its relay path and a direct path.

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <climits>
#include <cmath>
#include <cstring>

#include "direct_backoff.hpp"
#include "endpoint_state.hpp"
#include "wisko_base/log.hpp"

#ifndef WISKO_DEFAULT_RELAYS
#define WISKO_DEFAULT_RELAYS ""
#endif

namespace wisko_p2p::detail {

namespace {

const wisko_base::log::Logger kLog("wisko_p2p::endpoint");

// A datagram whose first byte is 0 and that names no connection id of ours is no QUIC packet
// but a message between two endpoints. (A short-header packet may start with 0: peers grease
// the fixed bit, and header protection randomises the low bits, so 1 in 32 such packets does.)
// Through a relay: 'A' lists the sender's direct addresses. Straight to such an address: 'P' with
// an 8-byte nonce probes it (and opens the way through a NAT), and 'Q' with the same nonce is the
// answer, sent back to where the probe came from. Only an answered address is then validated by
// QUIC itself, which proves the peer, and only then does the connection move there.
constexpr std::uint8_t kMessage = 0x00;
constexpr std::uint8_t kAddrs = 'A';
constexpr std::uint8_t kProbe = 'P';
constexpr std::uint8_t kAnswer = 'Q';
constexpr std::size_t kProbeSize = 2 + 8;
constexpr std::size_t kMaxAdvertised = 8;

// Adverts go with probe rounds, at most this often.
constexpr ngtcp2_duration kAdvertEvery = 2 * NGTCP2_SECONDS;
// Both sides probe each other's addresses at the same time: a NAT lets a probe in only once its
// own side has sent one out towards the other, so each side's first probes open the way for the
// other's next. Quickly at first, while the two sides' first probes cross; then ever more slowly,
// the pause growing to a few minutes, for as long as the connection stays on the relay.
constexpr ngtcp2_duration kProbeFast = 500 * NGTCP2_MILLISECONDS;
constexpr int kFastProbes = 8;
constexpr ngtcp2_duration kProbeSlow = 5 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kProbeSlowest = 5 * 60 * NGTCP2_SECONDS;
// An advert makes probes at most this often per peer: each one probes all the addresses it
// lists, so that this side's NAT lets in the peer's probes of the round it comes with.
constexpr ngtcp2_duration kAdvertProbesEvery = NGTCP2_SECONDS;
// Probes answered per source in a second: a spoofed source gets no stream of answers, and an
// answer is no larger than its probe.
constexpr int kRepliesPerSecond = 5;
// A client's direct path that delivers nothing for this long while it is waited on is given up
// for the relay, and tried again after a pause (`direct_retry_pauses`). It is waited on while it
// carries stream data and for kDirectBusyFor after, with keep-alives every second, so that an
// answer would have come several times over; and while a packet stays in flight on it, as an idle
// path's keep-alive does when nothing answers it.
constexpr ngtcp2_duration kDirectSilence = 3 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kDirectBusyFor = 3 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kBusyKeepAlive = NGTCP2_SECONDS;
// An idle direct path's keep-alives: often enough for the NATs on the way, which forget an idle
// UDP mapping after 30 s or more, and at least three within the idle time-out.
constexpr ngtcp2_duration kDirectKeepAlive = 15 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kRelayKeepAlive = NGTCP2_SECONDS;
// How often the path monitor looks at connections on a relay path or in their handshake (also
// how long a new connection may wait for its first probes), and at clients' direct paths in use;
// an idle direct path it looks at once its next keep-alive should have been answered; with none
// of these it sleeps until something changes.
constexpr auto kMonitorTick = std::chrono::milliseconds(100);
constexpr auto kDirectCheck = std::chrono::seconds(1);
constexpr auto kMonitorIdle = std::chrono::seconds(60);
constexpr auto kRelayWaitBound = std::chrono::milliseconds(250);
// How long the home relay may stay unreachable before the others of the map are tried; a
// restarted relay is usually back well within it.
constexpr auto kHomeFailoverAfter = std::chrono::seconds(3);

std::vector<RelayUrl> builtin_relays() {
  std::vector<RelayUrl> out;
  std::string_view list = WISKO_DEFAULT_RELAYS;
  while (!list.empty()) {
    auto end = list.find(';');
    auto item = list.substr(0, end);
    if (auto url = RelayUrl::parse(item)) out.push_back(*url);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  return out;
}

void put_addr(std::vector<std::uint8_t>& out, const SocketAddr& a) {
  if (a.address().is_v4()) {
    out.push_back(4);
    auto b = a.address().to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(6);
    auto b = a.address().to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port()));
}

std::vector<SocketAddr> read_addrs(std::span<const std::uint8_t> p) {
  std::vector<SocketAddr> out;
  while (!p.empty() && out.size() < kMaxAdvertised) {
    std::size_t n = p[0] == 4 ? 4 : p[0] == 6 ? 16 : 0;
    if (n == 0 || p.size() < 1 + n + 2) break;
    asio::ip::address ip;
    if (n == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(p.begin() + 1, 4, b.begin());
      ip = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(p.begin() + 1, 16, b.begin());
      ip = asio::ip::address_v6(b);
    }
    auto port = static_cast<std::uint16_t>(p[1 + n] << 8 | p[2 + n]);
    if (port != 0) out.emplace_back(ip, port);
    p = p.subspan(1 + n + 2);
  }
  return out;
}

}  // namespace

std::vector<SocketAddr> choose_targets(std::span<const SocketAddr> addrs,
                                       const TargetRules& rules) {
  bool same_host = false, only_loopback = !addrs.empty();
  for (const auto& a : addrs) {
    if (a.address().is_loopback()) continue;
    only_loopback = false;
    if (std::find(rules.own.begin(), rules.own.end(), a.address()) != rules.own.end())
      same_host = true;
  }
  if (rules.record && only_loopback) same_host = true;
  std::vector<SocketAddr> out;
  for (const auto& a : addrs) {
    if (out.size() == kMaxTargets) break;
    const auto& ip = a.address();
    if (a.port() == 0 || ip.is_unspecified() || ip.is_multicast()) continue;
    if (ip.is_loopback() && !same_host) continue;
    if (ip.is_v4()) {
      auto v4 = ip.to_v4().to_uint();
      if (v4 == 0xFFFFFFFFu || (v4 >> 24) == 0) continue;  // broadcast, "this network"
    } else {
      auto v6 = ip.to_v6();
      if (!rules.v6 || v6.is_v4_mapped()) continue;
      auto b = v6.to_bytes();
      if (std::equal(rules.relay_prefix.begin(), rules.relay_prefix.end(), b.begin())) continue;
    }
    if (std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(a);
  }
  return out;
}

TargetRules EndpointCore::target_rules(bool record, std::span<const SocketAddr> addrs) const {
  TargetRules r;
  r.v6 = sockets.size() > 1;
  r.relay_prefix = relay_prefix;
  r.record = record;
  // This host's addresses matter only to a list that names a loopback one.
  if (std::any_of(addrs.begin(), addrs.end(),
                  [](const SocketAddr& a) { return a.address().is_loopback(); }))
    r.own = interface_addresses(r.v6);
  return r;
}

void EndpointCore::learn_addrs(const EndpointId& peer, std::span<const SocketAddr> addrs) {
  auto& known = peer_addrs[peer].addrs;
  std::vector<SocketAddr> merged(addrs.begin(), addrs.end());
  for (const auto& a : known) {
    if (std::find(merged.begin(), merged.end(), a) == merged.end()) merged.push_back(a);
  }
  if (merged.size() > kMaxTargets) merged.resize(kMaxTargets);
  // The index of known sources follows: an address the list drops loses the peer, a new one
  // gains it.
  for (const auto& a : known) {
    if (std::find(merged.begin(), merged.end(), a) != merged.end()) continue;
    auto it = known_sources.find(a);
    if (it == known_sources.end()) continue;
    std::erase(it->second.peers, peer);
    if (it->second.peers.empty()) known_sources.erase(it);
  }
  for (const auto& a : merged) {
    auto& peers = known_sources[a].peers;
    if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
  }
  known = std::move(merged);
  // Peers forgotten with their connections leave their addresses behind in the index: once
  // those could outnumber the live ones, it is built anew.
  if (known_sources.size() > 2 * kMaxTargets * peer_addrs.size() + 64) {
    known_sources.clear();
    for (const auto& [id, p] : peer_addrs) {
      for (const auto& a : p.addrs) known_sources[a].peers.push_back(id);
    }
  }
}

std::optional<std::pair<std::vector<EndpointId>, bool>> EndpointCore::known_source(
    const SocketAddr& from, ngtcp2_tstamp now) {
  auto it = known_sources.find(from);
  if (it == known_sources.end()) return std::nullopt;
  std::vector<EndpointId> peers;
  for (const auto& id : it->second.peers) {
    auto p = peer_addrs.find(id);
    if (p != peer_addrs.end() &&
        std::find(p->second.addrs.begin(), p->second.addrs.end(), from) != p->second.addrs.end())
      peers.push_back(id);
  }
  if (peers.empty()) return std::nullopt;
  return std::pair{std::move(peers), it->second.replies.take(now, kRepliesPerSecond)};
}

bool EndpointCore::Replies::take(ngtcp2_tstamp now, int per_second) {
  if (now >= since + NGTCP2_SECONDS) *this = Replies{now, 0};
  if (count >= per_second) return false;
  ++count;
  return true;
}

bool EndpointCore::StrangerReplies::take(const SocketAddr& from, ngtcp2_tstamp now,
                                         int per_second) {
  static_assert(std::tuple_size_v<decltype(key_)> == crypto_shorthash_KEYBYTES);
  if (!table_) {
    table_ = std::make_unique<Entry[]>(kBuckets * kWays);
    randombytes_buf(key_.data(), key_.size());
  }
  std::uint8_t in[18];
  std::size_t n = 0;
  if (from.address().is_v4()) {
    auto b = from.address().to_v4().to_bytes();
    n = std::copy(b.begin(), b.end(), in) - in;
  } else {
    auto b = from.address().to_v6().to_bytes();
    n = std::copy(b.begin(), b.end(), in) - in;
  }
  in[n++] = static_cast<std::uint8_t>(from.port() >> 8);
  in[n++] = static_cast<std::uint8_t>(from.port());
  std::uint64_t h;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), in, n, key_.data());
  auto tag = static_cast<std::uint32_t>(h >> 32);
  Entry* bucket = &table_[(h % kBuckets) * kWays];
  // The source's own entry while its second lasts, else the first whose second is over.
  Entry* slot = nullptr;
  bool own = false;
  for (std::size_t i = 0; i < kWays; ++i) {
    Entry& e = bucket[i];
    bool live = e.count != 0 && now < e.since + NGTCP2_SECONDS;
    if (live && e.tag == tag) {
      slot = &e;
      own = true;
      break;
    }
    if (!live && !slot) slot = &e;
  }
  if (!slot) return false;
  if (!own) *slot = Entry{now, tag, 0};
  if (slot->count >= static_cast<std::uint32_t>(per_second)) return false;
  ++slot->count;
  return true;
}

std::size_t EndpointCore::StrangerReplies::counted(ngtcp2_tstamp now) const {
  if (!table_) return 0;
  return static_cast<std::size_t>(std::count_if(
      table_.get(), table_.get() + kBuckets * kWays,
      [&](const Entry& e) { return e.count != 0 && now < e.since + NGTCP2_SECONDS; }));
}

void EndpointCore::start_round(ConnCore& c, std::uint64_t nonce) {
  if (c.probe_nonce != 0) rounds_by_nonce.erase(c.probe_nonce);
  c.probe_nonce = nonce;
  auto self = c.weak_from_this();
  rounds_by_nonce[nonce] = self;
  auto& mine = rounds_by_peer[*c.peer];
  std::erase_if(mine, [](const auto& w) { return w.expired(); });
  if (std::none_of(mine.begin(), mine.end(), [&](const auto& w) { return w.lock().get() == &c; }))
    mine.push_back(self);
  // Connections that ended during a round leave entries behind: swept once they could
  // outnumber the rest.
  if (rounds_by_nonce.size() + rounds_by_peer.size() <= 2 * rounds_swept + 64) return;
  std::erase_if(rounds_by_nonce, [](const auto& r) {
    auto conn = r.second.lock();
    return !conn || conn->probe_nonce != r.first || conn->close_info;
  });
  for (auto it = rounds_by_peer.begin(); it != rounds_by_peer.end();) {
    std::erase_if(it->second, [](const auto& w) {
      auto conn = w.lock();
      return !conn || conn->close_info;
    });
    it = it->second.empty() ? rounds_by_peer.erase(it) : std::next(it);
  }
  rounds_swept = rounds_by_nonce.size() + rounds_by_peer.size();
}

void EndpointCore::forget_unused_peers() {
  // Only what may have lost its last user: routes and peers whose last connection ended, and
  // routes made since the last look (a relayed sender that made no connection), never a walk
  // over every connection.
  std::lock_guard lock(relay_mu);
  auto check = [&](int key) {
    if (!route_users.contains(key)) relay_routes.erase(key);
  };
  if (next_route != routes_seen) {
    std::vector<int> made;
    auto take = [&](int from, int to) {
      for (auto it = relay_routes.lower_bound(from); it != relay_routes.end() && it->first < to;
           ++it)
        made.push_back(it->first);
    };
    if (next_route > routes_seen) {
      take(routes_seen, next_route);
    } else {  // the keys wrapped
      take(routes_seen, INT_MAX);
      take(0, next_route);
    }
    for (int key : made) check(key);
    routes_seen = next_route;
  }
  for (int key : unused_routes) check(key);
  unused_routes.clear();
  for (const auto& p : unused_peers) {
    if (!peer_users.contains(p)) peer_addrs.erase(p);
  }
  unused_peers.clear();
}

std::vector<RelayUrl> EndpointCore::relay_map() const {
  switch (config.relays.kind) {
    case RelayChoice::Kind::Custom:
      return config.relays.urls;
    case RelayChoice::Kind::Disabled:
      return {};
    case RelayChoice::Kind::Default:
      break;
  }
  return builtin_relays();
}

ngtcp2_addr EndpointCore::local_addr(std::size_t sock) {
  if (sock == kRelaySocket) return {&relay_local.sa, sizeof(sockaddr_in6)};
  auto& local = sockets[sock]->local;
  return {local.data(), static_cast<ngtcp2_socklen>(local.size())};
}

SocketAddr EndpointCore::client_local(const SocketAddr& to,
                                      std::optional<asio::ip::address> source) {
  const auto& bound = sockets[to.address().is_v6() && sockets.size() > 1 ? 1 : 0]->local;
  if (!source || source->is_v6() != to.address().is_v6()) return bound;
  return SocketAddr(*source, bound.port());
}

bool EndpointCore::is_relay_addr(const sockaddr* addr) const {
  if (addr->sa_family != AF_INET6) return false;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(addr);
  return std::memcmp(a6->sin6_addr.s6_addr, relay_prefix.data(), relay_prefix.size()) == 0;
}

int EndpointCore::route_of(const sockaddr* addr, socklen_t len) const {
  if (len < static_cast<socklen_t>(sizeof(sockaddr_in6)) || !is_relay_addr(addr)) return -1;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(addr);
  std::uint32_t suffix;
  std::memcpy(&suffix, a6->sin6_addr.s6_addr + 12, 4);
  suffix = ntohl(suffix);
  if (suffix == 0 || suffix - 1 > static_cast<std::uint32_t>(INT_MAX)) return -1;
  int key = static_cast<int>(suffix - 1);
  std::lock_guard lock(relay_mu);
  return relay_routes.contains(key) ? key : -1;
}

std::shared_ptr<RelayClient> EndpointCore::relay_client(const RelayUrl& url) {
  auto& slot = relay_clients[url.text()];
  if (slot && slot->state() != RelayClient::State::Stopped) return slot;
  slot = std::make_shared<RelayClient>(base, url, config.secret_key);
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  slot->start(
      [weak, url](std::span<const RelayClient::Datagram> batch) {
        if (auto self = weak.lock()) self->on_relay_datagrams(url, batch);
      },
      [weak, url](RelayClient::State state) {
        if (auto self = weak.lock()) self->relay_state_changed(url, state);
      });
  return slot;
}

void EndpointCore::start_relays() {
  auto map = relay_map();
  {
    std::lock_guard lock(relay_mu);
    for (const auto& url : map) relay_client(url);
  }
  asio::co_spawn(strand, path_monitor(), asio::detached);
}

void EndpointCore::stop_relays() {
  std::map<std::string, std::shared_ptr<RelayClient>> clients;
  {
    std::lock_guard lock(relay_mu);
    clients.swap(relay_clients);
    home_relay.reset();
  }
  for (auto& [url, c] : clients) c->stop();
}

// Under relay_mu: `url` becomes home; the other relays of the map are closed unless a relay
// path uses them. Returns the clients to stop (outside the lock).
std::vector<std::shared_ptr<RelayClient>> EndpointCore::make_home(const RelayUrl& url) {
  std::vector<std::shared_ptr<RelayClient>> spare;
  home_relay = url;
  home_lost_at.reset();
  kLog.info("home relay {}", url.text());
  for (const auto& other : relay_map()) {
    if (other == url) continue;
    bool used = std::any_of(relay_routes.begin(), relay_routes.end(),
                            [&](const auto& r) { return r.second.url == other; });
    auto it = relay_clients.find(other.text());
    if (!used && it != relay_clients.end()) {
      spare.push_back(it->second);
      relay_clients.erase(it);
    }
  }
  return spare;
}

void EndpointCore::relay_state_changed(const RelayUrl& url, RelayClient::State state) {
  bool changed = false;
  std::vector<std::shared_ptr<RelayClient>> spare;
  {
    std::lock_guard lock(relay_mu);
    bool connected = state == RelayClient::State::Connected;
    if (connected && !home_relay) {
      // The first relay of the map to answer is home.
      auto map = relay_map();
      if (std::find(map.begin(), map.end(), url) != map.end()) spare = make_home(url);
    }
    changed = home_relay && *home_relay == url;
    if (changed && connected) home_lost_at.reset();
    if (changed && !connected && !home_lost_at) home_lost_at = std::chrono::steady_clock::now();
  }
  for (auto& c : spare) c->stop();
  if (changed) publish_addr();
  if (changed && state != RelayClient::State::Connected) wake_monitor();  // the failover's timer
}

void EndpointCore::wake_monitor() {
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  asio::post(strand, [weak] {
    if (auto self = weak.lock()) self->monitor_timer.cancel();
  });
}

void EndpointCore::tend_home_relay() {
  std::vector<std::shared_ptr<RelayClient>> spare;
  bool elected = false;
  {
    std::lock_guard lock(relay_mu);
    if (!home_relay || !home_lost_at ||
        std::chrono::steady_clock::now() < *home_lost_at + kHomeFailoverAfter)
      return;
    auto map = relay_map();
    if (map.size() < 2) {
      home_lost_at.reset();  // nowhere else to go: the client keeps trying its relay
      return;
    }
    kLog.info("home relay {} unreachable; trying the others", home_relay->text());
    home_relay.reset();
    home_lost_at.reset();
    // The old home's client goes on trying too; whichever relay answers first is home. One that
    // is connected already (a relay path uses it) answers at once.
    for (const auto& url : map) {
      auto c = relay_client(url);
      if (!home_relay && c->state() == RelayClient::State::Connected) spare = make_home(url);
    }
    elected = home_relay.has_value();
  }
  for (auto& c : spare) c->stop();
  if (elected) publish_addr();
}

void EndpointCore::publish_addr() {
  // Made under the lock: publishers run on different threads (the relay clients' state, the
  // STUN round, a network change), and a record made before another's must not replace it.
  std::lock_guard lock(watch->mu);
  if (watch->stopped) return;
  auto value = compute_addr();
  watch->value = std::move(value);
  ++watch->version;
  watch->waiters.wake_all();
}

int EndpointCore::relay_route_for(const RelayUrl& url, const EndpointId& peer) {
  std::lock_guard lock(relay_mu);
  for (const auto& [key, r] : relay_routes) {
    if (r.peer == peer && r.url == url) return key;
  }
  // A key not used lately: packets a closed connection still had on their way to its route's
  // address go nowhere rather than to another peer.
  int key = next_route;
  while (relay_routes.contains(key)) key = key == INT_MAX ? 0 : key + 1;
  next_route = key == INT_MAX ? 0 : key + 1;
  RelayRoute r{url, peer, relay_client(url), {}};
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(1);
  std::memcpy(a.sin6_addr.s6_addr, relay_prefix.data(), relay_prefix.size());
  std::uint32_t suffix = htonl(static_cast<std::uint32_t>(key) + 1);
  std::memcpy(a.sin6_addr.s6_addr + 12, &suffix, 4);
  std::memcpy(&r.addr, &a, sizeof a);
  relay_routes.emplace(key, std::move(r));
  return key;
}

bool EndpointCore::is_path_message(const std::uint8_t* data, std::size_t len) const {
  if (len == 0 || data[0] != kMessage) return false;
  if (len < 1 + kCidLen) return true;
  return !by_cid.contains(std::string_view(reinterpret_cast<const char*>(data + 1), kCidLen));
}

void EndpointCore::on_relay_datagrams(const RelayUrl& url,
                                      std::span<const RelayClient::Datagram> batch) {
  // Packets are read as a batch, under one lock and with one wake of each connection's send
  // loop, as UDP's are; path messages among them are handled on their own, in their place.
  std::vector<std::shared_ptr<ConnCore>> touched;
  std::vector<std::function<void()>> deferred;
  std::size_t i = 0;
  while (i < batch.size()) {
    const auto& first = batch[i];
    if (first.payload.empty()) {
      ++i;
      continue;
    }
    if (first.payload[0] == kMessage) {
      bool message;
      {
        std::lock_guard lock(mu);
        message = is_path_message(first.payload.data(), first.payload.size());
      }
      if (message) {
        on_relay_message(first.from, first.payload);
        ++i;
        continue;
      }
    }
    // The run of packets up to the next possible message, each peer's route looked up once.
    std::size_t end = i + 1;
    while (end < batch.size() && !batch[end].payload.empty() && batch[end].payload[0] != kMessage)
      ++end;
    {
      std::lock_guard lock(mu);
      if (closed) break;
      std::size_t routes_before;
      {
        std::lock_guard rlock(relay_mu);
        routes_before = relay_routes.size();
      }
      std::vector<ngtcp2_sockaddr_union> addrs(end - i);
      const EndpointId* last = nullptr;
      for (std::size_t k = i; k < end; ++k) {
        if (last && *last == batch[k].from) {
          addrs[k - i] = addrs[k - i - 1];
          continue;
        }
        int r = relay_route_for(url, batch[k].from);
        std::lock_guard rlock(relay_mu);
        addrs[k - i] = relay_routes.at(r).addr;
        last = &batch[k].from;
      }
      auto ts = now_ts();
      for (std::size_t k = i; k < end; ++k) {
        const auto& d = batch[k];
        read_datagram(kRelaySocket, local_addr(kRelaySocket), &addrs[k - i].sa,
                      sizeof(sockaddr_in6), d.payload.data(), d.payload.size(), ts, touched,
                      deferred);
      }
      wake_readers();
      // A sender that made no connection leaves no route behind.
      bool made;
      {
        std::lock_guard rlock(relay_mu);
        made = relay_routes.size() > routes_before;
      }
      if (made) forget_unused_peers();
    }
    i = end;
  }
  for (auto& c : touched) kick(c);
  for (auto& f : deferred) f();
}

void EndpointCore::on_relay_message(const EndpointId& from, std::span<const std::uint8_t> payload) {
  if (payload.size() < 2 || payload[1] != kAddrs) return;
  std::lock_guard lock(mu);
  // Only a peer we hold a connection with may make us send probes, and at most once a second:
  // an advert sooner than that after the last is dropped.
  bool known = false, direct = false;
  for (const auto& c : conns) {
    if (!c->peer || *c->peer != from) continue;
    known = true;
    direct = direct || (c->monitored && !c->was_on_relay);
  }
  if (!known || closed) return;
  auto now = now_ts();
  {
    std::lock_guard rlock(relay_mu);
    auto& p = peer_addrs[from];
    if (p.advert_probes != 0 && now < p.advert_probes + kAdvertProbesEvery) return;
    p.advert_probes = now;
  }
  // A peer that advertises again while this side takes the path as direct has moved back to
  // the relay: the monitor, which leaves a server's direct path alone, takes the relay path up.
  if (direct) wake_monitor();
  auto listed = read_addrs(payload.subspan(2));
  auto targets = choose_targets(listed, target_rules(false, listed));
  {
    std::lock_guard rlock(relay_mu);
    learn_addrs(from, targets);
  }
  const std::uint8_t probe[kProbeSize] = {kMessage, kProbe};  // nonce 0: no answer awaited
  for (const auto& a : targets) {
    send_now(a.data(), static_cast<socklen_t>(a.size()), probe, sizeof probe, nullptr);
  }
}

std::pair<std::shared_ptr<RelayClient>, EndpointId> EndpointCore::relay_target(int route) {
  std::lock_guard lock(relay_mu);
  auto& r = relay_routes.at(route);
  // A client stopped as a spare of the relay map comes back when a path needs it.
  if (r.client->state() == RelayClient::State::Stopped) r.client = relay_client(r.url);
  return {r.client, r.peer};
}

bool EndpointCore::send_relayed(const sockaddr* to, socklen_t tolen, const std::uint8_t* data,
                                std::size_t len, std::size_t segment, ConnCore* c) {
  int r = route_of(to, tolen);
  if (r < 0) return is_relay_addr(to);  // a relay path that is gone: nothing to send on
  auto [client, peer] = relay_target(r);
  client->send_batch(peer, {data, len}, segment);
  if (c) c->bytes_relayed += len;
  return true;
}

Task<void> EndpointCore::send_relayed_waiting(const ngtcp2_sockaddr_union& to,
                                              const std::uint8_t* data, std::size_t len,
                                              std::size_t segment, ConnCore& c) {
  int r = route_of(&to.sa, sizeof(sockaddr_in6));
  if (r < 0) co_return;
  auto [client, peer] = relay_target(r);
  // One bound for the whole batch: while the send loop waits here, nothing else of the
  // connection is sent (acknowledgements, a direct path's packets) and its timers stand still,
  // so a stalled relay costs the connection this much at most before its packets drop.
  auto deadline = std::chrono::steady_clock::now() + kRelayWaitBound;
  std::size_t step = segment ? segment : len;
  std::span<const std::uint8_t> rest(data, len);
  for (;;) {
    auto sent = client->try_send_batch(peer, rest, step);
    rest = rest.subspan(std::min(sent.queued * step, rest.size()));
    if (sent.rest == RelayClient::SendResult::Queued) break;
    // Not connected yet, as when a dial starts with the endpoint: the relay is usually there
    // within the bound, and a lost first Initial would cost a second and, as a loss, the
    // connection's slow start.
    if (sent.rest != RelayClient::SendResult::Full &&
        (sent.rest != RelayClient::SendResult::NotConnected ||
         client->state() != RelayClient::State::Connecting))
      break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      client->send_batch(peer, rest, step);  // what does not fit is counted as dropped
      break;
    }
    co_await client->writable(left);
  }
  c.bytes_relayed += len;
}

void EndpointCore::send_now(const sockaddr* to, socklen_t tolen, const std::uint8_t* data,
                            std::size_t len, ConnCore* c, const sockaddr* from) {
  if (send_relayed(to, tolen, data, len, 0, c)) return;
  std::size_t sent = 0;
  auto& s = *sockets[to->sa_family == AF_INET6 && sockets.size() > 1 ? 1 : 0];
  s.sender->send(to, tolen, from, data, len, 0, sent);
}

void EndpointCore::on_path_probe(const sockaddr* from, socklen_t fromlen, const ngtcp2_addr& to,
                                 std::span<const std::uint8_t> msg,
                                 std::vector<std::shared_ptr<ConnCore>>& touched) {
  if (msg.size() != kProbeSize || is_relay_addr(from)) return;
  std::uint64_t nonce;
  std::memcpy(&nonce, msg.data() + 2, 8);
  auto sender = to_socket_addr(from);
  auto now = now_ts();
  if (msg[1] == kProbe) {
    // A peer's address first, and apart from any stranger's: the look-up is what lets a peer's
    // probe through however many strangers probe too.
    std::optional<std::pair<std::vector<EndpointId>, bool>> known;
    {
      std::lock_guard lock(relay_mu);
      known = known_source(sender, now);
    }
    bool answer = known ? known->second : stranger_replies.take(sender, now, kRepliesPerSecond);
    if (answer && nonce != 0) {
      std::uint8_t reply[kProbeSize];
      std::memcpy(reply, msg.data(), kProbeSize);
      reply[1] = kAnswer;
      // From the probed address: the prober moves its connection to where the answer came from.
      // With the wake's other answers, in one call.
      auto& s = *sockets[from->sa_family == AF_INET6 && sockets.size() > 1 ? 1 : 0];
      if (s.answers.full()) s.answers.flush(s.sock.native_handle());
      s.answers.add(from, fromlen, to.addr, reply, sizeof reply);
    }
    if (!known) return;
    // The peer's probe got through, so its NAT now lets ours in from there too: a dialler still
    // on the relay probes that address at once rather than at its next round.
    for (const auto& peer : known->first) {
      auto rounds = rounds_by_peer.find(peer);
      if (rounds == rounds_by_peer.end()) continue;
      for (const auto& w : rounds->second) {
        auto c = w.lock();
        if (!c || c->server || c->probe_nonce == 0 || !c->peer || c->close_info) continue;
        if (direct_path_waits(c->failed_paths, sender, now)) continue;
        if (std::find(c->probed.begin(), c->probed.end(), sender) == c->probed.end())
          c->probed.push_back(sender);
        std::uint8_t probe[kProbeSize] = {kMessage, kProbe};
        std::memcpy(probe + 2, &c->probe_nonce, 8);
        send_now(from, fromlen, probe, sizeof probe, nullptr);
      }
    }
  } else if (msg[1] == kAnswer && nonce != 0) {
    auto round = rounds_by_nonce.find(nonce);
    if (round == rounds_by_nonce.end()) return;
    auto c = round->second.lock();
    if (!c || c->probe_nonce != nonce) {
      rounds_by_nonce.erase(round);
      return;
    }
    if (c->server || !c->q || c->close_info) return;
    // Only from where the round's probes went: anything else that saw the nonce moves nothing.
    if (std::find(c->probed.begin(), c->probed.end(), sender) == c->probed.end()) return;
    c->probe_nonce = 0;  // the first answer of a round wins
    rounds_by_nonce.erase(round);
    const ngtcp2_path* current = ngtcp2_conn_get_path(c->q.get());
    if (!is_relay_addr(current->remote.addr) || c->validating) return;
    move_direct(*c, sender, now);
    touched.push_back(c);
  }
}

void EndpointCore::move_direct(ConnCore& c, const SocketAddr& target, ngtcp2_tstamp now) {
  ngtcp2_path path{
      local_addr(target.address().is_v6() ? 1 : 0),
      {const_cast<sockaddr*>(target.data()), static_cast<ngtcp2_socklen>(target.size())},
      nullptr};
  // The answer shows only that something at the address saw the nonce, which went out in
  // clear: packets stay on the relay until QUIC has validated the path, which proves the peer
  // (the `path_validation` callback reports it), so that a host that is not the peer moves
  // nothing and costs the connection neither a stall nor its congestion state.
  int rv = ngtcp2_conn_initiate_migration(c.q.get(), &path, now);
  auto peer = c.peer ? c.peer->short_hex() : std::string("?");
  if (rv == 0) {
    c.validating = true;
    c.direct_target = target;
    kLog.info("connection to {}: trying direct path {}", peer, socket_addr_text(target));
  } else {
    kLog.debug("connection to {}: cannot move to {}: {}", peer, socket_addr_text(target),
               ngtcp2_strerror(rv));
  }
}

Task<void> EndpointCore::path_monitor() {
  auto self = shared_from_this();
  std::chrono::nanoseconds wait = kMonitorTick;
  for (;;) {
    monitor_timer.expires_after(wait);
    co_await monitor_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    tend_home_relay();
    std::vector<std::shared_ptr<ConnCore>> moved;
    wait = kMonitorIdle;
    {
      std::lock_guard lock(mu);
      if (closed) co_return;
      auto now = now_ts();
      for (const auto& c : tended) {
        if (!c->q || c->close_info || c->relay_route < 0) continue;
        if (!c->peer || (c->server ? !c->established : !c->hs_confirmed)) {
          wait = std::min<std::chrono::nanoseconds>(wait, kMonitorTick);
          continue;
        }
        if (tend_paths(*c, now)) moved.push_back(c);
        wait = std::min(wait, next_tend(*c, now));
      }
    }
    {
      std::lock_guard lock(relay_mu);
      if (home_relay && home_lost_at) {
        auto left = *home_lost_at + kHomeFailoverAfter - std::chrono::steady_clock::now();
        wait = std::min<std::chrono::nanoseconds>(
            wait, std::max<std::chrono::nanoseconds>(left, kMonitorTick));
      }
    }
    for (auto& c : moved) kick(c);
  }
}

std::chrono::nanoseconds EndpointCore::next_tend(const ConnCore& c, ngtcp2_tstamp now) const {
  const ngtcp2_path* current = ngtcp2_conn_get_path(c.q.get());
  if (!is_relay_addr(current->remote.addr)) {
    // A server's direct path needs no watch: the client's move back to the relay wakes the
    // monitor (its path's validation, its adverts).
    if (c.server) return kMonitorIdle;
    // A client's is watched for silence while in use; idle, once its keep-alive should have been
    // answered.
    if (!c.direct_idle) return kDirectCheck;
    auto due = c.last_direct_rx + c.keep_alive + static_cast<ngtcp2_duration>(kDirectCheck.count());
    return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(due > now ? due - now : 0),
                                              kDirectCheck);
  }
  if (c.validating || c.next_probe <= now) return kMonitorTick;
  return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(c.next_probe - now),
                                            kMonitorTick);
}

void EndpointCore::direct_failed(ConnCore& c, const SocketAddr& target, ngtcp2_tstamp now,
                                 std::string_view why) {
  std::chrono::milliseconds pause =
      direct_path_failed(c.failed_paths, target, config.transport.direct_retry_pauses, now);
  // Addresses the peer no longer lists: the one due soonest goes first.
  while (c.failed_paths.size() > 2 * kMaxTargets) {
    auto oldest = std::min_element(
        c.failed_paths.begin(), c.failed_paths.end(),
        [](const auto& a, const auto& b) { return a.second.retry_at < b.second.retry_at; });
    c.failed_paths.erase(oldest);
  }
  kLog.info("connection to {}: direct path {} {}; tried again in {} ms",
            c.peer ? c.peer->short_hex() : std::string("?"), socket_addr_text(target), why,
            pause.count());
}

bool EndpointCore::tend_paths(ConnCore& c, ngtcp2_tstamp now) {
  ngtcp2_conn* q = c.q.get();
  bool first = !c.monitored;
  if (first) {
    c.monitored = true;
    c.last_direct_rx = now;
    c.next_probe = now;
  }
  const ngtcp2_path* current = ngtcp2_conn_get_path(q);
  bool on_relay = is_relay_addr(current->remote.addr);
  const EndpointId peer = *c.peer;
  bool moved = first || on_relay != c.was_on_relay;
  if (!first && moved) {
    kLog.info("connection to {} now {}", peer.short_hex(),
              on_relay ? std::string("through the relay")
                       : "direct to " + socket_addr_text(to_socket_addr(current->remote.addr)));
    // A direct path that died may have died with a router's mapping: the outside address is
    // asked for again, so that the adverts name the new one.
    if (on_relay) refresh_mapping();
  }
  c.was_on_relay = on_relay;
  // Whether the direct path carries stream data: a path just taken counts as in use.
  bool used = moved || c.unacked > 0 || c.stream_rx != c.stream_rx_seen;
  c.stream_rx_seen = c.stream_rx;
  if (used) {
    if (now >= c.last_busy + kDirectBusyFor) c.busy_since = now;
    c.last_busy = now;
  }
  const bool busy = now < c.last_busy + kDirectBusyFor;
  ngtcp2_duration keep_alive = kRelayKeepAlive;
  if (!on_relay) {
    keep_alive = kDirectKeepAlive;
    if (auto idle = static_cast<ngtcp2_duration>(config.transport.idle_timeout.count()) *
                    NGTCP2_MILLISECONDS;
        idle > 0)
      keep_alive = std::min(keep_alive, idle / 3);
    if (!c.server && busy) keep_alive = std::min(keep_alive, kBusyKeepAlive);
  }
  // The send loop arms its timer for the new period once kicked.
  bool kick = first;
  if (keep_alive != c.keep_alive) {
    ngtcp2_conn_set_keep_alive_timeout(q, keep_alive);
    c.keep_alive = keep_alive;
    kick = true;
  }
  c.direct_idle = false;

  if (on_relay) {
    // Only a client moves a connection, and the server follows; a server's probes open its NAT
    // for the client's and await no answer.
    if (!c.server && c.validating) return kick;
    if (now < c.next_probe) return kick;
    // Each round tells the peer our addresses too, so that its probes open its NAT for ours.
    if (c.last_advert == 0 || now >= c.last_advert + kAdvertEvery) {
      c.last_advert = now;
      std::vector<std::uint8_t> msg{kMessage, kAddrs};
      auto mine = compute_addr().ip_addrs();
      std::size_t n = 0;
      for (const auto& a : mine) {
        if (n++ == kMaxAdvertised) break;
        put_addr(msg, a);
      }
      ngtcp2_sockaddr_union relay_addr;
      {
        std::lock_guard lock(relay_mu);
        relay_addr = relay_routes.at(c.relay_route).addr;
      }
      send_relayed(&relay_addr.sa, sizeof(sockaddr_in6), msg.data(), msg.size(), 0, nullptr);
    }
    std::vector<SocketAddr> candidates;
    {
      std::lock_guard lock(relay_mu);
      if (auto it = peer_addrs.find(peer); it != peer_addrs.end()) candidates = it->second.addrs;
    }
    std::erase_if(candidates,
                  [&](const SocketAddr& a) { return direct_path_waits(c.failed_paths, a, now); });
    // Rounds without candidates count too: the peer's addresses come with its first advert.
    ngtcp2_duration pause = kProbeFast;
    if (c.probe_rounds >= kFastProbes) {
      // Half as long again each round: minutes after some ten of them.
      double slow = static_cast<double>(kProbeSlow) * std::pow(1.5, c.probe_rounds - kFastProbes);
      pause = slow >= static_cast<double>(kProbeSlowest) ? kProbeSlowest
                                                         : static_cast<ngtcp2_duration>(slow);
    }
    // A failed path's pause may end sooner.
    c.next_probe = next_direct_try(c.failed_paths, now + pause, now);
    if (++c.probe_rounds == kFastProbes && !c.server && !c.told_relay_only) {
      c.told_relay_only = true;
      kLog.info("connection to {}: no direct path answered; it stays on the relay",
                peer.short_hex());
    }
    if (candidates.empty()) return kick;
    std::uint8_t probe[kProbeSize] = {kMessage, kProbe};
    if (!c.server) {
      std::uint64_t nonce = 0;
      while (nonce == 0) randombytes_buf(&nonce, sizeof nonce);  // 0 awaits no answer
      start_round(c, nonce);
      std::memcpy(probe + 2, &c.probe_nonce, 8);
      c.probed = candidates;
    }
    for (const auto& a : candidates) {
      send_now(a.data(), static_cast<socklen_t>(a.size()), probe, sizeof probe, nullptr);
    }
    return kick;
  }
  c.probe_rounds = 0;  // a later fall back to the relay probes quickly again
  if (c.server) return kick;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(q, &st);
  if (st.bytes_in_flight == 0) {
    c.in_flight_since = 0;
  } else if (c.in_flight_since == 0) {
    c.in_flight_since = now;
  }
  // Silent since: the last packet from the peer, or the start of the wait for one if later.
  ngtcp2_tstamp waited_from = 0;
  if (busy) {
    waited_from = std::max(c.last_direct_rx, c.busy_since);
  } else if (c.in_flight_since != 0) {
    waited_from = std::max(c.last_direct_rx, c.in_flight_since);
  }
  if (waited_from != 0 && now > waited_from + kDirectSilence) {
    auto target = to_socket_addr(current->remote.addr);
    ngtcp2_sockaddr_union relay_addr;
    {
      std::lock_guard lock(relay_mu);
      relay_addr = relay_routes.at(c.relay_route).addr;
    }
    ngtcp2_path path{local_addr(kRelaySocket), {&relay_addr.sa, sizeof(sockaddr_in6)}, nullptr};
    // At once, not after a validation: the direct path is dead, and the relay path is the one
    // the connection was proven on.
    int rv = ngtcp2_conn_initiate_immediate_migration(q, &path, now);
    c.next_probe = now;
    c.probe_rounds = 0;
    if (rv == 0) {
      c.validating = false;  // the move ended the direct path's validation, unreported
      c.direct_target.reset();
      kLog.info("connection to {}: direct path silent, back to the relay", peer.short_hex());
      direct_failed(c, target, now, "fell silent");
    } else {
      kLog.debug("connection to {}: cannot move to the relay: {}", peer.short_hex(),
                 ngtcp2_strerror(rv));
    }
    return true;
  }
  c.direct_idle = !busy && st.bytes_in_flight == 0;
  return kick;
}

}  // namespace wisko_p2p::detail

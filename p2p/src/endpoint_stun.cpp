// Outside addresses: behind a home router, the endpoint's own interface addresses are private, and
// only the address its packets leave the router with can be reached from elsewhere. The endpoint
// asks the STUN port of each relay host of its map, from its QUIC sockets themselves, so that the
// mapping it learns is the one its QUIC packets use; the answers join its address record.

#include <sodium.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "endpoint_state.hpp"
#include "wisko_base/log.hpp"

namespace wisko_p2p::detail {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

const wisko_base::log::Logger kLog("wisko_p2p::endpoint");

// Routers keep a UDP mapping for 30 s or more; the address is looked at again well within the
// few minutes after which an unused one may be gone, and sooner while no server answers.
constexpr auto kStunEvery = std::chrono::minutes(3);
constexpr auto kStunRetryAfter = std::chrono::seconds(30);
constexpr auto kResolveBound = std::chrono::seconds(2);
// A request goes out at these times of a round, until its answer comes; a server that has not
// answered by kGiveUp reports nothing this round.
constexpr std::chrono::milliseconds kSendAt[] = {0ms, 250ms, 750ms, 1750ms};
constexpr auto kGiveUp = 3000ms;
constexpr auto kPoll = 50ms;

}  // namespace

void EndpointCore::refresh_mapping() {
  auto self = shared_from_this();
  asio::post(strand, [self] {
    self->stun_due = true;
    self->stun_timer.cancel();
  });
}

Task<std::vector<SocketAddr>> EndpointCore::stun_servers() {
  std::vector<SocketAddr> out;
  for (const auto& url : relay_map()) {
    std::string host = url.host();
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      out.emplace_back(ip, stun::kDefaultPort);
      continue;
    }
    asio::ip::udp::resolver resolver(strand);
    asio::steady_timer bound(strand, kResolveBound);
    auto r = co_await (resolver.async_resolve(host, std::to_string(stun::kDefaultPort),
                                              asio::as_tuple(asio::use_awaitable)) ||
                       bound.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) continue;
    auto [rec, results] = std::get<0>(r);
    if (rec) continue;
    for (const auto& e : results) out.emplace_back(e.endpoint().address(), e.endpoint().port());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  co_return out;
}

Task<bool> EndpointCore::stun_round() {
  auto servers = co_await stun_servers();
  std::vector<stun::Query> queries;
  for (const auto& s : servers) {
    stun::Query q;
    q.server = s;
    if (s.address().is_v6()) {
      if (sockets.size() < 2) continue;
      q.sock = 1;
    }
    randombytes_buf(q.transaction.data(), q.transaction.size());
    queries.push_back(q);
  }
  {
    std::lock_guard lock(relay_mu);
    stun_queries = queries;
  }
  asio::steady_timer timer(strand);
  auto start = std::chrono::steady_clock::now();
  std::size_t next_send = 0;
  for (;;) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    {
      std::lock_guard lock(relay_mu);
      queries = stun_queries;
    }
    bool all = std::all_of(queries.begin(), queries.end(),
                           [](const stun::Query& q) { return q.mapped.has_value(); });
    if (all || elapsed >= kGiveUp) break;
    if (next_send < std::size(kSendAt) && elapsed >= kSendAt[next_send]) {
      ++next_send;
      for (const auto& q : queries) {
        if (q.mapped) continue;
        auto request = stun::binding_request(q.transaction);
        std::size_t sent = 0;
        sockets[q.sock]->sender->send(q.server.data(), static_cast<socklen_t>(q.server.size()),
                                      nullptr, request.data(), request.size(), 0, sent);
      }
    }
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu);
    if (closed) co_return false;
  }

  std::vector<SocketAddr> mapped;
  for (const auto& q : queries) {
    if (q.mapped && std::find(mapped.begin(), mapped.end(), *q.mapped) == mapped.end())
      mapped.push_back(*q.mapped);
  }
  bool changed;
  {
    std::lock_guard lock(relay_mu);
    stun_queries.clear();
    changed = mapped != mapped_addrs;
    mapped_addrs = mapped;
  }
  if (changed) {
    std::string list;
    for (const auto& a : mapped) list += (list.empty() ? "" : ", ") + socket_addr_text(a);
    kLog.info("outside addresses: {}", list.empty() ? std::string("none") : list);
    publish_addr();
  }
  co_return !mapped.empty();
}

Task<void> EndpointCore::stun_loop() {
  auto self = shared_from_this();
  if (relay_map().empty()) co_return;
  for (;;) {
    // A network change from here on asks for another round: the answers of this one may
    // describe the network left behind.
    stun_due = false;
    bool answered = co_await stun_round();
    {
      std::lock_guard lock(mu);
      if (closed) co_return;
    }
    if (stun_due) continue;
    // Cancelled by a network change, or by the endpoint's stop, which the check below sees.
    stun_timer.expires_after(answered ? std::chrono::steady_clock::duration(kStunEvery)
                                      : kStunRetryAfter);
    co_await stun_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu);
    if (closed) co_return;
  }
}

void EndpointCore::on_stun(std::size_t sock, const sockaddr* from,
                           std::span<const std::uint8_t> msg) {
  // Anyone can send STUN-shaped datagrams to this port: what no query of the round asked for is
  // dropped before anything past its header is read. An answer awaited is small (a server's
  // Binding success names an address or two, its own name and a FINGERPRINT): one larger than a
  // datagram of the path is refused before any work, even the look-up of its transaction.
  if (msg.size() > stun::kMaxDatagram) return;
  std::lock_guard lock(relay_mu);
  stun::take_answer(stun_queries, sock, to_socket_addr(from), msg);
}

}  // namespace wisko_p2p::detail

// Endpoints with a relay on loopback: the home relay in the address record, connecting through
// the relay alone, and the move to the direct path once the peers have swapped addresses.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "endpoint_state.hpp"
#include "relay_endpoints_fixture.hpp"
#include "wisko_p2p/endpoint.hpp"
#include "wisko_p2p/udp.hpp"

namespace wisko_test::relay_fixture {
namespace {

// Serves one stream at a time on a connection: the echo loop for a stream has to end before the
// next accept_bi() is awaited. What it reads goes back piece by piece, so a long text needs no
// buffer of its own length.
class Echo : public ProtocolHandler {
 public:
  Task<Status> accept(Connection c) override {
    for (;;) {
      auto s = co_await c.accept_bi();
      // A failed accept_bi() is taken as the end of the connection and reported as success.
      if (!s) co_return Status{};
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto n = co_await s->recv.read(buf);
        // A read error or a read of zero bytes ends this stream alone: control falls to finish()
        // and then back to accept_bi(), so the connection goes on serving.
        if (!n || *n == 0) break;
        // Just the *n bytes of this read are sent; the rest of `buf` may still hold bytes of an
        // earlier one.
        if (!co_await s->send.write_all({buf.data(), *n})) break;
      }
      (void)co_await s->send.finish();
    }
  }
  std::string_view name() const override { return "echo"; }
};

class RelayEndpointTest : public RelayEndpointsFixture {
 protected:
  // Hides the two-argument endpoint() of the base, hence the qualified call. A new Echo goes with
  // every endpoint, so either side of a test can accept.
  std::shared_ptr<Endpoint> endpoint(RelayChoice relays) {
    return RelayEndpointsFixture::endpoint(std::move(relays), std::make_shared<Echo>());
  }

  // Waits until the record's relay entries are `want`.
  bool record_relays_become(Endpoint& ep, std::vector<RelayUrl> want, int tenths = 50) {
    // The record is polled every 50 ms for tenths * 100 ms: 5 s by default, 15 s for 150. The
    // lists must be equal in order and length, so an empty `want` waits until no relay is named.
    auto w = ep.watch_addr();
    for (int i = 0; i < 2 * tenths; ++i) {
      if (w.get().relay_urls() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Returns a copy, good after the list from paths() is gone, or nullopt while no path is
  // selected.
  static std::optional<PathInfo> selected(const Connection& c) {
    for (const auto& p : c.paths()) {
      if (p.selected) return p;
    }
    return std::nullopt;
  }
  // False for a direct path and also when no path is selected; a test that needs a direct path has
  // to look at the remote as well.
  static bool selected_is_relay(const Connection& c) {
    auto p = selected(c);
    return p && std::holds_alternative<RelayUrl>(p->remote);
  }

  // Both arguments are taken by value: they live in the coroutine's frame, so a temporary passed
  // by the caller may go while this is suspended.
  Task<Status> echo_once(Connection c, std::string text) {
    auto s = co_await c.open_bi();
    if (!s) co_return wisko_base::fail(s.error());
    auto data = bytes_of(text);
    if (auto w = co_await s->send.write_all(data); !w) co_return w;
    // Ends Echo's read loop for this stream, after which it finishes its own side and can accept
    // another.
    if (auto f = co_await s->send.finish(); !f) co_return f;
    std::vector<std::uint8_t> back(data.size());
    // Asks for exactly as many bytes as were sent: a shorter echo is an error, but bytes after
    // them would go unnoticed.
    if (auto r = co_await s->recv.read_exact(back); !r) co_return r;
    if (back != data) co_return wisko_base::fail("echo differs");
    co_return Status{};
  }
};

TEST_F(RelayEndpointTest, RecordNamesTheHomeRelayWhileItIsConnected) {
  start_server();
  // Listed first but expected never to be in the record: the home is a relay that could be
  // connected, not simply the head of the list.
  auto unreachable = RelayUrl::parse("http://127.0.0.1:1/").value();
  auto ep = endpoint(RelayChoice::custom({unreachable, url()}));
  // Taken before the first change and not asked until the end, so that next() has a change to
  // report.
  auto w = ep->watch_addr();
  ASSERT_TRUE(record_relays_become(*ep, {url()}));
  stop_server();
  ASSERT_TRUE(record_relays_become(*ep, {}));
  // The endpoint's relay list was fixed when it was made, so the restarted server has to come back
  // at the same url().
  start_server();
  EXPECT_TRUE(record_relays_become(*ep, {url()}));
  EXPECT_TRUE(await(w.next()));  // the watcher saw the changes

  // Disabled and an empty Custom list use no relay.
  for (auto choice : {RelayChoice::disabled(), RelayChoice::custom({})}) {
    auto none = endpoint(choice);
    // An absence cannot be waited for. The relay is up again here, and this leaves time in which
    // an endpoint that wrongly used one could name it.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(none->addr().relay_urls().empty());
  }
}

TEST_F(RelayEndpointTest, HomeMovesToAnotherRelayOfTheMapWhenItStaysDown) {
  // A second relay on a port of its own, bound now and started again once the first is home.
  auto bind_second = [&](std::uint16_t port) {
    // Port 0 lets the system choose. A failure throws because ASSERT_* needs a function returning
    // void, which this lambda is not.
    relay::ServerOptions o;
    o.listen = {asio::ip::make_address("127.0.0.1"), port};
    auto s = relay::Server::start(io_, std::move(o));
    if (!s) throw std::runtime_error(s.error().chain());
    return std::move(*s);
  };
  auto second = bind_second(0);
  std::uint16_t second_port = second->local_endpoint().port();
  auto second_url =
      RelayUrl::parse("http://127.0.0.1:" + std::to_string(second_port) + "/").value();
  // Binding was needed just to learn a port for the URL. With the second relay gone again, the
  // first is the one that can become home.
  second.reset();
  start_server();

  auto ep = endpoint(RelayChoice::custom({url(), second_url}));
  ASSERT_TRUE(record_relays_become(*ep, {url()}));
  // Up before the first relay stops, so there is somewhere to move to.
  second = bind_second(second_port);
  auto w = ep->watch_addr();
  stop_server();
  // Allows 15 s instead of the default 5, as the move comes when the old home stays down, not at
  // the first loss.
  ASSERT_TRUE(record_relays_become(*ep, {second_url}, 150));
  EXPECT_TRUE(await(w.next()));

  // The new home carries connections to the endpoint.
  auto peer = endpoint(RelayChoice::custom({second_url}));
  ASSERT_TRUE(record_relays_become(*peer, {second_url}));
  // Starts with no addresses and gets the relay alone, so a connection made with it must have
  // begun through the new home.
  EndpointAddr by_relay{ep->id(), {}};
  by_relay.add(second_url);
  auto conn = await(peer->connect(by_relay, "wisko/1"));
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_TRUE(await(echo_once(*conn, "through the new home")));
  EXPECT_GT(conn->stats().bytes_relayed, 0u);
}

TEST_F(RelayEndpointTest, ConnectsThroughTheRelayThenMovesToTheDirectPath) {
  start_server();
  auto a = endpoint(RelayChoice::custom({url()}));
  auto b = endpoint(RelayChoice::custom({url()}));
  // Only B has to be reachable by now; A's own link to the relay may still be coming up when
  // connect() is called.
  ASSERT_TRUE(record_relays_become(*b, {url()}));
  EndpointAddr by_relay{b->id(), {}};
  by_relay.add(url());

  auto conn = await(a->connect(by_relay, "wisko/1"));
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_EQ(conn->remote_id(), b->id());
  ASSERT_TRUE(await(echo_once(*conn, "through the relay")));
  EXPECT_GT(conn->stats().bytes_relayed, 0u);

  // B's direct addresses reach A through the relay; A's probe answers and the connection moves.
  bool moved = false;
  // Up to 100 looks 100 ms apart, about 10 s for the addresses to be swapped and the probe
  // answered.
  for (int i = 0; i < 100 && !moved; ++i) {
    moved = !selected_is_relay(*conn);
    if (!moved) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(moved);
  auto paths = conn->paths();
  // The direct path comes first, and the relay path stays in the list, unselected, after the move.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<SocketAddr>(paths[0].remote));
  EXPECT_EQ(std::get<RelayUrl>(paths[1].remote), url());
  EXPECT_FALSE(paths[1].selected);
  // The counter only grows and already holds the first echo, so the check below is on the
  // difference. It allows under 65536 bytes of the 2097152 echoed, about 3 percent, for what may
  // still pass through the relay.
  auto relayed = conn->stats().bytes_relayed;
  EXPECT_TRUE(await(echo_once(*conn, std::string(1 << 20, 'd'))));
  EXPECT_LT(conn->stats().bytes_relayed - relayed, 64u << 10);  // the MiB each way went direct

  // Relays off: a record with nothing but a relay cannot be dialled.
  auto c = endpoint(RelayChoice::disabled());
  auto refused = await(c->connect(by_relay, "wisko/1"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("no known address"), std::string::npos);
}

// A plain UDP socket on this host that reads with a time-out.
class RawUdp {
 public:
  explicit RawUdp(const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // 300000 microseconds. On time-out recv() returns -1, which is how drain() comes to an end.
    timeval tv{0, 300'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The socket was bound to port 0, so the port the system chose has to be read back.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RawUdp() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  void send_to(std::uint16_t port, std::span<const std::uint8_t> data) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // Every datagram that arrives until none has for 300 ms.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> out;
    for (;;) {
      std::uint8_t buf[2048];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      // Any error ends the run, not just the time-out. An empty datagram gives 0 and is kept as an
      // empty vector, so callers check the size before looking at bytes.
      if (n < 0) return out;
      out.emplace_back(buf, buf + n);
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Ten bytes: a zero, the kind, then the nonce as it lies in memory. On a little-endian host
// probe('P', 1) is 0, 'P', 1 and seven zeros. The tests read the nonce back with memcpy, in the
// same order.
std::vector<std::uint8_t> probe(char kind, std::uint64_t nonce) {
  std::vector<std::uint8_t> p{0, static_cast<std::uint8_t>(kind)};
  for (int i = 0; i < 8; ++i) p.push_back(reinterpret_cast<const std::uint8_t*>(&nonce)[i]);
  return p;
}

EndpointAddr on_loopback(const Endpoint& ep) {
  EndpointAddr a{ep.id(), {}};
  a.add(SocketAddr(asio::ip::address_v4::loopback(), ep.port()));
  return a;
}

TEST_F(RelayEndpointTest, AProbeIsAnsweredInKindAndAFewTimesASecondPerSourceAtMost) {
  auto ep = endpoint(RelayChoice::disabled());
  RawUdp flood, other;
  std::set<std::uint64_t> sent;
  for (std::uint64_t n = 1; n <= 40; ++n) {
    flood.send_to(ep->port(), probe('P', n));
    sent.insert(n);
  }
  // Starts like a probe but is 1200 bytes long instead of 10. Its nonce is not put in `sent`, so
  // an answer to it would fail the check below.
  auto big = probe('P', 99);
  big.resize(1200);
  flood.send_to(ep->port(), big);  // no probe: answered with nothing
  auto answers = flood.drain();
  // A range, as the exact number depends on how the burst falls in time; 40 answers to 40 probes
  // would mean no limit at all.
  EXPECT_GE(answers.size(), 1u);
  EXPECT_LE(answers.size(), 5u);
  for (const auto& a : answers) {
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a[1], 'Q');
    std::uint64_t nonce;
    std::memcpy(&nonce, a.data() + 2, 8);
    EXPECT_TRUE(sent.contains(nonce));
  }
  // Another source has answers of its own, and the first some again a second later.
  for (std::uint64_t n = 1; n <= 3; ++n) other.send_to(ep->port(), probe('P', n));
  EXPECT_EQ(other.drain().size(), 3u);
  std::this_thread::sleep_for(1100ms);
  flood.send_to(ep->port(), probe('P', 7));
  EXPECT_EQ(flood.drain().size(), 1u);
}

TEST_F(RelayEndpointTest, AnAdvertProbesEachPlainAddressOnceAndAtMostOnceASecond) {
  // The loopback address counts as a peer's on this host only beside one of the host's own.
  std::optional<asio::ip::address> host;
  for (const auto& ip : detail::interface_addresses(false)) {
    // The last one found is kept. It has to be IPv4, since to_v4() below throws on any other.
    if (!ip.is_loopback()) host = ip;
  }
  if (!host) GTEST_SKIP() << "no address but loopback";
  auto a = endpoint(RelayChoice::disabled());
  auto b = endpoint(RelayChoice::disabled());
  auto conn = await(a->connect(on_loopback(*b), "wisko/1"));
  ASSERT_TRUE(conn) << conn.error().chain();
  auto core = detail::EndpointCore::of(*conn);

  // Bound to every local address, so that one port catches probes sent to the host's address and
  // to loopback alike.
  RawUdp target("0.0.0.0");
  auto put = [&](std::vector<std::uint8_t>& m, const asio::ip::address_v4& ip) {
    // An entry is seven bytes: a 4, the four bytes of the address and the port with its high byte
    // first, so port 0x1234 gives 0x12, 0x34.
    m.push_back(4);
    auto bytes = ip.to_bytes();
    m.insert(m.end(), bytes.begin(), bytes.end());
    m.push_back(static_cast<std::uint8_t>(target.port() >> 8));
    m.push_back(static_cast<std::uint8_t>(target.port()));
  };
  // Eight entries follow: the host's address four times, loopback twice, and two that cannot be
  // probed, the any address and a multicast one. Two distinct targets remain.
  std::vector<std::uint8_t> advert{0, 'A'};
  for (int i = 0; i < 4; ++i) put(advert, host->to_v4());
  put(advert, asio::ip::address_v4::loopback());
  put(advert, asio::ip::address_v4::loopback());
  put(advert, asio::ip::address_v4::any());
  put(advert, asio::ip::make_address_v4("224.0.0.251"));

  auto probes = [&](const EndpointId& from) {
    // The advert is handed straight to the core as if a relay had delivered it, which is why both
    // endpoints can have relays disabled.
    core->on_relay_message(from, advert);
    // Only probes count: the port is on the host's shared loopback, where a late datagram meant
    // for an earlier owner of the port (another test's STUN answer, say) can land.
    std::size_t count = 0;
    for (const auto& p : target.drain()) {
      if (p.size() < 2 || p[0] != 0 || p[1] != 'P') continue;
      // Probes sent because of an advert carry nonce 0.
      EXPECT_EQ(p, probe('P', 0));
      ++count;
    }
    return count;
  };
  EXPECT_EQ(probes(b->id()), 2u);  // the host address and loopback, once each
  EXPECT_EQ(probes(b->id()), 0u);  // within the second
  EXPECT_EQ(probes(SecretKey::generate().public_key()), 0u);  // no connection with it
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(probes(b->id()), 2u);
  {
    // relay_mu guards peer_addrs. Three adverts from B have left two addresses, so a repeated
    // advert does not add to the list.
    std::lock_guard lock(core->relay_mu);
    ASSERT_TRUE(core->peer_addrs.contains(b->id()));
    EXPECT_EQ(core->peer_addrs[b->id()].addrs.size(), 2u);
  }
}

TEST_F(RelayEndpointTest, APeersRelayRoutesAndAddressesGoWithItsLastConnection) {
  start_server();
  auto a = endpoint(RelayChoice::custom({url()}));
  auto b = endpoint(RelayChoice::custom({url()}));
  ASSERT_TRUE(record_relays_become(*b, {url()}));
  auto record = b->addr();
  auto conn = await(a->connect(record, "wisko/1"));
  ASSERT_TRUE(conn) << conn.error().chain();
  auto core = detail::EndpointCore::of(*conn);
  // Reads both sizes under one lock, so that they belong to the same moment.
  auto known = [&] {
    std::lock_guard lock(core->relay_mu);
    return std::pair{core->relay_routes.size(), core->peer_addrs.size()};
  };
  EXPECT_EQ(known().first, 1u);
  EXPECT_EQ(known().second, 1u);
  {
    std::lock_guard lock(core->relay_mu);
    EXPECT_LE(core->peer_addrs.begin()->second.addrs.size(), detail::kMaxTargets);
  }
  await(conn->close(0, "done"));
  // Lets go of the handle held here as well; `a` stays alive, so the entries have to go with the
  // connection and not with the endpoint.
  conn = Connection();
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    gone = known() == std::pair<std::size_t, std::size_t>{0, 0};
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << known().first << " routes, " << known().second << " peers left";
}

TEST(ProbeTargets, PlainAddressesOnlyEachOnceAtMostEightAndLoopbackOnlyToThisHost) {
  auto sa = [](const char* ip, std::uint16_t port) {
    return SocketAddr(asio::ip::make_address(ip), port);
  };
  detail::TargetRules rules;
  rules.v6 = true;
  rules.own = {asio::ip::make_address("192.0.2.7"), asio::ip::make_address("127.0.0.1")};
  // Matches fd01:203:405::1 among the addresses with nowhere to send: bytes fd 01 02 03 04 05 are
  // its first 48 bits.
  rules.relay_prefix = {0xfd, 0x01, 0x02, 0x03, 0x04, 0x05};
  std::vector<SocketAddr> many;
  // Twelve ports of one address count as twelve targets, of which the first eight are to be kept
  // in order.
  for (std::uint16_t p = 1; p <= 12; ++p) many.push_back(sa("198.51.100.1", p));
  struct Case {
    const char* what;
    std::vector<SocketAddr> in;
    // True for a list from an address record, false for an advert. It decides the case of loopback
    // alone: kept from a record, dropped from an advert.
    bool record;
    std::vector<SocketAddr> out;
  } cases[] = {
      {"copies once, in order",
       {sa("198.51.100.1", 5), sa("198.51.100.1", 5), sa("2001:db8::1", 5), sa("198.51.100.1", 5)},
       false,
       {sa("198.51.100.1", 5), sa("2001:db8::1", 5)}},
      {"nowhere to send",
       {sa("0.0.0.0", 5), sa("::", 5), sa("224.0.0.251", 5), sa("ff02::1", 5),
        sa("255.255.255.255", 5), sa("198.51.100.1", 0), sa("0.1.2.3", 5),
        sa("::ffff:127.0.0.1", 5), sa("fd01:203:405::1", 1)},
       false,
       {}},
      {"loopback in a stranger's advert",
       {sa("127.0.0.1", 53), sa("::1", 53), sa("198.51.100.1", 5)},
       false,
       {sa("198.51.100.1", 5)}},
      {"loopback in the same stranger's record",
       {sa("127.0.0.1", 53), sa("198.51.100.1", 5)},
       true,
       {sa("198.51.100.1", 5)}},
      {"loopback of a peer on this host",
       {sa("127.0.0.1", 7), sa("192.0.2.7", 7)},
       false,
       {sa("127.0.0.1", 7), sa("192.0.2.7", 7)}},
      {"a record of loopback alone", {sa("127.0.0.1", 7)}, true, {sa("127.0.0.1", 7)}},
      {"an advert of loopback alone", {sa("127.0.0.1", 7)}, false, {}},
      {"at most eight", many, false, {many.begin(), many.begin() + 8}},
  };
  for (const auto& c : cases) {
    // The rules are shared by all cases, so this is set anew for each.
    rules.record = c.record;
    EXPECT_EQ(detail::choose_targets(c.in, rules), c.out) << c.what;
  }
  // Turned off only now, as the cases above expect an IPv6 address to be kept.
  rules.v6 = false;
  EXPECT_TRUE(detail::choose_targets(std::vector{sa("2001:db8::1", 5)}, rules).empty());
}

// A short-header packet may begin with 0 (the peer greases the fixed bit, header protection
// randomises the rest): one naming a connection id of ours goes to QUIC, never to the endpoints'
// own path messages.
TEST(RelayPathMessage, ADatagramNamingOurConnectionIdIsQuicEvenWhenItStartsWithZero) {
  asio::io_context io;
  auto core = std::make_shared<detail::EndpointCore>(io.get_executor(), EndpointConfig{});
  std::string cid(detail::kCidLen, '\x5a');
  // The id's presence in the map is what matters here, so no connection is made for it.
  core->by_cid[cid] = nullptr;
  auto packet = [](std::uint8_t first, std::string_view rest, std::size_t size) {
    // Made long enough for `rest` before the copy, then cut or left at `size`. For example,
    // packet(0x00, "P", 10) is 0, 'P' and eight bytes of 0x33.
    std::vector<std::uint8_t> p(std::max(size, 1 + rest.size()), 0x33);
    p[0] = first;
    std::copy(rest.begin(), rest.end(), p.begin() + 1);
    p.resize(size);
    return p;
  };
  struct Case {
    std::vector<std::uint8_t> datagram;
    // What is expected of is_path_message(). In the case of "A" + cid the id starts one byte later
    // than in a packet, so the bytes after the first do not name our connection; the empty
    // datagram must be refused without reading a byte.
    bool message;
  } cases[] = {
      {packet(0x00, cid, 1200), false},       // greased packet of a connection of ours
      {packet(0x40, cid, 1200), false},       // the same, fixed bit set
      {packet(0x00, "P", 10), true},          // a probe
      {packet(0x00, "A", 2 + 3 * 7), true},   // an address list
      {packet(0x00, "A" + cid, 1200), true},  // names no connection of ours
      {{}, false},
  };
  for (const auto& c : cases) {
    // is_path_message() is called with core->mu held.
    std::lock_guard lock(core->mu);
    EXPECT_EQ(core->is_path_message(c.datagram.data(), c.datagram.size()), c.message)
        << c.datagram.size() << " bytes starting " << int(c.datagram.empty() ? -1 : c.datagram[0]);
  }
}

}  // namespace
}  // namespace wisko_test::relay_fixture

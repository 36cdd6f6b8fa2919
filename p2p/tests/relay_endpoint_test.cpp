// Endpoints with a relay on loopback: the home relay in the address record, connecting through
// the relay alone, and the move to the direct path once the peers have swapped addresses.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "endpoint_state.hpp"
#include "relay_fixture.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace wisko_test::relay_fixture {
namespace {

class Echo : public ProtocolHandler {
 public:
  Task<Status> accept(Connection c) override {
    for (;;) {
      auto s = co_await c.accept_bi();
      if (!s) co_return Status{};
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto n = co_await s->recv.read(buf);
        if (!n || *n == 0) break;
        if (!co_await s->send.write_all({buf.data(), *n})) break;
      }
      (void)co_await s->send.finish();
    }
  }
  std::string_view name() const override { return "echo"; }
};

class RelayEndpointTest : public RelayFixture {
 protected:
  ~RelayEndpointTest() override {
    for (auto& e : endpoints_) e->close();
  }

  template <class T>
  T await(Task<T> task, std::chrono::seconds limit = 20s) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  std::shared_ptr<Endpoint> endpoint(RelayChoice relays) {
    EndpointConfig c;
    c.relays = std::move(relays);
    auto ep = Endpoint::bind(io_.get_executor(), std::move(c));
    if (!ep) throw std::runtime_error(ep.error().chain());
    (*ep)->set_handler("wisko/1", std::make_shared<Echo>());
    endpoints_.push_back(*ep);
    return *ep;
  }

  // Waits until the record's relay entries are `want`.
  bool record_relays_become(Endpoint& ep, std::vector<RelayUrl> want, int tenths = 50) {
    auto w = ep.watch_addr();
    for (int i = 0; i < 2 * tenths; ++i) {
      if (w.get().relay_urls() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static std::optional<PathInfo> selected(const Connection& c) {
    for (const auto& p : c.paths()) {
      if (p.selected) return p;
    }
    return std::nullopt;
  }
  static bool selected_is_relay(const Connection& c) {
    auto p = selected(c);
    return p && std::holds_alternative<RelayUrl>(p->remote);
  }

  Task<Status> echo_once(Connection c, std::string text) {
    auto s = co_await c.open_bi();
    if (!s) co_return wisko_base::fail(s.error());
    auto data = bytes_of(text);
    if (auto w = co_await s->send.write_all(data); !w) co_return w;
    if (auto f = co_await s->send.finish(); !f) co_return f;
    std::vector<std::uint8_t> back(data.size());
    if (auto r = co_await s->recv.read_exact(back); !r) co_return r;
    if (back != data) co_return wisko_base::fail("echo differs");
    co_return Status{};
  }

  std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

TEST_F(RelayEndpointTest, RecordNamesTheHomeRelayWhileItIsConnected) {
  start_server();
  auto unreachable = RelayUrl::parse("http://127.0.0.1:1/").value();
  auto ep = endpoint(RelayChoice::custom({unreachable, url()}));
  auto w = ep->watch_addr();
  ASSERT_TRUE(record_relays_become(*ep, {url()}));
  stop_server();
  ASSERT_TRUE(record_relays_become(*ep, {}));
  start_server();
  EXPECT_TRUE(record_relays_become(*ep, {url()}));
  EXPECT_TRUE(await(w.next()));  // the watcher saw the changes

  // Disabled and an empty Custom list use no relay.
  for (auto choice : {RelayChoice::disabled(), RelayChoice::custom({})}) {
    auto none = endpoint(choice);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(none->addr().relay_urls().empty());
  }
}

TEST_F(RelayEndpointTest, HomeMovesToAnotherRelayOfTheMapWhenItStaysDown) {
  // A second relay on a port of its own, bound now and started again once the first is home.
  auto bind_second = [&](std::uint16_t port) {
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
  second.reset();
  start_server();

  auto ep = endpoint(RelayChoice::custom({url(), second_url}));
  ASSERT_TRUE(record_relays_become(*ep, {url()}));
  second = bind_second(second_port);
  auto w = ep->watch_addr();
  stop_server();
  ASSERT_TRUE(record_relays_become(*ep, {second_url}, 150));
  EXPECT_TRUE(await(w.next()));

  // The new home carries connections to the endpoint.
  auto peer = endpoint(RelayChoice::custom({second_url}));
  ASSERT_TRUE(record_relays_become(*peer, {second_url}));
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
  for (int i = 0; i < 100 && !moved; ++i) {
    moved = !selected_is_relay(*conn);
    if (!moved) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(moved);
  auto paths = conn->paths();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<SocketAddr>(paths[0].remote));
  EXPECT_EQ(std::get<RelayUrl>(paths[1].remote), url());
  EXPECT_FALSE(paths[1].selected);
  auto relayed = conn->stats().bytes_relayed;
  EXPECT_TRUE(await(echo_once(*conn, std::string(1 << 20, 'd'))));
  EXPECT_LT(conn->stats().bytes_relayed - relayed, 64u << 10);  // the MiB each way went direct

  // Relays off: a record with nothing but a relay cannot be dialled.
  auto c = endpoint(RelayChoice::disabled());
  auto refused = await(c->connect(by_relay, "wisko/1"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("no known address"), std::string::npos);
}

// A short-header packet may begin with 0 (the peer greases the fixed bit, header protection
// randomises the rest): one naming a connection id of ours goes to QUIC, never to the endpoints'
// own path messages.
TEST(RelayPathMessage, ADatagramNamingOurConnectionIdIsQuicEvenWhenItStartsWithZero) {
  asio::io_context io;
  auto core = std::make_shared<detail::EndpointCore>(io.get_executor(), EndpointConfig{});
  std::string cid(detail::kCidLen, '\x5a');
  core->by_cid[cid] = nullptr;
  auto packet = [](std::uint8_t first, std::string_view rest, std::size_t size) {
    std::vector<std::uint8_t> p(std::max(size, 1 + rest.size()), 0x33);
    p[0] = first;
    std::copy(rest.begin(), rest.end(), p.begin() + 1);
    p.resize(size);
    return p;
  };
  struct Case {
    std::vector<std::uint8_t> datagram;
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
    std::lock_guard lock(core->mu);
    EXPECT_EQ(core->is_path_message(c.datagram.data(), c.datagram.size()), c.message)
        << c.datagram.size() << " bytes starting " << int(c.datagram.empty() ? -1 : c.datagram[0]);
  }
}

}  // namespace
}  // namespace wisko_test::relay_fixture

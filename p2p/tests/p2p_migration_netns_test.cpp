// A client endpoint told of a network change by a thread that sits in another network namespace
// than the one the endpoint was bound in. The new source address must be looked up where the
// endpoint's sockets are: the other namespace routes the receiver's address from an address of
// its own, which the endpoint cannot send from.
//
// The receiver sits on a bridge; the sender has two links into it, one address on each, and
// leaves from the first while both are up.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "netns/hosts.hpp"
#include "wisko_base/log.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using namespace wisko_p2p;
using wisko_test::delivered;

constexpr const char* kReceiver = "10.79.0.1";
constexpr const char* kSenderFirst = "10.79.0.2";
// What the other namespace would send from towards the receiver.
constexpr const char* kElsewhere = "10.79.0.9";

struct Case {
  const char* name;
  bool first_address_goes;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"first_address_goes", true},
    {"nothing_changed", false},
};

class MigrationFromAnotherNamespace : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (auto why = wisko_test::netns_unavailable()) GTEST_SKIP() << *why;
    wisko_base::log::init_from_env();
    net_ = wisko_test::NetnsTopology::create().value();
    auto& lab = net_->lab();
    s_ = net_->add_host("s").value();
    r_ = net_->add_host("r").value();
    x_ = lab.add_namespace("x").value();
    auto y = lab.add_namespace("y").value();
    ASSERT_TRUE(lab.add_bridge(r_->ns(), "br0"));
    ASSERT_TRUE(lab.add_address(r_->ns(), "br0", std::string(kReceiver) + "/24"));
    first_ =
        lab.add_bridge_port(s_->ns(), r_->ns(), "br0", std::string(kSenderFirst) + "/24").value();
    ASSERT_TRUE(lab.add_bridge_port(s_->ns(), r_->ns(), "br0", "10.79.0.3/24"));
    ASSERT_TRUE(lab.run_ok(s_->ns(), {"ip", "route", "add", std::string(kReceiver) + "/32", "dev",
                                      first_.a, "src", kSenderFirst}));
    auto elsewhere = lab.add_veth(x_, y).value();
    ASSERT_TRUE(lab.add_address(x_, elsewhere.a, std::string(kElsewhere) + "/24"));

    EndpointConfig c;
    c.relays = RelayChoice::disabled();
    c.transport.handshake_timeout = 5s;
    c.transport.idle_timeout = 10s;
    net_->bind_hosts(c);
  }

  std::unique_ptr<wisko_test::NetnsTopology> net_;
  wisko_test::NetnsHost *s_ = nullptr, *r_ = nullptr;
  std::string x_;
  wisko_test::VethPair first_;
};

TEST_P(MigrationFromAnotherNamespace, LooksUpTheNewSourceWhereTheEndpointIs) {
  auto conn = s_->connect(r_->at(kReceiver));
  ASSERT_TRUE(conn) << conn.error().chain();
  constexpr std::uint64_t kTotal = 1 << 20;
  ASSERT_TRUE(delivered(s_->send(*conn, kTotal, {}, 30s), kTotal));

  if (GetParam().first_address_goes) {
    ASSERT_TRUE(net_->lab().run_ok(
        s_->ns(), {"ip", "addr", "del", std::string(kSenderFirst) + "/24", "dev", first_.a}));
  }
  auto told = wisko_test::run_in_netns(x_, [&] {
    asio::io_context io;
    asio::co_spawn(io, s_->ep().network_change(), asio::detached);
    io.run();
  });
  ASSERT_TRUE(told) << told.error().chain();

  EXPECT_TRUE(delivered(s_->send(*conn, kTotal, {}, 30s), kTotal));
  auto closed = s_->await(
      [](Connection c) -> Task<bool> {
        auto r = co_await (c.closed() || wisko_base::sleep_for(200ms));
        co_return r.index() == 0;
      }(*conn),
      10s);
  EXPECT_FALSE(closed) << "the connection was lost";
}

INSTANTIATE_TEST_SUITE_P(Changes, MigrationFromAnotherNamespace, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

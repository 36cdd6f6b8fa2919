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

#include "netns/netns.hpp"
#include "ns_streams.hpp"
#include "wisko_base/log.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using namespace wisko_p2p;
using wisko_test::NetLab;
using wisko_test::NsRunner;
using wisko_test::pattern;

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
    lab_ = NetLab::create().value();
    s_ = lab_->add_namespace("s").value();
    r_ = lab_->add_namespace("r").value();
    x_ = lab_->add_namespace("x").value();
    auto y = lab_->add_namespace("y").value();
    first_ = lab_->add_veth(s_, r_).value();
    auto second = lab_->add_veth(s_, r_).value();
    auto elsewhere = lab_->add_veth(x_, y).value();
    ASSERT_TRUE(lab_->add_bridge(r_, "br0"));
    ASSERT_TRUE(lab_->add_to_bridge(r_, first_.b, "br0"));
    ASSERT_TRUE(lab_->add_to_bridge(r_, second.b, "br0"));
    ASSERT_TRUE(lab_->add_address(r_, "br0", std::string(kReceiver) + "/24"));
    ASSERT_TRUE(lab_->add_address(s_, first_.a, std::string(kSenderFirst) + "/24"));
    ASSERT_TRUE(lab_->add_address(s_, second.a, "10.79.0.3/24"));
    ASSERT_TRUE(lab_->run_ok(s_, {"ip", "route", "add", std::string(kReceiver) + "/32", "dev",
                                  first_.a, "src", kSenderFirst}));
    ASSERT_TRUE(lab_->add_address(x_, elsewhere.a, std::string(kElsewhere) + "/24"));

    runner_s_ = std::make_unique<NsRunner>(s_);
    runner_r_ = std::make_unique<NsRunner>(r_);
    ep_s_ = bind(*runner_s_);
    ep_r_ = bind(*runner_r_);
  }

  void TearDown() override {
    if (ep_s_) ep_s_->close();
    if (ep_r_) ep_r_->close();
    ep_s_.reset();
    ep_r_.reset();
    runner_s_.reset();
    runner_r_.reset();
    lab_.reset();
  }

  std::shared_ptr<Endpoint> bind(NsRunner& runner) {
    EndpointConfig c;
    c.relays = RelayChoice::disabled();
    c.transport.handshake_timeout = 5s;
    c.transport.idle_timeout = 10s;
    return wisko_test::bind_sink(runner, std::move(c));
  }

  // Sends `total` pattern bytes on a new stream; what the sink counted, or the failure.
  Result<std::uint64_t> exchange(Connection conn, std::uint64_t total) {
    return runner_s_->await(
        [](Connection c, std::uint64_t total) -> Task<Result<std::uint64_t>> {
          auto s = co_await c.open_bi();
          if (!s) co_return wisko_base::fail(s.error());
          std::vector<std::uint8_t> chunk(64 << 10);
          for (std::uint64_t at = 0; at < total; at += chunk.size()) {
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(at + i);
            if (auto w = co_await s->send.write_all(chunk); !w)
              co_return wisko_base::fail(w.error());
          }
          if (auto w = co_await s->send.finish(); !w) co_return wisko_base::fail(w.error());
          std::vector<std::uint8_t> out(9);
          if (auto r = co_await s->recv.read_exact(out); !r) co_return wisko_base::fail(r.error());
          if (out[8] != 1) co_return wisko_base::fail("the sink saw other bytes than were sent");
          std::uint64_t count = 0;
          for (int i = 0; i < 8; ++i) count |= static_cast<std::uint64_t>(out[i]) << (8 * i);
          co_return count;
        }(std::move(conn), total),
        30s);
  }

  std::unique_ptr<NetLab> lab_;
  std::string s_, r_, x_;
  wisko_test::VethPair first_;
  std::unique_ptr<NsRunner> runner_s_, runner_r_;
  std::shared_ptr<Endpoint> ep_s_, ep_r_;
};

TEST_P(MigrationFromAnotherNamespace, LooksUpTheNewSourceWhereTheEndpointIs) {
  EndpointAddr to{ep_r_->id(), {}};
  to.add(SocketAddr(asio::ip::make_address(kReceiver), ep_r_->port()));
  auto conn = runner_s_->await(ep_s_->connect(to, "wisko/1"));
  ASSERT_TRUE(conn) << conn.error().chain();
  constexpr std::uint64_t kTotal = 1 << 20;
  auto before = exchange(*conn, kTotal);
  ASSERT_TRUE(before) << before.error().chain();

  if (GetParam().first_address_goes) {
    ASSERT_TRUE(lab_->run_ok(
        s_, {"ip", "addr", "del", std::string(kSenderFirst) + "/24", "dev", first_.a}));
  }
  auto told = wisko_test::run_in_netns(x_, [&] {
    asio::io_context io;
    asio::co_spawn(io, ep_s_->network_change(), asio::detached);
    io.run();
  });
  ASSERT_TRUE(told) << told.error().chain();

  auto after = exchange(*conn, kTotal);
  ASSERT_TRUE(after) << after.error().chain();
  EXPECT_EQ(*after, kTotal);
  auto closed = runner_s_->await(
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

// A receiver with two addresses on two links, in network namespaces of their own. The sender sits
// on the second link only and reaches the receiver's first address through it: the receiver
// must answer from the address it was reached on, not from the one its system would pick for the
// route back (the second link's), which the sender's QUIC would ignore.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "netns/netns.hpp"
#include "ns_streams.hpp"
#include "wisko_base/log.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wisko_p2p;
using wisko_test::NetLab;
using wisko_test::NsRunner;
using wisko_test::pattern;
using wisko_test::Sink;

constexpr std::uint64_t kTotal = 4ull << 20;
constexpr std::size_t kChunk = 256 << 10;

// One family's addresses: the receiver's on the first and second link, the sender's on the
// second, each with its prefix length.
struct Family {
  const char* name;
  const char* receiver_first;
  const char* receiver_second;
  const char* sender;
  const char* prefix;  // "/24" or "/64"
  const char* host_prefix;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

const Family kFamilies[] = {
    {"ipv4", "10.78.1.1", "10.78.2.1", "10.78.2.2", "/24", "/32"},
    {"ipv6", "fd78:1::1", "fd78:2::1", "fd78:2::2", "/64", "/128"},
};

class MultiHomedReceiver : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    if (auto why = wisko_test::netns_unavailable()) GTEST_SKIP() << *why;
    wisko_base::log::init_from_env();
    const auto& f = GetParam();
    lab_ = NetLab::create().value();
    s_ = lab_->add_namespace("s").value();
    r_ = lab_->add_namespace("r").value();
    auto first = lab_->add_veth(s_, r_).value();
    auto second = lab_->add_veth(s_, r_).value();
    // No duplicate address detection: the addresses are usable at once.
    auto add = [&](const std::string& ns, const std::string& dev, const std::string& cidr) {
      ASSERT_TRUE(lab_->run_ok(ns, {"ip", "addr", "add", cidr, "dev", dev, "nodad"}));
    };
    add(r_, first.b, std::string(f.receiver_first) + f.prefix);
    add(r_, second.b, std::string(f.receiver_second) + f.prefix);
    add(s_, second.a, std::string(f.sender) + f.prefix);
    // The sender reaches the receiver's first address over the second link.
    ASSERT_TRUE(
        lab_->run_ok(s_, {"ip", "route", "add", std::string(f.receiver_first) + f.host_prefix,
                          "via", f.receiver_second, "dev", second.a}));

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
    return wisko_test::bind_sink(runner, std::move(c));
  }

  std::unique_ptr<NetLab> lab_;
  std::string s_, r_;
  std::unique_ptr<NsRunner> runner_s_, runner_r_;
  std::shared_ptr<Endpoint> ep_s_, ep_r_;
};

TEST_P(MultiHomedReceiver, AnswersFromTheAddressItWasReachedOn) {
  const auto& f = GetParam();
  EndpointAddr to{ep_r_->id(), {}};
  to.add(SocketAddr(asio::ip::make_address(f.receiver_first), ep_r_->port()));
  auto conn = runner_s_->await(ep_s_->connect(to, "wisko/1"));
  ASSERT_TRUE(conn) << conn.error().chain();

  auto answer = runner_s_->await([](Connection c) -> Task<Result<std::vector<std::uint8_t>>> {
    auto s = co_await c.open_bi();
    if (!s) co_return wisko_base::fail(s.error());
    std::vector<std::uint8_t> chunk(kChunk);
    for (std::uint64_t at = 0; at < kTotal; at += kChunk) {
      for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = pattern(at + i);
      if (auto w = co_await s->send.write_all(chunk); !w) co_return wisko_base::fail(w.error());
    }
    if (auto w = co_await s->send.finish(); !w) co_return wisko_base::fail(w.error());
    std::vector<std::uint8_t> out(9);
    if (auto r = co_await s->recv.read_exact(out); !r) co_return wisko_base::fail(r.error());
    co_return out;
  }(*conn));
  ASSERT_TRUE(answer) << answer.error().chain();
  std::uint64_t count = 0;
  for (int i = 0; i < 8; ++i) count |= static_cast<std::uint64_t>((*answer)[i]) << (8 * i);
  EXPECT_EQ(count, kTotal);
  EXPECT_EQ((*answer)[8], 1) << "the receiver saw other bytes than were sent";
}

INSTANTIATE_TEST_SUITE_P(Families, MultiHomedReceiver, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

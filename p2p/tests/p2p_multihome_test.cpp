// A receiver with two addresses on two links, in network namespaces of their own. The sender sits
// on the second link only and reaches the receiver's first address through it: the receiver
// must answer from the address it was reached on, not from the one its system would pick for the
// route back (the second link's), which the sender's QUIC would ignore.

#include <gtest/gtest.h>

#include <string>

#include "netns/hosts.hpp"
#include "wisko_base/log.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using namespace wisko_p2p;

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
    net_ = wisko_test::NetnsTopology::create().value();
    auto& lab = net_->lab();
    s_ = net_->add_host("s").value();
    r_ = net_->add_host("r").value();
    auto first = lab.add_veth(s_->ns(), r_->ns()).value();
    auto second = lab.add_veth(s_->ns(), r_->ns()).value();
    ASSERT_TRUE(lab.add_address(r_->ns(), first.b, std::string(f.receiver_first) + f.prefix));
    ASSERT_TRUE(lab.add_address(r_->ns(), second.b, std::string(f.receiver_second) + f.prefix));
    ASSERT_TRUE(lab.add_address(s_->ns(), second.a, std::string(f.sender) + f.prefix));
    // The sender reaches the receiver's first address over the second link.
    ASSERT_TRUE(
        lab.run_ok(s_->ns(), {"ip", "route", "add", std::string(f.receiver_first) + f.host_prefix,
                              "via", f.receiver_second, "dev", second.a}));

    EndpointConfig c;
    c.relays = RelayChoice::disabled();
    c.transport.handshake_timeout = 5s;
    net_->bind_hosts(c);
  }

  std::unique_ptr<wisko_test::NetnsTopology> net_;
  wisko_test::NetnsHost *s_ = nullptr, *r_ = nullptr;
};

TEST_P(MultiHomedReceiver, AnswersFromTheAddressItWasReachedOn) {
  auto conn = s_->connect(r_->at(GetParam().receiver_first));
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_TRUE(wisko_test::delivered(s_->send(*conn, kTotal, {.chunk = kChunk}), kTotal));
}

INSTANTIATE_TEST_SUITE_P(Families, MultiHomedReceiver, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

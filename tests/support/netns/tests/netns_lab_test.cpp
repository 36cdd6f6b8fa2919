// The lab's own topology checks: hosts behind a bridge reach each other over UDP until an
// nftables rule drops the traffic, and the lab leaves nothing behind.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "netns/netns.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wisko_test::NetLab;

// Sends one datagram from a thread in `from` to `to_ip` and waits up to 1 s for it on a socket
// bound in `to`.
bool datagram_arrives(const std::string& from, const std::string& to, const char* to_ip) {
  asio::io_context io;
  // The socket belongs to the namespace of the thread that opened it and stays there after being
  // moved out, so this thread can go on using it without entering `to`.
  auto receiver = wisko_test::run_in_netns(to, [&] {
    // Port 0 lets the kernel choose a free port; `local_endpoint()` below tells the sender which
    // one.
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(to_ip), 0));
    // With no datagram queued, `receive` then returns an error at once instead of blocking past
    // the one-second deadline.
    s.non_blocking(true);
    return s;
  });
  // ASSERT_ macros cannot be used in a function that returns a value, hence the check and the
  // return by hand.
  EXPECT_TRUE(receiver);
  if (!receiver) return false;
  auto target = receiver->local_endpoint();
  auto sent = wisko_test::run_in_netns(from, [&] {
    asio::ip::udp::socket s(io, asio::ip::udp::v4());
    boost::system::error_code ec;
    // The length 4 leaves out the literal's terminating zero; the receiving loop accepts exactly 4
    // bytes.
    s.send_to(asio::buffer("ping", 4), target, 0, ec);
    return !ec;
  });
  EXPECT_TRUE(sent && *sent);
  std::array<char, 16> buf;
  for (auto deadline = std::chrono::steady_clock::now() + 1s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    boost::system::error_code ec;
    if (receiver->receive(asio::buffer(buf), 0, ec) == 4 && !ec) return true;
  }
  return false;
}

TEST(NetLabTest, HostsBehindABridgeTalkUntilARuleDropsTheirTraffic) {
  if (auto why = wisko_test::netns_unavailable()) GTEST_SKIP() << "no namespaces: " << *why;
  // Declared outside the block so that the names outlive the lab, which is destroyed at the
  // block's end.
  std::vector<std::string> made;
  {
    auto lab = NetLab::create().value();
    auto a = lab->add_namespace("a").value();
    auto b = lab->add_namespace("b").value();
    auto sw = lab->add_namespace("switch").value();
    made = {a, b, sw};
    ASSERT_TRUE(lab->add_bridge(sw, "br0"));
    ASSERT_TRUE(lab->add_bridge_port(a, sw, "br0", "10.78.0.1/24"));
    ASSERT_TRUE(lab->add_bridge_port(b, sw, "br0", "10.78.0.2/24"));
    EXPECT_TRUE(datagram_arrives(a, b, "10.78.0.2"));

    ASSERT_TRUE(lab->run_ok(b, {"nft", "add", "table", "inet", "t"}));
    ASSERT_TRUE(lab->run_ok(b, {"nft", "add", "chain", "inet", "t", "input",
                                "{ type filter hook input priority 0; policy accept; }"}));
    // Only UDP from a's address is dropped, in b's input hook, so sending from `a` still succeeds
    // and just the arrival fails.
    ASSERT_TRUE(lab->run_ok(b, {"nft", "add", "rule", "inet", "t", "input", "ip", "saddr",
                                "10.78.0.1", "meta", "l4proto", "udp", "drop"}));
    EXPECT_FALSE(datagram_arrives(a, b, "10.78.0.2"));

    auto failed = lab->run(a, {"sh", "-c", "exit 3"}).value();
    EXPECT_EQ(failed.exit_code, 3);
    auto slow = lab->run(a, {"sleep", "5"}, 100ms).value();
    EXPECT_EQ(slow.exit_code, -1) << "killed at its time-out";
  }
  // This temporary lab has added no namespaces, so a name from `made` in the list can only be left
  // from the first one.
  auto left = NetLab::create().value()->run("", {"ip", "netns", "list"}).value().output;
  for (const auto& ns : made) EXPECT_EQ(left.find(ns), std::string::npos) << left;
}

}  // namespace

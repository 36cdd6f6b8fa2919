// A sender that changes networks half-way through a transfer: two nodes in network namespaces of
// their own. The receiver sits on a bridge; the sender has two links into it, one address on
// each. Half-way, the sender's first address goes, so that its packets leave from the second
// link, and the node is told that the network changed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "harness/e2e.hpp"
#include "netns/netns.hpp"
#include "wisko_base/log.hpp"

namespace {

using namespace wisko_test::e2e;
using namespace wisko_core;
using namespace std::chrono_literals;
using wisko_test::NetLab;

constexpr const char* kReceiver = "10.78.0.1";
constexpr const char* kSenderFirst = "10.78.0.2";
constexpr const char* kSenderSecond = "10.78.0.3";
constexpr std::uint64_t kFileSize = 1ull << 30;

class TransferMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = wisko_test::netns_unavailable()) GTEST_SKIP() << *why;
    wisko_base::log::init_from_env();
    lab_ = NetLab::create().value();
    s_ = lab_->add_namespace("s").value();
    r_ = lab_->add_namespace("r").value();
    first_ = lab_->add_veth(s_, r_).value();
    second_ = lab_->add_veth(s_, r_).value();
    ASSERT_TRUE(lab_->add_bridge(r_, "br0"));
    ASSERT_TRUE(lab_->add_to_bridge(r_, first_.b, "br0"));
    ASSERT_TRUE(lab_->add_to_bridge(r_, second_.b, "br0"));
    ASSERT_TRUE(lab_->add_address(r_, "br0", std::string(kReceiver) + "/24"));
    ASSERT_TRUE(lab_->add_address(s_, first_.a, std::string(kSenderFirst) + "/24"));
    ASSERT_TRUE(lab_->add_address(s_, second_.a, std::string(kSenderSecond) + "/24"));
    // While both links are up, the sender leaves from the first.
    ASSERT_TRUE(lab_->run_ok(s_, {"ip", "route", "add", std::string(kReceiver) + "/32", "dev",
                                  first_.a, "src", kSenderFirst}));

    // Threads inherit their creator's namespace: each runtime's threads, and so every socket
    // its node opens, live in that node's namespace.
    ASSERT_TRUE(wisko_test::run_in_netns(s_, [&] { rt_s_.emplace(); }));
    ASSERT_TRUE(wisko_test::run_in_netns(r_, [&] { rt_r_.emplace(); }));
    auto sender_config = test_config();
    sender_config.send.bytes_sent = handed_;
    sender_.emplace(rt_s_->io(), sender_config,
                    std::make_shared<ScriptedAuthorizer>([](const OfferSummary&) {
                      return Decision{Decision::Reject{RejectReason::not_authorized()}};
                    }));
    receiver_.emplace(rt_r_->io(), test_config(),
                      std::make_shared<ScriptedAuthorizer>([this](const OfferSummary&) {
                        return Decision{Decision::Accept{dest_}};
                      }));
    fs::create_directories(src_);
    fs::create_directories(dest_);
  }

  void TearDown() override {
    sender_.reset();
    receiver_.reset();
    rt_s_.reset();
    rt_r_.reset();
    lab_.reset();
  }

  wisko_p2p::EndpointAddr receiver_addr() {
    wisko_p2p::EndpointAddr out;
    out.id = receiver_->node().id();
    for (const auto& a : receiver_->node().addr().ip_addrs()) {
      if (a.address().to_string() == kReceiver) out.add(a);
    }
    return out;
  }

  // An nftables chain of its own in namespace `ns` on `hook`, holding `rule`.
  void add_rule(const std::string& ns, const std::string& chain, const std::string& hook,
                std::vector<std::string> rule) {
    ASSERT_TRUE(lab_->run_ok(ns, {"nft", "add", "table", "inet", "t"}));
    ASSERT_TRUE(lab_->run_ok(ns, {"nft", "add", "chain", "inet", "t", chain,
                                  "{ type filter hook " + hook + " priority 0; policy accept; }"}));
    std::vector<std::string> argv{"nft", "add", "rule", "inet", "t", chain};
    argv.insert(argv.end(), rule.begin(), rule.end());
    ASSERT_TRUE(lab_->run_ok(ns, argv));
  }

  // IP bytes the sender's namespace sent to the receiver's endpoint over UDP, counted from
  // `count_sent`.
  void count_sent(const wisko_p2p::SocketAddr& to) {
    add_rule(s_, "out", "output",
             {"ip", "daddr", to.address().to_string(), "udp", "dport", std::to_string(to.port()),
              "counter"});
  }
  std::uint64_t sent_bytes() {
    auto out = lab_->run(s_, {"nft", "list", "chain", "inet", "t", "out"});
    if (!out || !out->ok()) return 0;
    std::smatch m;
    if (!std::regex_search(out->output, m, std::regex("counter packets [0-9]+ bytes ([0-9]+)")))
      return 0;
    return std::stoull(m[1]);
  }

  std::uint64_t received_so_far(const std::string& id) {
    for (const auto& t : receiver_->node().transfers()) {
      if (t.id == id) return t.bytes_done;
    }
    return 0;
  }

  // Starts sending the file and returns its transfer id once half of it arrived.
  std::string send_half_way(const wisko_p2p::EndpointAddr& to) {
    auto tid = rt_s_->run(sender_->node().send({src_ / "big.bin"}, to));
    EXPECT_TRUE(tid) << tid.error().chain();
    if (!tid) return {};
    std::string id = wisko_base::hex::encode(*tid);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (received_so_far(id) < kFileSize / 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_GE(received_so_far(id), kFileSize / 2) << "the transfer never got half-way";
    return id;
  }

  // The sender's first address goes (its route with it), and the node is told.
  void move_sender() {
    ASSERT_TRUE(lab_->run_ok(
        s_, {"ip", "addr", "del", std::string(kSenderFirst) + "/24", "dev", first_.a}));
    rt_s_->run(sender_->node().network_change());
  }

  // Waits for both final events and checks that the file arrived whole.
  void expect_completed(const std::string& id) {
    auto sent = sender_->wait_final(id, 120s);
    auto received = receiver_->wait_final(id, 120s);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(received);
    EXPECT_EQ(sent->status, TransferStatus::completed());
    EXPECT_EQ(received->status, TransferStatus::completed());
    EXPECT_EQ(compare_trees(src_ / "big.bin", dest_ / "big.bin"), "");
  }

  // Sessions the receiver saw for transfer `id`: one offer each.
  int offers(const std::string& id) {
    int n = 0;
    for (const auto& e : receiver_->events()) {
      auto* o = std::get_if<Event::IncomingOffer>(&e.value);
      n += o && o->id == id;
    }
    return n;
  }

  bool reconnecting(const Event& e, const std::string& id) {
    auto* p = std::get_if<Event::TransferProgress>(&e.value);
    return p && p->snapshot.id == id &&
           p->snapshot.status.kind() == TransferStatus::Kind::WaitingForPeer &&
           p->snapshot.status.reason().find("reconnecting") != std::string::npos;
  }

  std::unique_ptr<NetLab> lab_;
  std::string s_, r_;
  wisko_test::VethPair first_, second_;
  TempDir dir_{"migration"};
  fs::path src_ = dir_.path() / "src", dest_ = dir_.path() / "dest";
  std::optional<Runtime> rt_s_, rt_r_;
  std::optional<TestNode> sender_, receiver_;
  // File bytes the sender's transfer layer wrote to its streams.
  std::shared_ptr<std::atomic<std::uint64_t>> handed_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(TransferMigration, SenderMovesToAnotherLinkMidTransferOnTheSameConnection) {
  write_pattern_file(src_ / "big.bin", kFileSize, 21);
  auto to = receiver_addr();
  ASSERT_EQ(to.ip_addrs().size(), 1u);
  count_sent(to.ip_addrs()[0]);
  auto id = send_half_way(to);
  ASSERT_FALSE(id.empty());
  auto moved_at = std::chrono::steady_clock::now();
  move_sender();
  expect_completed(id);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - moved_at);
  // Below the 45 s idle time-out, which a connection left on the old link would wait out; the
  // rest of the gibibyte can take half of that on a busy machine.
  EXPECT_LT(took, 40s);

  // One session: the receiver saw one offer, and the sender never reconnected.
  EXPECT_EQ(offers(id), 1);
  for (const auto& e : sender_->events()) EXPECT_FALSE(reconnecting(e, id));

  // The transfer layer wrote each byte of the file once: all that is sent again is QUIC's.
  EXPECT_EQ(handed_->load(), kFileSize);

  std::uint64_t wire = sent_bytes();
  std::cout << "[ migration ] done " << took.count() << " ms after the move; " << wire
            << " bytes sent for " << kFileSize << "\n";
  // QUIC's headers, about 43 bytes on each datagram of at most 1452, add 3.1 %, and the IP and
  // UDP headers, counted once per segmentation offload batch, 0.1 %: 1.107 GB for 1 GiB when
  // nothing is lost. Beyond that, what is sent twice stays within what was in flight when the
  // old address went (under 100 KB), and what a receiver that falls behind drops while the new
  // path's window grows: 32 MiB is far more than either.
  EXPECT_GT(wire, kFileSize);
  EXPECT_LT(wire, kFileSize + kFileSize / 25 + (32u << 20));
}

// From the sender's new network the receiver cannot be reached for a while: the moved
// connection's new path does not answer, so the sender gives it up at once, rather than after
// the idle time-out, and connects again once the receiver can be reached.
TEST_F(TransferMigration, SenderWhoseNewPathDoesNotAnswerConnectsAgain) {
  write_pattern_file(src_ / "big.bin", kFileSize, 22);
  auto id = send_half_way(receiver_addr());
  ASSERT_FALSE(id.empty());
  add_rule(r_, "in", "input", {"ip", "saddr", kSenderSecond, "meta", "l4proto", "udp", "drop"});
  auto moved_at = std::chrono::steady_clock::now();
  move_sender();
  auto gave_up = sender_->wait_for([&](const Event& e) { return reconnecting(e, id); }, 60s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - moved_at);
  ASSERT_TRUE(gave_up);
  std::cout << "[ migration ] gave the connection up " << took.count() << " ms after the move\n";
  // The idle time-out is 45 s.
  EXPECT_LT(took, 15s);

  ASSERT_TRUE(lab_->run_ok(r_, {"nft", "delete", "table", "inet", "t"}));
  expect_completed(id);
  EXPECT_EQ(offers(id), 2);
}

}  // namespace

// A receiver that stops half way and starts again in this process listens on a new port: the
// sender, still retrying the old one, reaches it once the same files are sent to its new
// address, and only what the receiver lacks goes again.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "harness/e2e.hpp"

namespace {

using namespace wisko_test::e2e;
using namespace wisko_core;
using namespace std::chrono_literals;

constexpr std::uint64_t kBig = 256ull << 20;

TEST(E2eRestart, SendingAgainReachesAReceiverThatStartedAgainElsewhere) {
  TempDir dir("e2e-restart");
  const fs::path src = dir.path() / "src", dest = dir.path() / "dest";
  fs::create_directories(dest);
  write_pattern_file(src / "big.bin", kBig, 7);

  Runtime rt;
  auto sent_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  NodeConfig sender_config = test_config();
  sender_config.send.bytes_sent = sent_bytes;
  TestNode sender(rt.io(), std::move(sender_config),
                  std::make_shared<ScriptedAuthorizer>([](const OfferSummary&) {
                    return Decision{Decision::Reject{RejectReason::not_authorized()}};
                  }));
  const auto key = wisko_p2p::SecretKey::generate();
  auto accept = [&] {
    return std::make_shared<ScriptedAuthorizer>(
        [&](const OfferSummary&) { return Decision{Decision::Accept{dest}}; });
  };
  auto receiver_config = [&] {
    NodeConfig c = test_config();
    c.secret_key = key;
    return c;
  };

  std::optional<TestNode> receiver;
  receiver.emplace(rt.io(), receiver_config(), accept());
  const auto first_addr = receiver->loopback_addr();
  auto id = rt.run(sender.node().send({src / "big.bin"}, first_addr));
  ASSERT_TRUE(id) << id.error().chain();
  const std::string hex = wisko_base::hex::encode(*id);

  const fs::path got = dest / "big.bin";
  auto size = [&] {
    std::error_code ec;
    auto n = fs::file_size(got, ec);
    return ec ? std::uint64_t{0} : std::uint64_t{n};
  };
  for (int i = 0; i < 20'000 && size() < kBig / 8; ++i) std::this_thread::sleep_for(1ms);
  receiver.reset();
  // The sender notices and retries the address it was given.
  ASSERT_TRUE(sender.wait_for(
      [&](const Event& e) {
        auto* p = std::get_if<Event::TransferProgress>(&e.value);
        return p && p->snapshot.id == hex &&
               p->snapshot.status.kind() == TransferStatus::Kind::WaitingForPeer;
      },
      20s));
  // Read once the stopped receiver's last writes, which may end after the node went (its file
  // pool finishes what it took), are in: the size no longer moves.
  std::uint64_t held = size();
  for (int still = 0, i = 0; still < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::uint64_t now = size();
    still = now == held ? still + 1 : 0;
    held = now;
  }
  ASSERT_GE(held, kBig / 8);
  ASSERT_LT(held, kBig) << "finished before it could be stopped";

  receiver.emplace(rt.io(), receiver_config(), accept());
  ASSERT_NE(receiver->loopback_addr().ip_addrs(), first_addr.ip_addrs()) << "the same port again";
  const std::uint64_t before = sent_bytes->load();
  auto again = rt.run(sender.node().send({src / "big.bin"}, receiver->loopback_addr()));
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, *id);

  auto sent = sender.wait_final(hex, 30s);
  ASSERT_TRUE(sent) << "the sender never reached the receiver's new address";
  EXPECT_EQ(sent->status, TransferStatus::completed());
  auto received = receiver->wait_final(hex, 10s);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->status, TransferStatus::completed());
  EXPECT_EQ(compare_trees(src, dest), "");
  const std::uint64_t resent = sent_bytes->load() - before;
  EXPECT_LE(resent, kBig - held + (1u << 20)) << "sent again what the receiver held";
  EXPECT_GE(resent, kBig - held - (1u << 20));
}

}  // namespace

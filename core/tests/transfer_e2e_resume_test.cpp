// Resume across processes: the receiving harness is killed half way, started again, and the same
// files sent again continue from what it holds; a file changed on the receiving disk in between
// is found by its digest and sent again.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <numeric>
#include <thread>

#include "harness/e2e.hpp"
#include "wisko_base/json.hpp"

namespace {

using namespace wisko_test::e2e;
using namespace std::chrono_literals;

constexpr std::uint64_t kBig = 128ull << 20;
// Small files the receiver must hold whole at the kill for a test of what is sent again to judge.
constexpr std::size_t kEnoughSmall = 10;

class E2eResume : public ::testing::Test {
 protected:
  E2eResume() : dir_("e2e-resume") {
    for (auto* d : {"r", "s", "dest", "src"}) fs::create_directories(at(d));
    write_pattern_file(at("src/tree/big.bin"), kBig, 1);
    write_pattern_file(at("src/tree/small/a.txt"), 1000, 2);
    write_pattern_file(at("src/tree/small/b.txt"), 0, 3);
    total_ = kBig + 1000;
  }

  fs::path at(const std::string& rel) const { return dir_.path() / rel; }

  // Starts a receiving harness and returns it with its loopback address record in a file.
  std::unique_ptr<Process> start_receiver(int round) {
    fs::remove(at("addr.json"));
    auto p = std::make_unique<Process>(
        std::vector<std::string>{harness_path(), "receive", "--data", at("r"), "--dest", at("dest"),
                                 "--addr-out", at("addr.json")},
        at("recv" + std::to_string(round) + ".out"), at("recv.err"));
    for (int i = 0; i < 500 && !fs::exists(at("addr.json")); ++i) std::this_thread::sleep_for(10ms);
    auto json = wisko_base::json::parse(wisko_test::read_file(at("addr.json")));
    EXPECT_TRUE(json) << "no address record";
    if (!json) return p;
    auto addr = wisko_p2p::EndpointAddr::from_json(*json);
    EXPECT_TRUE(addr);
    wisko_p2p::EndpointAddr lo{addr->id, {}};
    for (const auto& a : addr->ip_addrs()) {
      if (a.address().is_v4() && a.address().to_v4().is_loopback()) lo.add(a);
    }
    wisko_test::write_file(at("to.json"), wisko_base::json::dump(lo.to_json()));
    return p;
  }

  std::unique_ptr<Process> start_sender(int round) {
    return std::make_unique<Process>(
        std::vector<std::string>{harness_path(), "send", "--data", at("s"), "--to", at("to.json"),
                                 at("src/tree")},
        at("send" + std::to_string(round) + ".out"), at("send" + std::to_string(round) + ".err"));
  }

  // A count the sender of `round` printed as it ended, as "key=N".
  std::uint64_t sender_count(int round, const std::string& key) {
    const std::string prefix = key + "=";
    for (const auto& line : read_lines(at("send" + std::to_string(round) + ".err"))) {
      if (line.starts_with(prefix)) return std::stoull(line.substr(prefix.size()));
    }
    ADD_FAILURE() << "no " << key << " from sender " << round;
    return 0;
  }
  std::uint64_t bytes_sent(int round) { return sender_count(round, "file_bytes_sent"); }

  // Runs a first round that the receiver does not survive: killed once it holds half of the big
  // file. Returns how much of it the receiver kept.
  std::uint64_t interrupted_round() {
    auto receiver = start_receiver(1);
    auto sender = start_sender(1);
    fs::path big = at("dest/tree/big.bin");
    std::error_code ec;
    // Waiting for every small file would race the big one, which may end first on a slow
    // (sanitized) build: the kill comes at half the big file, and what counts as held is what
    // the receiver holds then.
    const std::size_t enough_small = std::min(small_files_.size(), kEnoughSmall);
    for (int i = 0; i < 60'000; ++i) {
      if (fs::file_size(big, ec) >= kBig / 2 && !ec && whole_small().size() >= enough_small) break;
      std::this_thread::sleep_for(500us);
    }
    receiver->kill(SIGKILL);
    receiver->wait(5s);
    sender->kill(SIGTERM);
    EXPECT_EQ(sender->wait(10s), std::optional<int>(1));
    std::uint64_t held = fs::file_size(big, ec);
    EXPECT_GE(held, kBig / 4);
    EXPECT_LT(held, kBig) << "finished before it could be interrupted";
    return held;
  }

  // The small files the receiver holds whole, by their size.
  std::vector<std::uint64_t> whole_small() const {
    std::vector<std::uint64_t> sizes;
    for (const auto& [name, size] : small_files_) {
      std::error_code e;
      if (fs::file_size(at("dest/tree/" + name), e) == size && !e) sizes.push_back(size);
    }
    return sizes;
  }

  // Sends the same files again to a restarted receiver, to the end.
  void final_round() {
    auto receiver = start_receiver(2);
    auto sender = start_sender(2);
    EXPECT_EQ(sender->wait(120s), std::optional<int>(0));
    EXPECT_EQ(compare_trees(at("src/tree"), at("dest/tree")), "");
    EXPECT_FALSE(fs::exists(at("dest/tree (2)")));
  }

  TempDir dir_;
  std::uint64_t total_ = 0;
  // Small files (below the tree, with their sizes) that the receiver may hold whole when it is
  // killed.
  std::vector<std::pair<std::string, std::uint64_t>> small_files_;
};

TEST_F(E2eResume, RestartedReceiverGetsOnlyWhatItLacks) {
  std::uint64_t held = interrupted_round();
  final_round();
  std::uint64_t again = bytes_sent(2);
  EXPECT_LE(again, total_ - held + (1u << 20)) << "resent what the receiver held";
  EXPECT_GE(again, total_ - held - (1u << 20));
}

// Files verified shortly before the kill may be missing from the saved record; held whole, they
// are checked by their digest and not sent again.
TEST_F(E2eResume, FilesHeldWholeAtTheKillAreNotSentAgain) {
  constexpr std::uint64_t kSmall = 8192;
  for (std::uint32_t i = 0; i < 300; ++i) {
    auto name = "many/f" + std::to_string(i);
    write_pattern_file(at("src/tree/" + name), kSmall, 10 + i);
    small_files_.emplace_back(name, kSmall);
    total_ += kSmall;
  }
  small_files_.emplace_back("small/a.txt", 1000);
  const std::uint64_t held = interrupted_round();
  const auto whole = whole_small();
  ASSERT_GE(whole.size(), kEnoughSmall) << "too few small files held at the kill to judge";
  const std::uint64_t held_small = std::accumulate(whole.begin(), whole.end(), std::uint64_t{0});
  final_round();
  EXPECT_LE(bytes_sent(2), total_ - held - held_small + (1u << 20))
      << "sent again what the receiver held";
  // Counted by file, so that not one small file sent again hides in the slack the big file's
  // resume point needs: what goes is the rest of the big file and each small file not held
  // whole (the empty one has no bytes to send).
  EXPECT_EQ(sender_count(2, "files_sent"), 1 + (small_files_.size() - whole.size()))
      << "small files held whole were sent again";
}

TEST_F(E2eResume, FileChangedOnTheReceivingDiskIsSentAgain) {
  std::uint64_t held = interrupted_round();
  {
    std::fstream f(at("dest/tree/big.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    char c = 0;
    f.get(c);
    f.seekp(1000);
    f.put(static_cast<char>(~c));
  }
  final_round();
  // The held part did not match its digest: the whole file went again.
  EXPECT_GE(bytes_sent(2), total_ - held + kBig - (1u << 20));
}

}  // namespace

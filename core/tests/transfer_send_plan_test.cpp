// The parts of sending that need no network: the jobs after an acceptance, the worker count,
// the pauses between attempts, and how a pause ends.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "transfer/send.hpp"
#include "wisko_core/config.hpp"

namespace wisko_core::transfer {
namespace {

using std::chrono::milliseconds;
namespace asio = boost::asio;

Manifest manifest_of(std::vector<std::uint64_t> sizes) {
  Manifest m;
  m.root_name = "r";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    m.files.push_back({"r/f" + std::to_string(i), sizes[i], std::nullopt});
    m.total_bytes += sizes[i];
  }
  return m;
}

struct JobCase {
  const char* name;
  std::vector<std::uint64_t> sizes;
  std::vector<ResumeEntry> resume;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> jobs;  // index, offset
  std::uint64_t bytes_done;
  std::uint32_t files_done;
};

TEST(SendPlan, JobsFollowTheResumeList) {
  const JobCase cases[] = {
      {"nothing held", {10, 20}, {}, {{0, 0}, {1, 0}}, 0, 0},
      {"all complete", {10, 20}, {{0, 10, true}, {1, 20, true}}, {}, 30, 2},
      {"partial and complete",
       {10, 20, 30},
       {{0, 4, false}, {1, 20, true}, {2, 0, false}},
       {{0, 4}, {2, 0}},
       24,
       1},
      {"offset beyond size starts again", {10}, {{0, 11, false}}, {{0, 0}}, 0, 0},
      {"offset equal to size sends only the digest", {10}, {{0, 10, false}}, {{0, 10}}, 10, 0},
      {"index beyond the files is ignored", {10}, {{5, 3, true}}, {{0, 0}}, 0, 0},
      {"later entry wins", {10}, {{0, 10, true}, {0, 3, false}}, {{0, 3}}, 3, 0},
      {"empty file", {0}, {{0, 0, false}}, {{0, 0}}, 0, 0},
  };
  for (const auto& c : cases) {
    FileJobs got = plan_file_jobs(manifest_of(c.sizes), c.resume);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> jobs;
    for (const auto& j : got.jobs) {
      EXPECT_FALSE(j.retried) << c.name;
      jobs.push_back({j.index, j.offset});
    }
    EXPECT_EQ(jobs, c.jobs) << c.name;
    EXPECT_EQ(got.bytes_done, c.bytes_done) << c.name;
    EXPECT_EQ(got.files_done, c.files_done) << c.name;
  }
}

TEST(SendPlan, WorkerCount) {
  EXPECT_EQ(worker_count(3, 4), 3u);
  EXPECT_EQ(worker_count(10, 4), 4u);
  EXPECT_EQ(worker_count(0, 4), 1u);  // one worker finds the queue empty and ends
  EXPECT_EQ(worker_count(5, 0), 1u);
}

TEST(SendPlan, PausesGrowWithAttempts) {
  SendOptions o;
  const std::pair<std::uint32_t, milliseconds> cases[] = {
      {1, milliseconds{2'000}},   {5, milliseconds{2'000}},       {6, milliseconds{5'000}},
      {20, milliseconds{5'000}},  {21, milliseconds{15'000}},     {40, milliseconds{15'000}},
      {41, milliseconds{30'000}}, {20'000, milliseconds{30'000}},
  };
  for (auto [attempt, pause] : cases) EXPECT_EQ(backoff_pause(o, attempt), pause) << attempt;
}

class SleepBackoff : public ::testing::Test {
 protected:
  // Runs `sleep_backoff` for `pause` while `during` acts on the state after 20 ms; returns
  // its result and how long it took.
  template <class Fn>
  std::pair<bool, milliseconds> run(milliseconds pause, Fn during) {
    auto state = TransferState::create({}, Direction::Send, {}, "r", std::nullopt);
    asio::io_context io;
    asio::steady_timer t(io, milliseconds{20});
    t.async_wait([&](auto) { during(*state); });
    auto start = std::chrono::steady_clock::now();
    auto f = asio::co_spawn(io, sleep_backoff(*state, pause), asio::use_future);
    io.run();
    return {f.get(),
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)};
  }
};

TEST_F(SleepBackoff, ElapsesWhenNothingHappens) {
  auto [woken, took] = run(milliseconds{60}, [](TransferState&) {});
  EXPECT_FALSE(woken);
  EXPECT_GE(took, milliseconds{60});
}

TEST_F(SleepBackoff, WakeCutsItShort) {
  auto [woken, took] = run(milliseconds{10'000}, [](TransferState& s) { s.wake.notify_one(); });
  EXPECT_TRUE(woken);
  EXPECT_LT(took, milliseconds{5'000});
}

TEST_F(SleepBackoff, CancelEndsItWithoutWake) {
  auto [woken, took] = run(milliseconds{10'000}, [](TransferState& s) { s.cancel.cancel(); });
  EXPECT_FALSE(woken);
  EXPECT_LT(took, milliseconds{5'000});
}

TEST(SleepBackoffPermit, WakeGivenEarlierEndsTheNextPauseAtOnce) {
  auto state = TransferState::create({}, Direction::Send, {}, "r", std::nullopt);
  state->wake.notify_one();  // while the sender was connecting
  asio::io_context io;
  auto f = asio::co_spawn(io, sleep_backoff(*state, milliseconds{10'000}), asio::use_future);
  auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_TRUE(f.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds{5'000});
}

TEST(NodeConfig, EndpointSettings) {
  NodeConfig c;
  c.bind_port = 4242;
  c.mdns = false;
  c.relays = RelayChoice::custom({*wisko_p2p::RelayUrl::parse("https://relay.example")});
  auto e = endpoint_config(c);
  EXPECT_EQ(e.alpns, std::vector<std::string>{"wisko/1"});
  EXPECT_EQ(e.transport.idle_timeout, milliseconds{45'000});
  EXPECT_EQ(e.transport.keep_alive, milliseconds{10'000});
  EXPECT_EQ(e.transport.max_peer_bidi_streams, 256u);
  EXPECT_EQ(e.transport.stream_receive_window, 32u << 20);
  EXPECT_EQ(e.transport.connection_receive_window, 128u << 20);
  EXPECT_EQ(e.transport.send_window, 128u << 20);
  EXPECT_EQ(e.bind_port, std::optional<std::uint16_t>(4242));
  EXPECT_FALSE(e.local_discovery);
  EXPECT_EQ(e.discovery_service, "wisko");
  EXPECT_EQ(e.secret_key.public_key(), c.secret_key.public_key());
  ASSERT_EQ(e.relays.kind, wisko_p2p::RelayChoice::Kind::Custom);
  ASSERT_EQ(e.relays.urls.size(), 1u);
  EXPECT_EQ(e.relays.urls[0].text(), "https://relay.example/");

  c.relays = RelayChoice::disabled();
  EXPECT_EQ(endpoint_config(c).relays.kind, wisko_p2p::RelayChoice::Kind::Disabled);
  c.relays = RelayChoice::default_relays();
  EXPECT_EQ(endpoint_config(c).relays.kind, wisko_p2p::RelayChoice::Kind::Default);
  c.relays = RelayChoice::custom({});
  EXPECT_EQ(endpoint_config(c).relays.kind, wisko_p2p::RelayChoice::Kind::Custom);
  EXPECT_TRUE(endpoint_config(c).relays.urls.empty());
}

}  // namespace
}  // namespace wisko_core::transfer

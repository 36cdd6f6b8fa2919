// The schedule by which a connection tries a failed direct path again, on the records the
// connection keeps and the transport's own default pauses.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "direct_backoff.hpp"
#include "endpoint_state.hpp"

namespace {

using namespace std::chrono_literals;
using wisko_p2p::SocketAddr;
using wisko_p2p::TransportConfig;
using wisko_p2p::detail::ConnCore;
using wisko_p2p::detail::direct_path_failed;
using wisko_p2p::detail::direct_path_waits;
using wisko_p2p::detail::direct_retry_pause;
using wisko_p2p::detail::forget_direct_failures;
using wisko_p2p::detail::next_direct_try;
using Paths = decltype(ConnCore::failed_paths);
using Pauses = std::vector<std::chrono::milliseconds>;

constexpr std::uint64_t kMs = NGTCP2_MILLISECONDS;
constexpr std::uint64_t kT0 = 1'000'000 * kMs;

std::uint64_t ns(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(d.count()) * kMs;
}

SocketAddr addr(std::uint16_t port) {
  return SocketAddr(boost::asio::ip::address_v4::loopback(), port);
}

TEST(DirectBackoff, PausesGrowByTheSettingsAndStopAtTheLast) {
  struct Case {
    Pauses pauses;
    std::vector<std::chrono::milliseconds> expected;  // after the 1st, 2nd, ... failure
  };
  const std::vector<Case> cases{
      {TransportConfig{}.direct_retry_pauses, {5s, 30s, 2min, 10min, 10min, 10min}},
      {{100ms, 1s}, {100ms, 1s, 1s, 1s}},
      {{7s}, {7s, 7s, 7s}},
      {{}, {5s, 5s, 5s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pauses.size() << " pauses");
    Paths paths;
    const SocketAddr a = addr(4000);
    std::uint64_t now = kT0;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(direct_retry_pause(c.pauses, i), c.expected[i]);
      EXPECT_EQ(direct_path_failed(paths, a, c.pauses, now), c.expected[i]);
      EXPECT_EQ(paths.at(a).failures, i + 1);
      EXPECT_EQ(paths.at(a).retry_at, now + ns(c.expected[i]));
      // Fails again as soon as its pause is over.
      now = paths.at(a).retry_at;
    }
  }
}

TEST(DirectBackoff, APathIsTriedAgainWhenItsPauseIsOver) {
  const Pauses pauses = TransportConfig{}.direct_retry_pauses;
  Paths paths;
  const SocketAddr a = addr(4000), b = addr(4001), never = addr(4002);
  direct_path_failed(paths, a, pauses, kT0);           // 5 s
  direct_path_failed(paths, b, pauses, kT0);           // 5 s, then
  direct_path_failed(paths, b, pauses, kT0 + ns(5s));  // 30 s
  EXPECT_FALSE(direct_path_waits(paths, never, kT0));
  EXPECT_TRUE(direct_path_waits(paths, a, kT0));
  EXPECT_TRUE(direct_path_waits(paths, a, kT0 + ns(5s) - 1));
  EXPECT_FALSE(direct_path_waits(paths, a, kT0 + ns(5s)));
  EXPECT_TRUE(direct_path_waits(paths, b, kT0 + ns(5s)));
  EXPECT_TRUE(direct_path_waits(paths, b, kT0 + ns(35s) - 1));
  EXPECT_FALSE(direct_path_waits(paths, b, kT0 + ns(35s)));
  // A path's failures stay counted after its pause: it is tried, and fails for longer.
  EXPECT_EQ(direct_path_failed(paths, a, pauses, kT0 + ns(1h)), 30s);

  // The probe round comes when the first pause still running ends, if that is sooner.
  Paths fresh;
  direct_path_failed(fresh, a, pauses, kT0);                // until kT0 + 5 s
  direct_path_failed(fresh, b, Pauses{1s}, kT0 - ns(10s));  // over already
  EXPECT_EQ(next_direct_try(fresh, kT0 + ns(60s), kT0), kT0 + ns(5s));
  EXPECT_EQ(next_direct_try(fresh, kT0 + ns(2s), kT0), kT0 + ns(2s));
  EXPECT_EQ(next_direct_try(fresh, kT0 + ns(60s), kT0 + ns(5s)), kT0 + ns(60s));
  EXPECT_EQ(next_direct_try(Paths{}, kT0 + ns(60s), kT0), kT0 + ns(60s));
}

TEST(DirectBackoff, ANetworkChangeClearsThePauses) {
  const Pauses pauses = TransportConfig{}.direct_retry_pauses;
  Paths paths;
  const SocketAddr a = addr(4000), b = addr(4001);
  for (int i = 0; i < 5; ++i) direct_path_failed(paths, a, pauses, kT0);
  direct_path_failed(paths, b, pauses, kT0);
  ASSERT_TRUE(direct_path_waits(paths, a, kT0 + ns(1min)));

  EXPECT_TRUE(forget_direct_failures(paths));
  EXPECT_TRUE(paths.empty());
  EXPECT_FALSE(direct_path_waits(paths, a, kT0));
  EXPECT_FALSE(direct_path_waits(paths, b, kT0));
  // Back from the first pause.
  EXPECT_EQ(direct_path_failed(paths, a, pauses, kT0), 5s);
  // Nothing to forget on a second change.
  paths.clear();
  EXPECT_FALSE(forget_direct_failures(paths));
}

}  // namespace

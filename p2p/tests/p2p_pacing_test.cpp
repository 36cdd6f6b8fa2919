// The send loop's pacer and its bound on bytes in flight, on the statistics ngtcp2 reports.

#include <gtest/gtest.h>

#include "endpoint_state.hpp"

namespace {

using wisko_p2p::detail::InflightCap;
using wisko_p2p::detail::Pacer;

constexpr ngtcp2_tstamp kMs = NGTCP2_MILLISECONDS;
constexpr std::uint64_t kQuantum = 64 * 1024;
constexpr double kRate = 0.5;  // bytes per nanosecond: 500 MB/s

TEST(Pacer, KeepsItsScheduleWhenATurnComesLate) {
  Pacer p;
  const ngtcp2_tstamp t0 = 1000 * kMs;
  // After a quiet spell: two quanta at once, then nothing until a whole quantum may go.
  EXPECT_EQ(p.allowance(t0, kRate, kQuantum), 2 * kQuantum);
  p.sent(2 * kQuantum);
  EXPECT_EQ(p.allowance(t0 + 1000, kRate, kQuantum), 0u);
  const ngtcp2_tstamp due = p.next(kRate, kQuantum);
  EXPECT_NEAR(static_cast<double>(due - t0), kQuantum / kRate, 2.0);

  // On time: one quantum. 40 us late: that much more, so the rate over both turns holds.
  EXPECT_GE(p.allowance(due, kRate, kQuantum), kQuantum);
  p.sent(kQuantum);
  const ngtcp2_tstamp late = p.next(kRate, kQuantum) + 40'000;
  const std::uint64_t allowed = p.allowance(late, kRate, kQuantum);
  EXPECT_NEAR(static_cast<double>(allowed), kQuantum + 40'000 * kRate, 2.0);
  p.sent(allowed);

  // However late, never more than one quantum made up.
  EXPECT_EQ(p.allowance(late + 1000 * kMs, kRate, kQuantum), 2 * kQuantum);
}

TEST(Pacer, WithoutARateNothingIsHeldBack) {
  Pacer p;
  EXPECT_EQ(p.allowance(kMs, 0.0, kQuantum), UINT64_MAX);
  p.sent(10 * kQuantum);
  EXPECT_EQ(p.allowance(kMs, 0.0, kQuantum), UINT64_MAX);
}

ngtcp2_conn_stat path_stat(double bw_bytes_per_s, double pacing_gain) {
  ngtcp2_conn_stat st{};
  st.min_rtt = 50 * kMs;
  st.smoothed_rtt = 50 * kMs;
  st.delivery_rate_sec = static_cast<std::uint64_t>(bw_bytes_per_s);
  st.pacing_rate = pacing_gain * bw_bytes_per_s / NGTCP2_SECONDS;
  st.max_tx_udp_payload_size = 1452;
  st.send_quantum = 2 * 1452;
  return st;
}

TEST(InflightCap, BoundsOnlyOnceTheControllerHasLeftItsStartup) {
  constexpr double kBw = 12.5e6;  // 100 Mbit/s
  InflightCap cap;
  ngtcp2_conn_stat none{};
  none.min_rtt = UINT64_MAX;
  cap.update(none, kMs);
  EXPECT_EQ(cap.limit(), UINT64_MAX) << "no round trip yet";

  ngtcp2_tstamp ts = 10 * kMs;
  cap.update(path_stat(kBw, 2.89), ts);
  EXPECT_EQ(cap.limit(), UINT64_MAX) << "startup";

  // Steady: over 1.15 bandwidth-delay products (625 KB at 50 ms) by a few packets.
  for (int i = 0; i < 20; ++i) cap.update(path_stat(kBw, i % 8 == 0 ? 1.25 : 1.0), ts += 50 * kMs);
  const double bdp = kBw * 0.050;
  EXPECT_GT(static_cast<double>(cap.limit()), 1.15 * bdp);
  EXPECT_LT(static_cast<double>(cap.limit()), 1.40 * bdp);

  // A congestion state reset (a new path) starts over.
  cap.update(none, ts += kMs);
  EXPECT_EQ(cap.limit(), UINT64_MAX);
}

TEST(InflightCap, LeavesASlowFlowMoreRoomOverItsProductThanAFastOne) {
  // What lets two flows on one bottleneck even out: the packets over the products are the same.
  auto headroom = [](double bw) {
    InflightCap cap;
    ngtcp2_tstamp ts = 10 * kMs;
    cap.update(path_stat(bw, 2.89), ts);
    for (int i = 0; i < 20; ++i) cap.update(path_stat(bw, 1.0), ts += 50 * kMs);
    return static_cast<double>(cap.limit()) / (bw * 0.050);
  };
  EXPECT_GT(headroom(4e6), headroom(8e6) + 0.02);
}

TEST(InflightCap, EndsAStartupThatTheControllerDoesNotEnd) {
  // The controller's pacing rate stays at its first value, far above the path's, while the
  // delivery rate has long stopped growing.
  constexpr double kBw = 12.5e6;
  InflightCap cap;
  ngtcp2_tstamp ts = 10 * kMs;
  auto st = path_stat(kBw, 1.0);
  st.pacing_rate = 42e6 / NGTCP2_SECONDS;
  cap.update(st, ts);
  EXPECT_EQ(cap.limit(), UINT64_MAX);
  for (int i = 0; i < 4; ++i) cap.update(st, ts += 50 * kMs);
  EXPECT_LT(static_cast<double>(cap.limit()), 1.4 * kBw * 0.050);
}

TEST(InflightCap, TakesADeliveryRateAsAtMostTwiceTheRateSent) {
  // After a congestion state reset (a move to a new path), delivery rates a thousand times what
  // was sent: the bound stays near the products of what was sent.
  constexpr double kBw = 12.5e6;
  InflightCap cap;
  ngtcp2_tstamp ts = 10 * kMs;
  std::uint64_t sent = 0;
  auto round = [&](double delivered) {
    sent += static_cast<std::uint64_t>(kBw * 0.050);
    cap.update(path_stat(delivered, 1.0), ts += 50 * kMs, sent);
  };
  for (int i = 0; i < 12; ++i) round(kBw);
  const double bdp = kBw * 0.050;
  EXPECT_LT(static_cast<double>(cap.limit()), 1.40 * bdp);

  ngtcp2_conn_stat none{};
  none.min_rtt = UINT64_MAX;
  cap.update(none, ts += kMs, sent);
  for (int i = 0; i < 12; ++i) round(1000 * kBw);
  EXPECT_LT(static_cast<double>(cap.limit()), 2 * 1.40 * bdp);
}

}  // namespace

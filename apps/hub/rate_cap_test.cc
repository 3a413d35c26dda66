/*
 * Drives RateCap with lists of robot times and checks which packets go. The first test pins single
 * decisions at the edges of the early allowance and after gaps; the second checks only the total
 * over a long jittered stream, where small timing errors would add up.
 */
#include "apps/hub/rate_cap.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorl::hub {
namespace {

TEST(HubRateCap, SendsAtMostTheCapAndAtTheCapDespiteJitter) {
  const struct {
    // At 2 Hz the period is 500'000 us and the allowance 50'000: 440'000 is refused, 460'000 goes,
    // and the due time moves to 1'000'000, not 960'000, so 940'000 is refused.
    const char* what;
    double hz;
    std::vector<uint64_t> times;  // robot times of the packets, us
    std::vector<bool> sent;
  } cases[] = {
      {"no cap sends all", 0, {0, 1, 2}, {true, true, true}},
      {"a 100 Hz stream capped at 2 Hz: one per 500 ms",
       2,
       {0, 10'000, 440'000, 460'000, 500'000, 940'000, 960'000},
       {true, false, false, true, false, false, true}},
      {"a tenth of a period early is on time (no halving by jitter)",
       10,
       {0, 95'000, 195'000, 290'000, 380'000},
       {true, true, true, true, false}},
      {"a late packet (a gap in the stream) is not followed early",
       10,
       {0, 120'000, 195'000, 200'000, 300'000},
       {true, true, false, true, true}},
      {"after a pause the period starts from the packet that went",
       2,
       {0, 5'000'000, 5'100'000, 5'500'000},
       {true, true, false, true}},
      {"a stream slower than its cap loses nothing", 50, {0, 100'000, 200'000}, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RateCap cap;
    cap.Set(c.hz);
    EXPECT_EQ(cap.capped(), c.hz > 0);
    ASSERT_EQ(c.times.size(), c.sent.size());
    for (size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_EQ(cap.Take(c.times[i]), c.sent[i]) << "packet at " << c.times[i];
    }
  }
}

TEST(HubRateCap, TheLongRunRateStaysWithinTheCap) {
  // 1 kHz with 300 us of jitter, capped at 30 Hz, for 10 s.
  RateCap cap;
  cap.Set(30);
  int sent = 0;
  for (uint64_t i = 0; i < 10'000; ++i) sent += cap.Take(i * 1000 + (i * 7919) % 300);
  // The period is 33'333 us, so 10 s hold 300 periods, plus the first packet.
  EXPECT_LE(sent, 301);
  EXPECT_GE(sent, 295);
}

}  // namespace
}  // namespace quorl::hub

#include "host/clock_offset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace quorl::host {
namespace {

TEST(ClockOffset, FindsAKnownOffsetAndDriftWithinItsUncertainty) {
  // The robot's clock: 5 s ahead and 50 ppm fast; pings each way take 20 us
  // to 2 ms, drawn apart, once every 100 ms for 30 s.
  const auto robot = [](double host) { return host * (1 + 50e-6) + 5e6; };
  std::mt19937 random(7);
  std::uniform_real_distribution<double> delay(20, 2000);
  ClockOffset offset;
  double host = 1e9;
  for (int i = 0; i < 300; ++i, host += 1e5) {
    const double out = delay(random), back = delay(random);
    ASSERT_TRUE(offset.Add(static_cast<int64_t>(host), static_cast<int64_t>(robot(host + out)),
                           static_cast<int64_t>(host + out + back)));
  }
  for (double later : {0.0, 5e6}) {  // now, and 5 s on without a sample
    const double at = host + later;
    const ClockOffset::Estimate e = offset.At(static_cast<int64_t>(at));
    ASSERT_TRUE(e.valid);
    const double truth = robot(at) - at;
    EXPECT_LE(std::fabs(e.offsetUs - truth), e.uncertaintyUs) << later;
    EXPECT_LT(e.uncertaintyUs, 500) << later;
    EXPECT_NEAR(e.driftPpm, 50, 10);
  }
}

TEST(ClockOffset, FewSamplesGiveTheRoundTripsBoundsAndNoDrift) {
  ClockOffset offset;
  EXPECT_FALSE(offset.At(0).valid);
  EXPECT_FALSE(offset.Add(1000, 5, 999));  // an answer before its ping
  EXPECT_EQ(offset.size(), 0u);
  ASSERT_TRUE(offset.Add(1000, 7000, 1200));  // robot read somewhere in [1000, 1200]
  ClockOffset::Estimate e = offset.At(1100);
  ASSERT_TRUE(e.valid);
  EXPECT_DOUBLE_EQ(e.offsetUs, 5900);
  EXPECT_DOUBLE_EQ(e.uncertaintyUs, 100);
  EXPECT_DOUBLE_EQ(e.driftPpm, 0);
  // A shorter round trip within the same second replaces it.
  ASSERT_TRUE(offset.Add(500000, 505910, 500020));
  EXPECT_EQ(offset.size(), 1u);
  e = offset.At(500010);
  EXPECT_DOUBLE_EQ(e.offsetUs, 5900);
  EXPECT_DOUBLE_EQ(e.uncertaintyUs, 10);
  // A longer one does not.
  ASSERT_TRUE(offset.Add(600000, 609000, 602000));
  EXPECT_DOUBLE_EQ(offset.At(500010).uncertaintyUs, 10);
  // A second later: a sample of its own, still too close for a drift.
  ASSERT_TRUE(offset.Add(1200000, 1205910, 1200040));
  EXPECT_EQ(offset.size(), 2u);
  EXPECT_DOUBLE_EQ(offset.At(1200020).driftPpm, 0);
}

}  // namespace
}  // namespace quorl::host

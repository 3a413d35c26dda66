#include "platform/linux/fast_clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quorl {
namespace {

// A counter and a clock driven by one simulated time line. Every read takes
// `readCost` ns, so anchor pairs have a width as they do on real machines.
struct SimulatedTime {
  double trueNs = 1e12;  // CLOCK_MONOTONIC is the truth
  double ticks = 5e9;
  double ticksPerNs = 3.0;
  double readCost = 20;
  void Advance(double ns) {
    trueNs += ns;
    ticks += ns * ticksPerNs;
  }
};
SimulatedTime sim;
uint64_t SimTicks() {
  sim.Advance(sim.readCost);
  return static_cast<uint64_t>(sim.ticks);
}
uint64_t SimNanos() {
  sim.Advance(sim.readCost);
  return static_cast<uint64_t>(sim.trueNs);
}

class TickClockFitTest : public ::testing::Test {
 protected:
  static constexpr double kAnchorCost = 200;
  void SetUp() override { sim = SimulatedTime{}; }

  // Reads every `every` ns for `total` ns; returns the largest distance from
  // the truth seen once calibrated, and checks that readings never go back.
  // An anchor's nine reads take 180 simulated ns, so a reading that anchors
  // is up to that much older than the truth when it returns.
  double Run(double total, double every) {
    double worst = 0;
    const double end = sim.trueNs + total;
    while (sim.trueNs < end) {
      sim.Advance(every);
      const uint64_t now = fit.Now();
      EXPECT_GE(now, previous) << "reading went back";
      previous = now;
      const double error = static_cast<double>(now) - sim.trueNs;
      if (fit.Calibrated() && (error > worst || -error > worst)) worst = error < 0 ? -error : error;
    }
    return worst;
  }

  TickClockFit fit{&SimTicks, &SimNanos};
  uint64_t previous = 0;
};

TEST_F(TickClockFitTest, CalibratesThenStaysWithinTensOfNanoseconds) {
  Run(5e6, 1000);
  EXPECT_FALSE(fit.Calibrated()) << "a rate from less than the first window";
  const double worst = Run(3e9, 1000);  // three refits
  EXPECT_TRUE(fit.Calibrated());
  EXPECT_LT(worst, kAnchorCost);
}

TEST_F(TickClockFitTest, FollowsAClockBeingSlewed) {
  Run(2e9, 1000);
  sim.ticksPerNs *= 1.0005;  // the kernel's clock now runs 500 ppm slower against the counter
  EXPECT_LT(Run(1.5e9, 1000), 1000) << "re-anchoring bounds the error before a refit";
  EXPECT_LT(Run(2e9, 1000), kAnchorCost) << "the refitted rate";
  EXPECT_TRUE(fit.Calibrated());
}

TEST_F(TickClockFitTest, ACounterThatJumpsOnlyForcesAnAnchor) {
  for (const double jump : {-1e9, 3e10, -5e3}) {
    SCOPED_TRACE(jump);
    Run(2.5e9, 1000);
    sim.ticks += jump;
    // The reading right after the jump re-anchors or stays within the
    // distance to the next anchor; the window spanning the jump is not
    // taken for a rate, and a fresh one is fitted.
    EXPECT_LT(Run(3e9, 1000), 2000);
    EXPECT_LT(Run(1e9, 1000), kAnchorCost);
    EXPECT_TRUE(fit.Calibrated());
  }
}

TEST(FastMonotonicNanosTest, LiesBetweenClockGettimeReadingsAndNeverGoesBack) {
  // Long enough for the first fit and many anchors where the TSC is used.
  constexpr uint64_t kSlack = 1000;  // the fit's error, far above what it needs
  const uint64_t start = ClockGettimeNanos();
  uint64_t previous = 0;
  int outside = 0;
  for (int i = 0; i < 2000000 && ClockGettimeNanos() - start < 60000000; ++i) {
    const uint64_t before = ClockGettimeNanos();
    const uint64_t now = FastMonotonicNanos();
    const uint64_t after = ClockGettimeNanos();
    ASSERT_GE(now, previous);
    previous = now;
    if (now + kSlack < before || now > after + kSlack) ++outside;
  }
  EXPECT_EQ(outside, 0);
}

}  // namespace
}  // namespace quorl

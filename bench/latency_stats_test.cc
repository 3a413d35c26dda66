/*
 * Checks the nearest-rank percentile against known ranks, then the summary built on it. The inputs
 * are the integers 1 to n, so the sample at rank k is k itself and an expected value can be read
 * directly as a rank.
 */
#include "bench/latency_stats.h"

#include <gtest/gtest.h>

#include <numeric>

namespace quorl::bench {
namespace {

std::vector<int64_t> OneTo(int64_t n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 1);
  return v;
}

TEST(NearestRank, PicksTheSmallestSampleCoveringTheFraction) {
  struct Case {
    int64_t n;
    int64_t perTenThousand;
    int64_t expected;
  } cases[] = {
      {100, 5000, 50},  {100, 9900, 99},  // not 100: the rank is exact, not rounded up
      {100, 9990, 100}, {1000, 9990, 999}, {20000, 9990, 19980},
      {3, 5000, 2},     {1, 9990, 1},      {10, 10000, 10},
  };
  // For n=3 at 5000 the rank is (15000 + 9999) / 10000 = 2, the middle sample.
  for (const Case& c : cases) {
    EXPECT_EQ(NearestRank(OneTo(c.n), c.perTenThousand), c.expected)
        << "n=" << c.n << " q=" << c.perTenThousand;
  }
}

TEST(Summarise, SortsThenReportsPercentilesAndMax) {
  std::vector<int64_t> v = OneTo(1000);
  // Descending input, so the ranks come out right only if Summarise sorts.
  std::reverse(v.begin(), v.end());
  LatencySummary s = Summarise(v);
  EXPECT_EQ(s.count, 1000);
  EXPECT_EQ(s.p50, 500);
  EXPECT_EQ(s.p99, 990);
  EXPECT_EQ(s.p999, 999);
  EXPECT_EQ(s.max, 1000);

  // No sample exists to take a percentile or maximum from, so the zero defaults must come back.
  std::vector<int64_t> empty;
  LatencySummary z = Summarise(empty);
  EXPECT_EQ(z.count, 0);
  EXPECT_EQ(z.max, 0);
}

}  // namespace
}  // namespace quorl::bench

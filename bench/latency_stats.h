// Percentiles of latency samples, shared by the ZeroMQ baseline and Quorl's
// latency cases so that both sides are summarised the same way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorl::bench {

struct LatencySummary {
  int64_t count = 0;
  int64_t p50 = 0;  // same unit as the samples
  int64_t p99 = 0;
  int64_t p999 = 0;
  int64_t max = 0;
};

// Nearest-rank percentile of sorted samples: the smallest sample with at
// least `perTenThousand`/10000 of the samples at or below it. Integer
// arithmetic, because 0.99 * 100 in doubles rounds up to the 100th sample.
// REQUIRES: `sorted` is not empty and ascending; 0 < perTenThousand <= 10000.
inline int64_t NearestRank(const std::vector<int64_t>& sorted, int64_t perTenThousand) {
  int64_t n = static_cast<int64_t>(sorted.size());
  int64_t rank = (n * perTenThousand + 9999) / 10000;  // 1-based, rounded up
  rank = std::clamp<int64_t>(rank, 1, n);
  return sorted[static_cast<size_t>(rank - 1)];
}

// Sorts `samples` in place. An empty input gives a summary of zeros.
inline LatencySummary Summarise(std::vector<int64_t>& samples) {
  LatencySummary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.count = static_cast<int64_t>(samples.size());
  s.p50 = NearestRank(samples, 5000);
  s.p99 = NearestRank(samples, 9900);
  s.p999 = NearestRank(samples, 9990);
  s.max = samples.back();
  return s;
}

}  // namespace quorl::bench

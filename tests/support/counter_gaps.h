// The stream counters of a run, as the tests that follow a demo stream across
// a hub or JetStream read them: how many did not rise (duplicates or a
// reordering) and how many were jumped over (losses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorl::testing {

// {counters that did not rise, counters jumped over}.
inline std::pair<uint64_t, uint64_t> DuplicatesAndGaps(const std::vector<uint32_t>& c) {
  uint64_t dups = 0, gaps = 0;
  for (size_t i = 1; i < c.size(); ++i) {
    if (c[i] <= c[i - 1]) {
      ++dups;
    } else {
      gaps += c[i] - c[i - 1] - 1;
    }
  }
  return {dups, gaps};
}

}  // namespace quorl::testing

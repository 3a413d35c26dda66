// The producer's clock: CLOCK_MONOTONIC, the clock the daemon stamps and
// paces by, so packets of every process lie on one time line.
#pragma once

#include <time.h>

#include <cstdint>

namespace quorl::producer {

inline uint64_t MonotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// A packet timestamp: seconds * 1000000 + microseconds in 32-bit arithmetic,
// wrapping every 2^32 us, exactly as the daemon's NowMicros computes it.
inline uint32_t PacketMicros(uint64_t monotonicMicros) {
  return static_cast<uint32_t>(monotonicMicros);
}

}  // namespace quorl::producer

// Helpers shared by the baseline peers: the monotonic clock, pacing and
// result lines.
//
// A peer is started as `<peer> <mode> --key value ...`. Every result is one
// line of key=value pairs on standard output; a receiver's first line is
// `port=N`, the ephemeral port it bound, so that the script can start the
// sender. Errors go to standard error and the exit status is 1.
#pragma once

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "bench/options.h"

namespace quorl::bench {

inline int64_t NowNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps until the CLOCK_MONOTONIC time `deadlineNanos`; returns at once when
// it has passed.
inline void SleepUntil(int64_t deadlineNanos) {
  timespec ts{static_cast<time_t>(deadlineNanos / 1000000000),
              static_cast<long>(deadlineNanos % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The default timer slack (50 us) would dominate a 100 us pacing period.
inline void UseTightTimers() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

// Throughput figures of `count` messages of `size` bytes in `nanos`.
inline void PrintRate(const char* mode, int64_t size, int64_t count, int64_t nanos) {
  double secs = static_cast<double>(nanos) / 1e9;
  double rate = secs > 0 ? static_cast<double>(count) / secs : 0;
  std::printf("mode=%s size=%lld msgs=%lld secs=%.3f pkts_per_s=%.0f payload_MBps=%.1f\n", mode,
              static_cast<long long>(size), static_cast<long long>(count), secs, rate,
              rate * static_cast<double>(size) / 1e6);
  std::fflush(stdout);
}

// A peer's main: `argv[1]` names the mode, the rest are its options.
// `usage` lists the modes; an unknown one is an error (status 2).
using PeerMode = std::pair<const char*, int (*)(Options&)>;
template <size_t N>
int RunPeer(int argc, char** argv, const char* usage, const PeerMode (&modes)[N]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s --key value ...\n", usage);
    return 2;
  }
  Options opt;
  if (!opt.Parse(argc, argv, 2)) return 2;
  for (const auto& [name, run] : modes) {
    if (std::strcmp(argv[1], name) == 0) return run(opt);
  }
  std::fprintf(stderr, "error: unknown mode '%s'\n", argv[1]);
  return 2;
}

}  // namespace quorl::bench

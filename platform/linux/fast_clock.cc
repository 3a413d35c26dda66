#include "platform/linux/fast_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace quorl {

namespace {

// Three pairs per anchor, the tightest kept: a pair split by preemption
// would put the anchor off by the length of the interruption.
constexpr int kPairTries = 3;
// A refit whose rate differs from the last by more than this is not a clock
// being slewed (that stays below 0.05 %) but a counter that jumped: the
// window starts again instead.
constexpr uint64_t kMaxRateChangeDivisor = 100;  // 1 %
// Counters slower than one tick per 256 ns are not worth fitting.
constexpr unsigned __int128 kMaxMult = static_cast<unsigned __int128>(256) << TickClockFit::kShift;

#if defined(__x86_64__)
uint64_t ReadTsc() { return __rdtsc(); }

// The fit is only as good as the kernel's own use of the counter: when
// CLOCK_MONOTONIC is kept on the TSC, the two advance at one fitted rate.
bool KernelClockIsTsc() {
  const int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                      O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 && std::strcmp(text, "tsc\n") == 0;
}

thread_local TickClockFit threadFit(&ReadTsc, &ClockGettimeNanos);
#endif

}  // namespace

uint64_t ClockGettimeNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t FastMonotonicNanos() {
#if defined(__x86_64__)
  static const bool useTsc = KernelClockIsTsc();
  if (useTsc) return threadFit.Now();
#endif
  return ClockGettimeNanos();
}

uint64_t TickClockFit::Reanchor() {
  uint64_t t = 0;
  uint64_t ns = 0;
  uint64_t widest = ~uint64_t{0};
  for (int i = 0; i < kPairTries; ++i) {
    const uint64_t before = ticks_();
    const uint64_t clock = nanos_();
    const uint64_t after = ticks_();
    // A counter running backwards gives a huge width, kept only if every
    // pair is like that.
    if (i == 0 || after - before < widest) {
      widest = after - before;
      t = before + (after - before) / 2;
      ns = clock;
    }
  }
  anchorTicks_ = t;
  anchorNanos_ = ns;
  if (!haveBase_ || t <= baseTicks_ || ns < baseNanos_) {
    haveBase_ = true;
    baseTicks_ = t;
    baseNanos_ = ns;
    return ns;
  }
  const uint64_t span = ns - baseNanos_;
  if (span < (calibrated_ ? kRefitNanos : kFirstFitNanos)) return ns;
  const unsigned __int128 fitted = (static_cast<unsigned __int128>(span) << kShift) / (t - baseTicks_);
  baseTicks_ = t;
  baseNanos_ = ns;
  const bool plausible = fitted != 0 && fitted <= kMaxMult;
  const auto mult = static_cast<uint64_t>(plausible ? fitted : 0);
  const uint64_t change = mult > mult_ ? mult - mult_ : mult_ - mult;
  if (!plausible || (calibrated_ && change > mult_ / kMaxRateChangeDivisor)) {
    // Not a rate to trust: clock_gettime until a fresh window fits one.
    calibrated_ = false;
    return ns;
  }
  mult_ = mult;
  reanchorTicks_ = (kAnchorNanos << kShift) / mult_;
  calibrated_ = reanchorTicks_ > 0;
  return ns;
}

}  // namespace quorl

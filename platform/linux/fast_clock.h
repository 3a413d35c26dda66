// CLOCK_MONOTONIC at the cost of a time-stamp counter read.
//
// The daemon stamps several status lines per packet, so a clock reading is on
// its hottest path; a vDSO clock_gettime costs about three TSC reads here.
// Where the kernel itself keeps CLOCK_MONOTONIC on the TSC (clocksource
// "tsc", x86-64), FastMonotonicNanos() extrapolates from an anchor pair
// {TSC, clock_gettime} with a rate fitted over the last second, and takes a
// fresh anchor after about a millisecond of ticks, so its error stays far
// below a microsecond and cannot accumulate. Elsewhere it is clock_gettime.
//
// Guarantees: within one thread, readings never decrease; every reading lies
// within the fit's error (nanoseconds, bounded by a re-anchor per
// millisecond) of CLOCK_MONOTONIC, the time line every producer stamps with.
// A TSC that jumps or runs backwards (another core, a suspended machine)
// only forces an early anchor.
//
// Thread safety: any thread; each thread keeps its own fit (no sharing, no
// atomics), calibrated during its first ~10 ms of readings, in which it reads
// clock_gettime.
#pragma once

#include <cstdint>

namespace quorl {

uint64_t FastMonotonicNanos();

// CLOCK_MONOTONIC itself, in nanoseconds: what the fit is fitted to, and the
// clock of timer deadlines (which a timerfd compares with it).
uint64_t ClockGettimeNanos();

// The fit itself, over injectable tick and clock sources so that its rules
// can be tested against a clock that drifts or a counter that jumps.
class TickClockFit {
 public:
  using Source = uint64_t (*)();
  constexpr TickClockFit(Source ticks, Source nanos) : ticks_(ticks), nanos_(nanos) {}

  uint64_t Now() {
    const uint64_t t = ticks_();
    uint64_t ns;
    if (calibrated_ && t - anchorTicks_ < reanchorTicks_) {
      // Ticks of at most ~1 ms times mult_ is about 1 ms of nanoseconds << kShift,
      // far inside 64 bits.
      ns = anchorNanos_ + (((t - anchorTicks_) * mult_) >> kShift);
    } else {
      ns = Reanchor();
    }
    if (ns < last_) ns = last_;
    last_ = ns;
    return ns;
  }

  bool Calibrated() const { return calibrated_; }

  static constexpr int kShift = 32;                  // mult_ is ns per tick << kShift
  static constexpr uint64_t kAnchorNanos = 1000000;  // a fresh anchor after ~1 ms
  static constexpr uint64_t kFirstFitNanos = 10000000;  // first rate after 10 ms
  static constexpr uint64_t kRefitNanos = 1000000000;   // then a new rate every second

 private:
  uint64_t Reanchor();

  Source ticks_;
  Source nanos_;
  bool calibrated_ = false;
  bool haveBase_ = false;
  uint64_t anchorTicks_ = 0;
  uint64_t anchorNanos_ = 0;
  uint64_t baseTicks_ = 0;  // start of the window the rate is fitted over
  uint64_t baseNanos_ = 0;
  uint64_t mult_ = 0;
  uint64_t reanchorTicks_ = 0;
  uint64_t last_ = 0;
};

}  // namespace quorl

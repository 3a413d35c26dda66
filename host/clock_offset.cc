/*
 * Turns ping round trips into samples in a ring and estimates the clock offset, its drift and an
 * error bound from the best of them. Add keeps one sample per second; At compares the older half
 * with the newer.
 */
#include "host/clock_offset.h"

#include <cmath>

namespace quorl::host {

bool ClockOffset::Add(int64_t sendUs, int64_t robotUs, int64_t recvUs) {
  if (recvUs < sendUs) return false;
  const double half = static_cast<double>(recvUs - sendUs) / 2;
  const double middle = static_cast<double>(sendUs) + half;
  const Sample sample{middle, static_cast<double>(robotUs) - middle, half};
  if (count_ > 0 && middle - secondStart_ < kSecondUs) {
    // The window keeps its start when a better sample replaces this one, so frequent pings cannot
    // stretch it.
    Sample& newest = ring_[(next_ + kSamples - 1) % kSamples];
    if (half < newest.halfUs) newest = sample;  // the same second: the better one stays
    return true;
  }
  secondStart_ = middle;
  ring_[next_] = sample;
  next_ = (next_ + 1) % kSamples;
  if (count_ < kSamples) ++count_;
  return true;
}

const ClockOffset::Sample& ClockOffset::Best(size_t begin, size_t end) const {
  // Adding kSamples first keeps the unsigned subtraction from wrapping: next_ 2 with 5 samples
  // gives slot 61.
  const size_t oldest = (next_ + kSamples - count_) % kSamples;
  const Sample* best = &ring_[(oldest + begin) % kSamples];
  for (size_t i = begin; i < end; ++i) {
    const Sample& s = ring_[(oldest + i) % kSamples];
    if (s.halfUs < best->halfUs) best = &s;
  }
  return *best;
}

ClockOffset::Estimate ClockOffset::At(int64_t hostUs) const {
  Estimate e;
  if (count_ == 0) return e;
  e.valid = true;
  const Sample& recent = Best(count_ / 2, count_);
  double drift = 0, driftError = 0;  // offset per host microsecond
  if (count_ >= 2) {
    const Sample& early = Best(0, count_ / 2);
    const double span = recent.hostUs - early.hostUs;
    // Over a shorter span the round-trip error would swamp the slope, so drift stays 0.
    if (span >= 1e6) {
      drift = (recent.offsetUs - early.offsetUs) / span;
      driftError = (recent.halfUs + early.halfUs) / span;
    }
  }
  const double since = static_cast<double>(hostUs) - recent.hostUs;
  e.offsetUs = recent.offsetUs + drift * since;
  e.driftPpm = drift * 1e6;
  e.uncertaintyUs = recent.halfUs + driftError * std::fabs(since);
  return e;
}

}  // namespace quorl::host

#include "platform/linux/link_budget.h"

#include <algorithm>

namespace quorl {

void LinkBudget::Sample(uint64_t nowNanos, uint64_t acked, uint64_t receiverLimitedMicros,
                        bool waiting) {
  if (!started_ || acked < lastAcked_ || nowNanos < lastNanos_ ||
      receiverLimitedMicros < lastReceiverLimited_) {
    started_ = true;
    lastNanos_ = nowNanos;
    lastAcked_ = acked;
    lastReceiverLimited_ = receiverLimitedMicros;
    lastWaiting_ = waiting;
    return;
  }
  const uint64_t elapsed = nowNanos - lastNanos_;
  if (elapsed < kMinIntervalNanos) {
    // Too short to tell a rate; a sender that ran dry meanwhile still marks
    // the interval as one that teaches nothing.
    lastWaiting_ = lastWaiting_ && waiting;
    return;
  }
  const uint64_t delta = acked - lastAcked_;
  // Bytes per second; the product stays far below 2^64 for any real link
  // (delta below 2^34 per interval).
  const uint64_t sample = delta >= (uint64_t{1} << 34) ? UINT64_MAX / 2
                                                       : delta * 1'000'000'000u / elapsed;
  const uint64_t heldByHost = (receiverLimitedMicros - lastReceiverLimited_) * 1000u;
  if (lastWaiting_ && waiting && heldByHost <= elapsed / 16) {
    // The link was the bottleneck: follow it, halfway per interval, so that
    // one interval of bunched acknowledgements moves the rate only so far.
    // A host that took nothing leaves the rate known, at its least: once
    // learned, the limit stays.
    rate_ = std::max<uint64_t>(1, rate_ == 0 ? sample : (rate_ + sample) / 2);
  } else if (rate_ != 0 && sample > rate_) {
    // The sender ran dry, yet the link took more than believed.
    rate_ = sample;
  }
  lastNanos_ = nowNanos;
  lastAcked_ = acked;
  lastReceiverLimited_ = receiverLimitedMicros;
  lastWaiting_ = waiting;
}

uint64_t LinkBudget::Bytes() const {
  if (rate_ == 0) return 0;
  const uint64_t bytes = rate_ >= UINT64_MAX / kHoldNanos ? UINT64_MAX / 2
                                                          : rate_ * kHoldNanos / 1'000'000'000u;
  return std::max<uint64_t>(bytes, kMinBytes);
}

}  // namespace quorl

/*
 * Estimates the robot clock from recent clock records: OnRecord updates the difference between the
 * clocks, and MonoAt and UtcNsAt apply it to a local time.
 */
#include "apps/hub/robot_clock.h"

#include <time.h>

#include <algorithm>

namespace quorl::hub {

int64_t RobotClock::LocalMicros() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

void RobotClock::OnRecord(uint64_t monoUs, int64_t utcNs, int64_t localUs) {
  ring_[next_] = static_cast<int64_t>(monoUs) - localUs;
  next_ = (next_ + 1) % kRecords;
  count_ = std::min(count_ + 1, kRecords);
  const int64_t* begin = ring_.data();
  // The ring fills from index 0, so the first count_ entries are valid even before it wraps.
  const int64_t nearest = *std::max_element(begin, begin + count_);
  const int64_t farthest = *std::min_element(begin, begin + count_);
  const bool sameClock = loopback_ && nearest <= 0 && farthest > -kSameClockSlackUs;
  difference_ = sameClock ? 0 : nearest;
  lastMono_ = monoUs;
  lastUtcNs_ = utcNs;
  known_ = true;
}

uint64_t RobotClock::MonoAt(int64_t localUs) const {
  const int64_t mono = localUs + difference_;
  return mono < 0 ? 0 : static_cast<uint64_t>(mono);
}

int64_t RobotClock::UtcNsAt(int64_t localUs) const {
  // Signed, so a local time before the latest record carries UTC backwards instead of wrapping.
  const int64_t since = static_cast<int64_t>(MonoAt(localUs)) - static_cast<int64_t>(lastMono_);
  return lastUtcNs_ + since * 1000;
}

}  // namespace quorl::hub

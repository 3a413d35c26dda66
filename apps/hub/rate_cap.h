// A rate cap on one stream for one client: which packets go, by robot time.
//
// A packet goes when a period has passed since the due time of the last one
// that went; a tenth of a period early counts as on time, so that a stream
// whose own rate is the cap is not halved by its jitter. The due time then
// moves on by one period, so the long-run rate stays within the cap, but to
// no less than nine tenths of a period after the packet that went, so that
// after a late one (a gap in the stream) the next does not follow it early:
// no two go less than 0.8 of a period apart. After a pause longer than a
// period it starts again from the packet that went. For
// a client at the live end of the backlog the packet that goes is the
// newest when its period ends.
//
// Thread safety: none (the hub's loop).
#pragma once

#include <algorithm>
#include <cstdint>

namespace quorl::hub {

class RateCap {
 public:
  // `hz` 0 or less: no cap, every packet goes.
  void Set(double hz) {
    periodUs_ = hz > 0 ? static_cast<uint64_t>(1e6 / hz + 0.5) : 0;
    if (periodUs_ == 0 && hz > 0) periodUs_ = 1;
    started_ = false;
  }
  bool capped() const { return periodUs_ != 0; }

  // True when the packet of robot time `us` goes (and counts as gone).
  bool Take(uint64_t us) {
    if (periodUs_ == 0) return true;
    if (!started_) {
      started_ = true;
      dueUs_ = us + periodUs_;
      return true;
    }
    // A stream's time that went back by more than a period (its producer
    // started again) starts the cap afresh rather than muting the stream
    // until its time catches up.
    if (us + periodUs_ < dueUs_ - periodUs_) {
      dueUs_ = us + periodUs_;
      return true;
    }
    if (us + periodUs_ / 10 < dueUs_) return false;
    if (us >= dueUs_ + periodUs_) {
      dueUs_ = us + periodUs_;
    } else {
      dueUs_ = std::max(dueUs_ + periodUs_, us + periodUs_ - periodUs_ / 10);
    }
    return true;
  }

 private:
  uint64_t periodUs_ = 0;
  uint64_t dueUs_ = 0;
  bool started_ = false;
};

}  // namespace quorl::hub

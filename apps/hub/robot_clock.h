// The daemon's robot clock as quorl-hub knows it between the daemon's clock
// records (one a second), for answering pings.
//
// A clock record says the robot clock read mono_us at some instant; the hub
// reads its own CLOCK_MONOTONIC (local) when the record arrives, a delivery
// delay later. Each record thus gives mono - local = the clocks' true
// difference minus that record's delay: the largest of them, that of the
// least-delayed record, is the nearest. The robot clock at local time L is
// then L plus that difference; UTC is the latest record's, carried forward
// by the robot clock (so that a step of the robot's UTC shows at once).
//
// A daemon on this machine, in this clock namespace, reads the very clock
// the hub reads: every record then lies less than its delay behind the
// hub's clock. When the daemon is on loopback and every kept record lies
// 0 to kSameClockSlackUs behind, the difference is taken as 0, which is
// exact; elsewhere the estimate stays behind by the least delay (tens of us
// on loopback).
//
// Thread safety: none. Memory: a fixed ring of differences.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorl::hub {

class RobotClock {
 public:
  static constexpr size_t kRecords = 64;  // about a minute of clock records
  static constexpr int64_t kSameClockSlackUs = 1'000'000;

  // `loopback`: the daemon is reached over loopback (it may share the clock).
  explicit RobotClock(bool loopback) : loopback_(loopback) {}

  // A new daemon connection: its clock may be another one.
  void Reset() {
    count_ = next_ = 0;
    known_ = false;
  }
  // A clock record (mono_us, utc_ns) that arrived at local time `localUs`.
  void OnRecord(uint64_t monoUs, int64_t utcNs, int64_t localUs);

  bool known() const { return known_; }
  // The robot clock and its UTC at local time `localUs`; valid once known.
  uint64_t MonoAt(int64_t localUs) const;
  int64_t UtcNsAt(int64_t localUs) const;
  // Robot clock minus local clock, as used.
  int64_t differenceUs() const { return difference_; }

  // This process's CLOCK_MONOTONIC in microseconds.
  static int64_t LocalMicros();

 private:
  bool loopback_;
  std::array<int64_t, kRecords> ring_{};
  size_t count_ = 0, next_ = 0;
  bool known_ = false;
  int64_t difference_ = 0;
  uint64_t lastMono_ = 0;
  int64_t lastUtcNs_ = 0;
};

}  // namespace quorl::hub

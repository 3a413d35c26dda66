// The robot's clock on this host's: an estimate from ping round trips
// (quorl-hub answers {"ping": T} with the daemon's robot clock, a "pong"
// record). Robots often have no battery clock and no NTP; this is how their
// data still lines up with the host's.
//
// A sample is the host's clock when the ping left (sendUs), the robot clock
// in the answer (robotUs) and the host's clock when the answer came
// (recvUs). The robot read its clock somewhere within the round trip, so
// robot - host at that moment lies in [robotUs - recvUs, robotUs - sendUs]:
// the shortest round trips say the most. Kept: the shortest round trip of
// each second (of host time), for the last kSamples seconds. The estimate
// takes the shortest-round-trip sample of the older and of the newer half
// of those; their slope is the drift (once they lie 1 s apart), and the
// newer one, carried forward by the drift, the offset. The uncertainty
// bounds the error: half that sample's round trip, plus what the drift's own
// uncertainty adds over the time since.
//
// Usage:
//   ClockOffset offset;
//   offset.Add(sent, pong.mono_us, HostMicros());   // per pong
//   ClockOffset::Estimate e = offset.At(HostMicros());
//   if (e.valid) hostUs = robotUs - e.offsetUs;
//
// Thread safety: none. Memory: a fixed ring of samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorl::host {

class ClockOffset {
 public:
  static constexpr size_t kSamples = 64;
  static constexpr double kSecondUs = 1e6;

  struct Estimate {
    bool valid = false;
    double offsetUs = 0;       // robot clock minus host clock, at the time asked
    double driftPpm = 0;       // how fast the offset grows, parts per million
    double uncertaintyUs = 0;  // |offsetUs - the true offset| stays within this
  };

  // False (and nothing kept) when recvUs is before sendUs.
  bool Add(int64_t sendUs, int64_t robotUs, int64_t recvUs);
  // The estimate at host time `hostUs`.
  Estimate At(int64_t hostUs) const;
  size_t size() const { return count_; }

 private:
  struct Sample {
    double hostUs;    // the round trip's middle
    double offsetUs;  // robot - host at that moment, the interval's middle
    double halfUs;    // half the round trip
  };
  // The shortest round trip among samples [begin, end) in age order.
  const Sample& Best(size_t begin, size_t end) const;

  std::array<Sample, kSamples> ring_{};
  size_t next_ = 0, count_ = 0;
  double secondStart_ = 0;  // host time when the newest second began
};

}  // namespace quorl::host

// Rate and load statistics of a code section, written as report lines into a
// stream.
//
// A ProfileScope books one event when it ends (on every way out of its
// scope). A record's period ends when it has booked `countLimit` events,
// spent more than `timeLimit` µs inside the section, or lasted more than
// `periodLimit` µs; the report line is written then, if the scope was enabled
// when it began, and the period restarts either way. Durations are
// differences of NowMicros readings modulo 2^32.
#pragma once

#include <cstdint>

namespace quorl {

class StreamWriter;

struct ProfileRecord {
  const char* name;
  uint32_t timeLimit = 5000000;
  uint32_t periodLimit = 100000000;
  uint32_t countLimit;
  uint32_t periodStart = 0;
  uint32_t count = 0;
  uint32_t totalTime = 0;
  StreamWriter** output;  // read at report time; a null stream means the console

  ProfileRecord(const char* n, uint32_t limit, StreamWriter** out)
      : name(n), countLimit(limit), output(out) {}
};

class ProfileScope {
 public:
  explicit ProfileScope(ProfileRecord& record);
  // For a scope that begins right after the caller read the clock for its
  // own use: when profiling is off (the record's figures then never leave
  // it), `recent`, that reading, serves as the start; when it is on, the
  // start is read afresh, so that reports time the section alone.
  ProfileScope(ProfileRecord& record, uint32_t recent);
  // Books the end with a reading of the clock, unless EndAt did.
  ~ProfileScope();
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

  // Books the end at `now`, a NowMicros reading the caller has just taken
  // for its own use, so that the end costs no reading of its own. Later
  // calls, and the destructor, do nothing.
  void EndAt(uint32_t now);

  // The NowMicros reading taken when the scope began.
  uint32_t Start() const { return start_; }

 private:
  ProfileRecord& record_;
  bool enabled_;
  bool ended_ = false;
  uint32_t start_;
};

}  // namespace quorl

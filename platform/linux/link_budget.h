// How many bytes a host connection may hold that the link has not yet
// taken: about what the link drains in kHoldNanos.
//
// Bytes a slow link cannot take at once wait somewhere. Left to the kernel,
// they wait in the socket's send buffer, which grows to megabytes: seconds of
// data at a few Mbit/s, all of it sent in the order written, however stale.
// Held back to what the link drains in a tenth of a second, they wait in the
// producers' rings instead, where a reader that fell behind jumps to the
// newest packet, so that what is sent stays fresh.
//
// The drain rate is learned from the socket: the bytes the host has
// acknowledged between two samples. An interval teaches the link's rate
// only when bytes waited to be sent all through it (at both samples); an
// interval in which the sender ran dry shows what was offered, not what the
// link takes, and may only raise the rate. So does an interval in which the
// host's receive window held the sending back for more than a sixteenth of it:
// a host that reads slowly, or not at all (a stopped process), says nothing
// of the link, and is the host check's business (a stopped reader's pile in
// the socket is taken whole once it reads again). Until a first interval with bytes
// waiting, nothing is known and nothing is held back: a fast link, where
// nothing waits, is never limited.
//
// Thread safety: none (the stack's loop thread).
#pragma once

#include <cstdint>

namespace quorl {

class LinkBudget {
 public:
  static constexpr uint64_t kHoldNanos = 100'000'000;  // what the link drains in 100 ms
  static constexpr uint32_t kMinBytes = 8 * 1024;      // a few blocks even on a crawling link
  static constexpr uint64_t kMinIntervalNanos = 20'000'000;  // shorter samples are noise

  // One look at the socket at `nowNanos`: `acked` bytes acknowledged in all,
  // `receiverLimitedMicros` in all held back by the host's receive window,
  // and whether bytes waited unsent (in the socket or before it).
  void Sample(uint64_t nowNanos, uint64_t acked, uint64_t receiverLimitedMicros, bool waiting);
  // A new connection: nothing known.
  void Reset() { *this = LinkBudget{}; }

  // Bytes per second the link drains; 0 while unknown.
  uint64_t Rate() const { return rate_; }
  // Bytes to hold unsent at most; 0 while unknown (no limit).
  uint64_t Bytes() const;

 private:
  bool started_ = false;
  uint64_t lastNanos_ = 0;
  uint64_t lastAcked_ = 0;
  uint64_t lastReceiverLimited_ = 0;
  bool lastWaiting_ = false;
  uint64_t rate_ = 0;
};

}  // namespace quorl

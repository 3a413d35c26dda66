// Kernel services: the message loop, timers, the clock, memory.
//
// The module calls the free functions below; they forward to the process's
// current Kernel. platform/linux has the real one (epoll, timerfd,
// CLOCK_MONOTONIC); platform/testing has one that a test steps by hand.
//
// Contract: messages are delivered in the order they were posted (timer
// messages when they expire), one at a time, each entry run to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/message.h"
#include "platform/object.h"
#include "platform/types.h"

namespace quorl {

class Kernel {
 public:
  virtual ~Kernel() = default;

  // Makes `object` reachable by its OID; `table` must outlive the object.
  virtual void RegisterObject(OObject* object, const EntryTableRow* table) = 0;
  virtual void UnregisterObject(OID oid) = 0;

  // Appends a message to the FIFO. Never fails; a message to an unknown
  // object or selector is dropped when its turn comes.
  virtual void Post(const Message& msg) = 0;

  // One kTimer message to `target` after `delayMicros`. 0 on success.
  virtual int32_t RequestTimer(EntryAddress target, uint32_t delayMicros, uint32_t* eventId) = 0;

  virtual void ReadClock(ClockTime* time) = 0;
  // The clock of ReadClock as one 64-bit count of microseconds, and the wall
  // clock (nanoseconds since 1970 UTC; 0 where there is none), read as close
  // together as the platform can.
  virtual void ReadClocks(uint64_t* monoMicros, int64_t* wallNanos) {
    ClockTime t;
    ReadClock(&t);
    *monoMicros = uint64_t{t.seconds} * 1000000u + t.useconds;
    *wallNanos = 0;
  }
  virtual int32_t QueryPageSize(uint32_t* pageSize) = 0;
  virtual int32_t AllocateMemoryBlock(size_t size, void** block) = 0;

  // Mark the end of an ordinary entry and of a continuation entry.
  virtual void EndOfEntry() = 0;
  virtual void EndOfContinuation(int32_t a, int32_t b) = 0;

  // Descriptors the loop watches. `events` are epoll's flags (EPOLLIN,
  // EPOLLOUT; EPOLLHUP and EPOLLERR always count); the callback gets those
  // that fired, on the loop's thread, between messages. A callback may
  // watch, modify and unwatch any descriptor, itself included. 0 on
  // success, else an errno value.
  using FdCallback = std::function<void(uint32_t events)>;
  virtual int WatchFd(int fd, uint32_t events, FdCallback callback) = 0;
  virtual int ModifyFd(int fd, uint32_t events) = 0;
  virtual void UnwatchFd(int fd) = 0;
  // Runs at the end of every turn, after the turn's messages and before the
  // loop waits (the TCP/IP stack flushes what its entries staged).
  virtual void AddTurnHook(std::function<void()> hook) = 0;
  // Messages waiting for their turn.
  virtual size_t QueuedMessages() const = 0;
};

// The kernel the free functions use. Set once by the program (or a test
// fixture) before any object runs.
Kernel& CurrentKernel();
void SetCurrentKernel(Kernel* kernel);

// The timer description: twelve words, read as one delay of `delayMicros`.
struct TimerDescription {
  uint32_t words[12] = {0, 100, 0, 0, 1, 1, 0, 0, 0, 100, 0, 0};
  uint32_t DelayMicros() const { return words[1]; }
};

void EndOfEntry();
void EndOfContinuation(int32_t a, int32_t b);
void ReadClock(ClockTime* time);
void ReadClocks(uint64_t* monoMicros, int64_t* wallNanos);
int32_t QueryPageSize(uint32_t* pageSize);
int32_t AllocateMemoryBlock(size_t size, void** block);
// Asks for one timer message to (oid, selector). Non-zero status is failure.
int32_t RequestTimerMessage(const TimerDescription& desc, OID oid, Selector selector,
                            uint32_t* eventId);
// Posts a message through the current kernel.
void PostMessage(const Message& msg);

}  // namespace quorl

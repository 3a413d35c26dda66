// The kernel on Linux: one epoll loop on one thread.
//
// Each turn of Run():
//   1. deliver the messages in the FIFO, oldest first, one entry at a time
//      (messages posted meanwhile wait for the next turn);
//   2. run the end-of-turn hooks (the TCP/IP stack flushes its staged bytes);
//   3. wait in epoll_wait for a descriptor, the timerfd (armed to the earliest
//      timer deadline) or Stop; no wait while the FIFO is not empty.
// Expired timers become kTimer messages at the back of the FIFO.
//
// Thread safety: everything but Stop() must be called on the loop's thread.
// Stop() may be called from any thread or from a signal handler.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "platform/kernel.h"

namespace quorl {

class LinuxKernel : public Kernel {
 public:
  // Called with the epoll events that fired on the descriptor.
  using FdCallback = std::function<void(uint32_t events)>;

  LinuxKernel();
  ~LinuxKernel() override;

  // False, with errno set, when epoll, timerfd or eventfd could not be made.
  bool Ok() const;

  void RegisterObject(OObject* object, const EntryTableRow* table) override;
  void UnregisterObject(OID oid) override;
  void Post(const Message& msg) override;
  int32_t RequestTimer(EntryAddress target, uint32_t delayMicros, uint32_t* eventId) override;
  void ReadClock(ClockTime* time) override;  // CLOCK_MONOTONIC
  int32_t QueryPageSize(uint32_t* pageSize) override;
  int32_t AllocateMemoryBlock(size_t size, void** block) override;
  void EndOfEntry() override;
  void EndOfContinuation(int32_t a, int32_t b) override;

  // Descriptors watched by the loop. `events` are EPOLL* flags. 0 on success,
  // else errno.
  int WatchFd(int fd, uint32_t events, FdCallback callback);
  int ModifyFd(int fd, uint32_t events);
  void UnwatchFd(int fd);

  // Runs after the FIFO has been drained in each turn, before the loop waits.
  void AddTurnHook(std::function<void()> hook);

  // Runs turns until Stop. Returns 0, or errno when epoll_wait failed.
  int Run();
  // Runs turns until the FIFO is empty and no timer is due; for start-up
  // sequences and tests. Waits at most `maxWaitMicros` for descriptors.
  void RunUntilIdle(uint32_t maxWaitMicros = 0);
  // Makes Run return after the current turn. Async-signal-safe.
  void Stop();

  uint64_t EntriesRun() const { return entriesRun_; }
  uint64_t EndOfEntryCount() const { return endOfEntry_; }
  uint64_t EndOfContinuationCount() const { return endOfContinuation_; }

 private:
  struct Registered {
    OObject* object;
    const EntryTableRow* table;
  };
  struct Timer {
    uint64_t dueNanos;
    EntryAddress target;
    uint32_t eventId;
  };
  void Turn(int timeoutMillis);
  void DeliverFifo();
  void ExpireTimers();
  void ArmTimerFd();

  int epollFd_ = -1;
  int timerFd_ = -1;
  int wakeFd_ = -1;
  volatile int stopRequested_ = 0;
  std::map<OID, Registered> objects_;
  std::deque<Message> fifo_;
  std::multimap<uint64_t, Timer> timers_;
  std::map<int, FdCallback> fds_;
  std::vector<std::function<void()>> turnHooks_;
  uint32_t nextEventId_ = 1;
  uint64_t entriesRun_ = 0;
  uint64_t endOfEntry_ = 0;
  uint64_t endOfContinuation_ = 0;
};

}  // namespace quorl

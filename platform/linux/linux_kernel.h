// The kernel on Linux: one epoll loop on one thread.
//
// Each turn of Run():
//   1. deliver the messages in the FIFO, oldest first, one entry at a time
//      (messages posted meanwhile wait for the next turn);
//   2. run the end-of-turn hooks (the TCP/IP stack flushes its staged bytes);
//   3. wait for a descriptor, the earliest timer deadline or Stop; no wait
//      while the FIFO is not empty, and then descriptors are polled only
//      every kBusyTurnsPerPoll turns.
// Expired timers become kTimer messages at the back of the FIFO.
//
// Thread safety: everything but Stop() must be called on the loop's thread.
// Stop() may be called from any thread or from a signal handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/kernel.h"

struct epoll_event;

namespace quorl {

class LinuxKernel : public Kernel {
 public:
  // How the loop waits for timer deadlines. kAuto: the earliest deadline is
  // the timeout of epoll_pwait2 itself (nanoseconds, the loop thread's timer
  // slack set to 1 ns), one system call per wait; a timerfd only where the
  // kernel lacks epoll_pwait2. kTimerFd: always the timerfd (armed with one
  // timerfd_settime per change of the earliest deadline).
  enum class TimerWait { kAuto, kTimerFd };

  explicit LinuxKernel(TimerWait wait = TimerWait::kAuto);
  ~LinuxKernel() override;

  // False, with errno set, when epoll, timerfd or eventfd could not be made.
  bool Ok() const;

  void RegisterObject(OObject* object, const EntryTableRow* table) override;
  void UnregisterObject(OID oid) override;
  void Post(const Message& msg) override;
  int32_t RequestTimer(EntryAddress target, uint32_t delayMicros, uint32_t* eventId) override;
  void ReadClock(ClockTime* time) override;  // CLOCK_MONOTONIC (platform/linux/fast_clock.h)
  void ReadClocks(uint64_t* monoMicros, int64_t* wallNanos) override;  // and CLOCK_REALTIME
  int32_t QueryPageSize(uint32_t* pageSize) override;
  int32_t AllocateMemoryBlock(size_t size, void** block) override;
  void EndOfEntry() override;
  void EndOfContinuation(int32_t a, int32_t b) override;

  // Descriptors on the epoll set; turn hooks after the FIFO has been
  // drained in each turn, before the loop waits (Kernel).
  int WatchFd(int fd, uint32_t events, FdCallback callback) override;
  int ModifyFd(int fd, uint32_t events) override;
  void UnwatchFd(int fd) override;
  void AddTurnHook(std::function<void()> hook) override;

  // Runs turns until Stop. Returns 0, or errno when epoll_wait failed.
  int Run();
  // Runs turns until the FIFO is empty and no timer is due; for start-up
  // sequences and tests. Waits at most `maxWaitMicros` for descriptors, in
  // total over all its turns: with 0 it only polls them; with more it keeps
  // serving descriptors and timers until that time has passed, then returns
  // at the first idle moment. Also returns when Stop was requested.
  void RunUntilIdle(uint32_t maxWaitMicros = 0);
  // Makes Run return after the current turn. Async-signal-safe. A Stop that
  // arrives while no Run is active makes the next Run return after its first
  // turn.
  void Stop();

  uint64_t EntriesRun() const { return entriesRun_; }
  // Messages in the FIFO, waiting for the next turn.
  size_t QueuedMessages() const override { return fifo_.size(); }
  // Whether deadlines are waited for with the timerfd, and its
  // timerfd_settime calls, for tests of the timer path.
  bool UsesTimerFd() const { return timerFd_ >= 0; }
  uint64_t TimerFdSets() const { return timerFdSets_; }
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
  // A watched descriptor. `generation` is unique per WatchFd call and travels
  // in the epoll event, so an event of a descriptor that was unwatched (and
  // perhaps watched anew under the same number) earlier in the same dispatch
  // is recognised as stale.
  struct Watch {
    uint32_t generation;
    std::shared_ptr<FdCallback> callback;
  };
  // The FIFO: a ring of messages that doubles when full and never shrinks,
  // so that a steady stream of completions allocates nothing (a deque
  // allocates and frees a block every few messages as its front moves on).
  class alignas(64) MessageRing {
   public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    void push_back(const Message& msg);
    // REQUIRES: !empty().
    Message pop_front();

   private:
    void Grow();
    std::vector<Message> slots_;  // size a power of two, or 0
    size_t head_ = 0;
    size_t count_ = 0;
  };

  int Turn(int timeoutMillis);  // 0, or errno of epoll_wait
  void DeliverFifo();
  void Dispatch(uint64_t data, uint32_t events);
  void ExpireTimers();
  bool ArmTimerFd();
  int WaitForDeadline(epoll_event* events, int timeoutMillis);
  bool TimerDue() const;

  int epollFd_ = -1;
  int timerFd_ = -1;
  int wakeFd_ = -1;
  int initError_ = 0;
  bool stopRequested_ = false;  // set by the loop when it reads wakeFd_
  std::map<OID, Registered> objects_;
  MessageRing fifo_;  // a cache line of its own
  std::multimap<uint64_t, Timer> timers_;  // by deadline; equal deadlines in request order
  std::map<int, Watch> fds_;
  std::deque<std::function<void()>> turnHooks_;  // a deque: a hook may add hooks
  static constexpr int kBusyTurnsPerPoll = 8;
  int busyTurns_ = 0;
  uint64_t armedDue_ = 0;  // the timerfd's deadline; 0 when it has expired or was never armed
  uint64_t timerFdSets_ = 0;
  std::atomic<bool> stopPosted_{false};  // set by Stop, cleared when wakeFd_ is read
  uint32_t nextGeneration_ = 1;
  uint32_t nextEventId_ = 1;
  uint64_t entriesRun_ = 0;
  uint64_t endOfEntry_ = 0;
  uint64_t endOfContinuation_ = 0;
};

}  // namespace quorl

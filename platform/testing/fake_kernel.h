// A kernel that a test steps by hand.
//
// Messages wait in a FIFO until the test calls Step (one message) or
// RunUntilIdle. The clock stands still until the test moves it; timers become
// messages when the clock passes their deadline (or FireTimers). Requests can
// be made to fail on demand. Watched descriptors are real: Turn polls them
// (poll(2), never waiting) and calls back those that are ready, as the
// Linux loop would, and FireFd calls one back with any events a test
// chooses.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/kernel.h"

namespace quorl::testing {

class FakeKernel : public Kernel {
 public:
  struct TimerRequest {
    EntryAddress target;
    uint32_t delayMicros;
    uint64_t dueMicros;
    uint32_t eventId;
  };

  // Installs itself as the current kernel; the destructor uninstalls it.
  FakeKernel();
  ~FakeKernel() override;

  void RegisterObject(OObject* object, const EntryTableRow* table) override;
  void UnregisterObject(OID oid) override;
  void Post(const Message& msg) override;
  int32_t RequestTimer(EntryAddress target, uint32_t delayMicros, uint32_t* eventId) override;
  void ReadClock(ClockTime* time) override;
  void ReadClocks(uint64_t* monoMicros, int64_t* wallNanos) override {
    *monoMicros = nowMicros_;
    *wallNanos = wallNanos_ + static_cast<int64_t>(nowMicros_) * 1000;
  }
  // The wall clock when the fake clock reads 0.
  void SetWallAtZero(int64_t nanos) { wallNanos_ = nanos; }
  int32_t QueryPageSize(uint32_t* pageSize) override;
  int32_t AllocateMemoryBlock(size_t size, void** block) override;
  void EndOfEntry() override { ++endOfEntryCount; }
  void EndOfContinuation(int32_t, int32_t) override { ++endOfContinuationCount; }

  int WatchFd(int fd, uint32_t events, FdCallback callback) override;
  int ModifyFd(int fd, uint32_t events) override;
  void UnwatchFd(int fd) override;
  void AddTurnHook(std::function<void()> hook) override { turnHooks_.push_back(std::move(hook)); }
  size_t QueuedMessages() const override { return fifo_.size(); }

  // One turn of a loop: the ready watched descriptors are called back, the
  // FIFO is run until idle, then the turn hooks run. Returns the callbacks
  // and messages that ran.
  int Turn();
  // Turns until `done` holds or `maxTurns` turns ran; whether it holds.
  // Each turn that found nothing to do waits up to 1 ms for a descriptor,
  // so another process (a real client on a socket) has its moment.
  bool TurnUntil(const std::function<bool()>& done, int maxTurns = 5000);
  // Calls the callback of a watched descriptor with `events`; false when the
  // descriptor is not watched.
  bool FireFd(int fd, uint32_t events);
  bool Watched(int fd) const { return watches_.count(fd) != 0; }
  uint32_t WatchedEvents(int fd) const {
    auto it = watches_.find(fd);
    return it == watches_.end() ? 0 : it->second.events;
  }

  // Delivers the oldest message; false when there is none.
  bool Step();
  // Steps until the FIFO is empty or `limit` messages ran; returns how many ran.
  int RunUntilIdle(int limit = 100000);
  size_t Pending() const { return fifo_.size(); }
  const std::deque<Message>& Queue() const { return fifo_; }
  // Drops every queued message without running it.
  void DiscardPending() { fifo_.clear(); }

  // Clock, in microseconds since the fake's epoch (0 at construction).
  void SetClockMicros(uint64_t micros);
  void AdvanceClock(uint64_t micros) { SetClockMicros(nowMicros_ + micros); }
  uint64_t ClockMicros() const { return nowMicros_; }
  // Posts every outstanding timer at once, whatever its deadline.
  void FireTimers();
  const std::vector<TimerRequest>& OutstandingTimers() const { return timers_; }

  // Failure injection.
  int32_t timerStatus = 0;       // non-zero: RequestTimer fails with it
  int32_t pageSizeStatus = 0;    // non-zero: QueryPageSize fails with it
  uint32_t pageSize = 4096;
  bool failAllocations = false;  // AllocateMemoryBlock fails
  int watchStatus = 0;           // non-zero: WatchFd fails with this errno

  // What ran.
  int endOfEntryCount = 0;
  int endOfContinuationCount = 0;
  int timerRequestCount = 0;
  std::vector<size_t> allocations;  // sizes of successful AllocateMemoryBlock calls

 private:
  struct Registered {
    OObject* object;
    const EntryTableRow* table;
  };
  struct Watch {
    uint32_t events;
    std::shared_ptr<FdCallback> callback;  // kept alive while it runs
  };
  int PollWatched(int timeoutMs);
  std::map<OID, Registered> objects_;
  std::map<int, Watch> watches_;
  std::vector<std::function<void()>> turnHooks_;
  std::deque<Message> fifo_;
  std::vector<TimerRequest> timers_;
  std::vector<void*> blocks_;
  uint64_t nowMicros_ = 0;
  int64_t wallNanos_ = 0;
  uint32_t nextEventId_ = 1;
};

}  // namespace quorl::testing

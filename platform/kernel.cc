/*
 * Holds the process's current kernel and forwards the free kernel functions to it through
 * CurrentKernel, which aborts when none is installed.
 */
#include "platform/kernel.h"

#include <cstdio>
#include <cstdlib>

namespace quorl {

namespace {
Kernel* current = nullptr;
}

Kernel& CurrentKernel() {
  if (current == nullptr) {
    // Running an object without a kernel is a programming error, not a
    // runtime condition.
    std::fputs("quorl: no kernel installed\n", stderr);
    std::abort();
  }
  return *current;
}

// Takes no ownership. A kernel must be replaced or cleared here before it is destroyed, or later
// calls would use a dangling pointer.
void SetCurrentKernel(Kernel* kernel) { current = kernel; }

void EndOfEntry() { CurrentKernel().EndOfEntry(); }
void EndOfContinuation(int32_t a, int32_t b) { CurrentKernel().EndOfContinuation(a, b); }
void ReadClock(ClockTime* time) { CurrentKernel().ReadClock(time); }
void ReadClocks(uint64_t* monoMicros, int64_t* wallNanos) {
  CurrentKernel().ReadClocks(monoMicros, wallNanos);
}
int32_t QueryPageSize(uint32_t* pageSize) { return CurrentKernel().QueryPageSize(pageSize); }
int32_t AllocateMemoryBlock(size_t size, void** block) {
  return CurrentKernel().AllocateMemoryBlock(size, block);
}
int32_t RequestTimerMessage(const TimerDescription& desc, OID oid, Selector selector,
                            uint32_t* eventId) {
  // Only the delay is taken from the description, so a default one asks for 100 microseconds.
  return CurrentKernel().RequestTimer(EntryAddress{oid, selector}, desc.DelayMicros(), eventId);
}
void PostMessage(const Message& msg) { CurrentKernel().Post(msg); }

}  // namespace quorl

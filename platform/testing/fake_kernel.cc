/*
 * Runs objects from an in-memory FIFO and a clock that moves only when set. Posted messages and
 * expired timers join the same queue; Step takes one from the front, looks up its object and calls
 * the matching entry. What an entry posts waits behind the messages already queued.
 */
#include "platform/testing/fake_kernel.h"

#include <cstdlib>

namespace quorl::testing {

FakeKernel::FakeKernel() { SetCurrentKernel(this); }

FakeKernel::~FakeKernel() {
  for (void* b : blocks_) std::free(b);
  SetCurrentKernel(nullptr);
}

void FakeKernel::RegisterObject(OObject* object, const EntryTableRow* table) {
  objects_[object->oid()] = Registered{object, table};
}

void FakeKernel::UnregisterObject(OID oid) { objects_.erase(oid); }

void FakeKernel::Post(const Message& msg) { fifo_.push_back(msg); }

int32_t FakeKernel::RequestTimer(EntryAddress target, uint32_t delayMicros, uint32_t* eventId) {
  ++timerRequestCount;
  // Checked before an id is taken, so a failed request leaves no timer and uses up no id, though
  // it has been counted.
  if (timerStatus != 0) return timerStatus;
  uint32_t id = nextEventId_++;
  if (eventId != nullptr) *eventId = id;
  timers_.push_back(TimerRequest{target, delayMicros, nowMicros_ + delayMicros, id});
  return 0;
}

void FakeKernel::ReadClock(ClockTime* time) {
  time->seconds = static_cast<uint32_t>(nowMicros_ / 1000000);
  time->useconds = static_cast<uint32_t>(nowMicros_ % 1000000);
}

int32_t FakeKernel::QueryPageSize(uint32_t* size) {
  if (pageSizeStatus != 0) return pageSizeStatus;
  *size = pageSize;
  return 0;
}

int32_t FakeKernel::AllocateMemoryBlock(size_t size, void** block) {
  if (failAllocations) {
    *block = nullptr;
    return kStatusFail;
  }
  // Zero bytes still allocate one, so success gives a non-null block; `allocations` records the 0
  // asked for.
  void* p = std::calloc(1, size == 0 ? 1 : size);
  if (p == nullptr) return kStatusFail;
  blocks_.push_back(p);
  allocations.push_back(size);
  *block = p;
  return 0;
}

bool FakeKernel::Step() {
  if (fifo_.empty()) return false;
  Message msg = fifo_.front();
  fifo_.pop_front();
  auto it = objects_.find(msg.target.oid);
  // A message to an unregistered object is dropped but still counts as a step, as does one whose
  // selector has no entry.
  if (it == objects_.end()) return true;
  if (EntryFn fn = FindEntry(it->second.table, msg.target.selector)) fn(it->second.object, msg);
  return true;
}

int FakeKernel::RunUntilIdle(int limit) {
  int n = 0;
  while (n < limit && Step()) ++n;
  return n;
}

void FakeKernel::SetClockMicros(uint64_t micros) {
  nowMicros_ = micros;
  for (auto it = timers_.begin(); it != timers_.end();) {
    // Expired timers post in request order, not deadline order: delays of 300 and then 100,
    // requested at 0, post in that order when the clock jumps to 500.
    if (it->dueMicros <= nowMicros_) {
      Message msg;
      msg.target = it->target;
      msg.kind = MessageKind::kTimer;
      msg.eventId = it->eventId;
      fifo_.push_back(msg);
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeKernel::FireTimers() {
  for (const TimerRequest& t : timers_) {
    Message msg;
    msg.target = t.target;
    msg.kind = MessageKind::kTimer;
    msg.eventId = t.eventId;
    fifo_.push_back(msg);
  }
  timers_.clear();
}

}  // namespace quorl::testing

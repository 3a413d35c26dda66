/*
 * Runs the kernel's work only when a test asks for it. Posted messages and expired timers share
 * one FIFO, and Step takes them off it, finding the handler through the target's object id and
 * selector. Descriptor callbacks bypass that queue: polling or FireFd invokes them directly. Turn
 * joins both paths, descriptors first, so messages that callbacks post run in the same turn.
 */
#include "platform/testing/fake_kernel.h"

#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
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

// Failed requests are counted too, but use up no event id. The deadline is absolute: at clock
// 1500000 a delay of 250000 is due at 1750000. Even a zero delay posts nothing until
// SetClockMicros or FireTimers runs.
int32_t FakeKernel::RequestTimer(EntryAddress target, uint32_t delayMicros, uint32_t* eventId) {
  ++timerRequestCount;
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
  // Blocks come zero-filled. A size of 0 still gets one byte, so a null result can only mean
  // failure. The destructor frees them, so callers must not.
  void* p = std::calloc(1, size == 0 ? 1 : size);
  if (p == nullptr) return kStatusFail;
  blocks_.push_back(p);
  allocations.push_back(size);
  *block = p;
  return 0;
}

bool FakeKernel::Step() {
  if (fifo_.empty()) return false;
  // Copied and popped before the handler runs, because the handler may itself post to or clear the
  // FIFO.
  Message msg = fifo_.front();
  fifo_.pop_front();
  auto it = objects_.find(msg.target.oid);
  // A message whose object is gone is dropped, yet counts as a step, so RunUntilIdle goes on to
  // the next.
  if (it == objects_.end()) return true;
  if (EntryFn fn = FindEntry(it->second.table, msg.target.selector)) fn(it->second.object, msg);
  return true;
}

int FakeKernel::RunUntilIdle(int limit) {
  int n = 0;
  while (n < limit && Step()) ++n;
  return n;
}

// Due timers are queued in request order, not deadline order: with deadlines 300 and then 100, a
// jump to 500 posts the 300 one first.
void FakeKernel::SetClockMicros(uint64_t micros) {
  nowMicros_ = micros;
  for (auto it = timers_.begin(); it != timers_.end();) {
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

int FakeKernel::WatchFd(int fd, uint32_t events, FdCallback callback) {
  if (watchStatus != 0) return watchStatus;
  if (fd < 0) return EBADF;
  if (watches_.count(fd) != 0) return EEXIST;
  watches_[fd] = Watch{events, std::make_shared<FdCallback>(std::move(callback))};
  return 0;
}

int FakeKernel::ModifyFd(int fd, uint32_t events) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return ENOENT;
  it->second.events = events;
  return 0;
}

void FakeKernel::UnwatchFd(int fd) { watches_.erase(fd); }

bool FakeKernel::FireFd(int fd, uint32_t events) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return false;
  // This second reference keeps the callable alive if it unwatches its own descriptor while
  // running.
  const std::shared_ptr<FdCallback> callback = it->second.callback;
  (*callback)(events);
  return true;
}

// Polls every watched descriptor once and calls back the ready ones, in
// descriptor order. A callback may change the watches: the ready set is
// taken first, and each descriptor is looked up again before its call.
int FakeKernel::PollWatched(int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(watches_.size());
  for (const auto& [fd, w] : watches_) {
    short want = 0;
    if ((w.events & EPOLLIN) != 0) want |= POLLIN;
    if ((w.events & EPOLLOUT) != 0) want |= POLLOUT;
    if ((w.events & EPOLLRDHUP) != 0) want |= POLLRDHUP;
    fds.push_back(pollfd{fd, want, 0});
  }
  // Without watches this returns at once, whatever the timeout.
  if (fds.empty()) return 0;
  int ready;
  do {
    ready = poll(fds.data(), fds.size(), timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return 0;
  int called = 0;
  for (const pollfd& p : fds) {
    if (p.revents == 0 || (p.revents & POLLNVAL) != 0) continue;
    uint32_t events = 0;
    if ((p.revents & POLLIN) != 0) events |= EPOLLIN;
    if ((p.revents & POLLOUT) != 0) events |= EPOLLOUT;
    if ((p.revents & POLLRDHUP) != 0) events |= EPOLLRDHUP;
    if ((p.revents & POLLHUP) != 0) events |= EPOLLHUP;
    if ((p.revents & POLLERR) != 0) events |= EPOLLERR;
    // False when an earlier callback in this pass removed the watch; such a descriptor is not
    // counted.
    if (FireFd(p.fd, events)) ++called;
  }
  return called;
}

int FakeKernel::Turn() {
  int ran = PollWatched(0);
  ran += RunUntilIdle();
  // Hooks are not counted, and messages they post wait for the next turn.
  for (const auto& hook : turnHooks_) hook();
  return ran;
}

bool FakeKernel::TurnUntil(const std::function<bool()>& done, int maxTurns) {
  for (int i = 0; i < maxTurns; ++i) {
    if (done()) return true;
    if (Turn() == 0) {
      // Nothing was ready: let a descriptor become so, briefly.
      if (PollWatched(1) > 0) RunUntilIdle();
    }
  }
  // Checked once more, since the last turn may have met the condition.
  return done();
}

}  // namespace quorl::testing

#include "platform/linux/linux_kernel.h"

#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/linux/fast_clock.h"

namespace quorl {

namespace {

// Events taken from one epoll_wait. More ready descriptors simply wait for
// the next turn.
constexpr int kMaxEvents = 64;
// Generation 0 marks the kernel's own descriptors (timerfd, eventfd).
constexpr uint32_t kOwnGeneration = 0;

uint64_t EventData(uint32_t generation, int fd) {
  return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

int AddToEpoll(int epollFd, int fd, uint32_t events, uint64_t data) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

// Memory blocks are never given back: the module keeps them for the life of
// the process. Every block is linked into one process-wide list so that a
// leak checker sees it as reachable rather than lost.
struct alignas(std::max_align_t) BlockHeader {
  BlockHeader* next;
};
std::mutex blocksMutex;
BlockHeader* allBlocks = nullptr;

}  // namespace

LinuxKernel::LinuxKernel(TimerWait wait) {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    initError_ = errno;
    return;
  }
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    initError_ = errno;
    return;
  }
  int err = AddToEpoll(epollFd_, wakeFd_, EPOLLIN, EventData(kOwnGeneration, wakeFd_));
  bool needTimerFd = wait == TimerWait::kTimerFd;
  if (!needTimerFd) {
    epoll_event probe;
    const timespec zero{};
    needTimerFd = epoll_pwait2(epollFd_, &probe, 1, &zero, nullptr) < 0 && errno == ENOSYS;
  }
  if (err == 0 && needTimerFd) {
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // Edge-triggered: each expiry is one event, and the expiry count need
    // not be read back (arming the timerfd anew clears it).
    err = timerFd_ < 0 ? errno
                       : AddToEpoll(epollFd_, timerFd_, EPOLLIN | EPOLLET,
                                    EventData(kOwnGeneration, timerFd_));
  }
  initError_ = err;
}

LinuxKernel::~LinuxKernel() {
  if (wakeFd_ >= 0) close(wakeFd_);
  if (timerFd_ >= 0) close(timerFd_);
  if (epollFd_ >= 0) close(epollFd_);
}

bool LinuxKernel::Ok() const {
  if (initError_ == 0) return true;
  errno = initError_;
  return false;
}

void LinuxKernel::RegisterObject(OObject* object, const EntryTableRow* table) {
  objects_[object->oid()] = Registered{object, table};
}

void LinuxKernel::UnregisterObject(OID oid) { objects_.erase(oid); }

void LinuxKernel::Post(const Message& msg) { fifo_.push_back(msg); }

void LinuxKernel::MessageRing::push_back(const Message& msg) {
  if (count_ == slots_.size()) Grow();
  slots_[(head_ + count_) & (slots_.size() - 1)] = msg;
  ++count_;
}

Message LinuxKernel::MessageRing::pop_front() {
  Message msg = slots_[head_];
  head_ = (head_ + 1) & (slots_.size() - 1);
  --count_;
  return msg;
}

void LinuxKernel::MessageRing::Grow() {
  std::vector<Message> bigger(slots_.empty() ? 64 : slots_.size() * 2);
  for (size_t i = 0; i < count_; ++i) bigger[i] = slots_[(head_ + i) & (slots_.size() - 1)];
  slots_.swap(bigger);
  head_ = 0;
}

int32_t LinuxKernel::RequestTimer(EntryAddress target, uint32_t delayMicros, uint32_t* eventId) {
  if (epollFd_ < 0 || initError_ != 0) return kStatusFail;
  uint32_t id = nextEventId_++;
  if (id == 0) id = nextEventId_++;  // 0 is never an event id
  const uint64_t due = ClockGettimeNanos() + uint64_t{delayMicros} * 1000u;
  auto it = timers_.emplace(due, Timer{due, target, id});
  if (it == timers_.begin() && !ArmTimerFd()) {
    timers_.erase(it);
    return kStatusFail;
  }
  if (eventId != nullptr) *eventId = id;
  return kStatusOk;
}

void LinuxKernel::ReadClock(ClockTime* time) {
  const uint64_t ns = FastMonotonicNanos();
  time->seconds = static_cast<uint32_t>(ns / 1000000000u);
  time->useconds = static_cast<uint32_t>(ns % 1000000000u / 1000u);
}

void LinuxKernel::ReadClocks(uint64_t* monoMicros, int64_t* wallNanos) {
  *monoMicros = FastMonotonicNanos() / 1000u;
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  *wallNanos = int64_t{wall.tv_sec} * 1000000000 + wall.tv_nsec;
}

int32_t LinuxKernel::QueryPageSize(uint32_t* pageSize) {
  long size = sysconf(_SC_PAGESIZE);
  if (size <= 0) return kStatusFail;
  *pageSize = static_cast<uint32_t>(size);
  return kStatusOk;
}

int32_t LinuxKernel::AllocateMemoryBlock(size_t size, void** block) {
  *block = nullptr;
  void* raw = std::calloc(1, sizeof(BlockHeader) + (size == 0 ? 1 : size));
  if (raw == nullptr) return kStatusFail;
  auto* header = static_cast<BlockHeader*>(raw);
  {
    std::lock_guard<std::mutex> lock(blocksMutex);
    header->next = allBlocks;
    allBlocks = header;
  }
  *block = header + 1;
  return kStatusOk;
}

void LinuxKernel::EndOfEntry() { ++endOfEntry_; }

void LinuxKernel::EndOfContinuation(int32_t, int32_t) { ++endOfContinuation_; }

int LinuxKernel::WatchFd(int fd, uint32_t events, FdCallback callback) {
  if (fd < 0) return EBADF;
  uint32_t generation = nextGeneration_++;
  if (generation == kOwnGeneration) generation = nextGeneration_++;
  // A descriptor closed without UnwatchFd left epoll by itself; if its number
  // came back, the add succeeds and the stale record is replaced.
  int err = AddToEpoll(epollFd_, fd, events, EventData(generation, fd));
  if (err != 0) return err;
  fds_[fd] = Watch{generation, std::make_shared<FdCallback>(std::move(callback))};
  return 0;
}

int LinuxKernel::ModifyFd(int fd, uint32_t events) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return ENOENT;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = EventData(it->second.generation, fd);
  return epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

void LinuxKernel::UnwatchFd(int fd) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  // Fails harmlessly when the descriptor is already closed.
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  fds_.erase(it);
}

void LinuxKernel::AddTurnHook(std::function<void()> hook) { turnHooks_.push_back(std::move(hook)); }

int LinuxKernel::Run() {
  int err = 0;
  while (err == 0 && !stopRequested_) err = Turn(-1);
  stopRequested_ = false;
  return err;
}

void LinuxKernel::RunUntilIdle(uint32_t maxWaitMicros) {
  const uint64_t deadline = ClockGettimeNanos() + uint64_t{maxWaitMicros} * 1000u;
  for (;;) {
    const uint64_t now = ClockGettimeNanos();
    // Rounded up, so that the budget is used up rather than cut short.
    const int timeout = now < deadline ? static_cast<int>((deadline - now + 999999) / 1000000) : 0;
    if (Turn(timeout) != 0 || stopRequested_) return;
    if (fifo_.empty() && !TimerDue() && ClockGettimeNanos() >= deadline) return;
  }
}

void LinuxKernel::Stop() {
  // Only write(2) on an eventfd: async-signal-safe. The loop sets the flag
  // when it reads the descriptor; errno is kept for the interrupted code.
  int saved = errno;
  // Lock-free, so also safe in a signal handler; makes a busy loop poll now.
  stopPosted_.store(true, std::memory_order_relaxed);
  uint64_t one = 1;
  ssize_t n = write(wakeFd_, &one, sizeof one);
  (void)n;  // EAGAIN only when the counter is full, and then a wake-up is pending
  errno = saved;
}

int LinuxKernel::Turn(int timeoutMillis) {
  DeliverFifo();
  for (size_t i = 0; i < turnHooks_.size(); ++i) turnHooks_[i]();
  if (!fifo_.empty()) {
    // Messages are waiting, so the loop does not sleep. Descriptors are
    // polled every few busy turns rather than every one: a stream of send
    // completions makes a turn per block, and a system call per turn would
    // cost more than the block. Descriptors and timers wait at most
    // kBusyTurnsPerPoll turns.
    if (++busyTurns_ < kBusyTurnsPerPoll && !stopPosted_.load(std::memory_order_relaxed)) {
      ExpireTimers();
      return 0;
    }
    timeoutMillis = 0;
  }
  busyTurns_ = 0;

  epoll_event events[kMaxEvents];
  int n = timerFd_ >= 0 ? epoll_wait(epollFd_, events, kMaxEvents, timeoutMillis)
                        : WaitForDeadline(events, timeoutMillis);
  if (n < 0) {
    if (errno != EINTR) return errno;
    n = 0;
  }
  for (int i = 0; i < n; ++i) Dispatch(events[i].data.u64, events[i].events);
  // Also without a timerfd event: a deadline may have passed while entries
  // or callbacks ran.
  ExpireTimers();
  return 0;
}

void LinuxKernel::DeliverFifo() {
  // Only what was queued when the turn began: entries that post keep the
  // turn bounded, so descriptors and timers are never starved.
  for (size_t pending = fifo_.size(); pending > 0 && !fifo_.empty(); --pending) {
    Message msg = fifo_.pop_front();
    auto it = objects_.find(msg.target.oid);
    if (it == objects_.end()) continue;
    EntryFn fn = FindEntry(it->second.table, msg.target.selector);
    if (fn == nullptr) continue;
    ++entriesRun_;
    fn(it->second.object, msg);
  }
}

void LinuxKernel::Dispatch(uint64_t data, uint32_t events) {
  const int fd = static_cast<int>(static_cast<uint32_t>(data));
  const uint32_t generation = static_cast<uint32_t>(data >> 32);
  uint64_t scratch;
  if (generation == kOwnGeneration) {
    if (fd == wakeFd_) {
      if (read(wakeFd_, &scratch, sizeof scratch) == sizeof scratch) {
        stopRequested_ = true;
        stopPosted_.store(false, std::memory_order_relaxed);
      }
    } else if (fd == timerFd_) {
      armedDue_ = 0;  // a one-shot timerfd disarms itself when it expires
    }
    return;
  }
  auto it = fds_.find(fd);
  if (it == fds_.end() || it->second.generation != generation) return;  // unwatched meanwhile
  // Held for the call: the callback may unwatch its own descriptor.
  std::shared_ptr<FdCallback> callback = it->second.callback;
  (*callback)(events);
}

void LinuxKernel::ExpireTimers() {
  if (!TimerDue()) return;
  const uint64_t now = ClockGettimeNanos();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const Timer& t = timers_.begin()->second;
    Message msg;
    msg.target = t.target;
    msg.kind = MessageKind::kTimer;
    msg.eventId = t.eventId;
    fifo_.push_back(msg);
    timers_.erase(timers_.begin());
  }
  ArmTimerFd();
}

int LinuxKernel::WaitForDeadline(epoll_event* events, int timeoutMillis) {
  // A sleep of this thread ends up to its timer slack (50 us by default)
  // late; a 100 us timer must not become 150.
  thread_local const bool slackSet = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
  (void)slackSet;
  int64_t waitNanos = timeoutMillis < 0 ? -1 : int64_t{timeoutMillis} * 1000000;
  if (!timers_.empty()) {
    const uint64_t due = timers_.begin()->first;
    const uint64_t now = ClockGettimeNanos();
    const int64_t untilDue = due > now ? static_cast<int64_t>(due - now) : 0;
    if (waitNanos < 0 || untilDue < waitNanos) waitNanos = untilDue;
  }
  if (waitNanos < 0) return epoll_pwait2(epollFd_, events, kMaxEvents, nullptr, nullptr);
  const timespec timeout{static_cast<time_t>(waitNanos / 1000000000),
                         static_cast<long>(waitNanos % 1000000000)};
  return epoll_pwait2(epollFd_, events, kMaxEvents, &timeout, nullptr);
}

bool LinuxKernel::ArmTimerFd() {
  if (timerFd_ < 0) return true;  // the wait's timeout is the earliest deadline
  // Only a change of the earliest deadline arms the timerfd. With no timer
  // left it stays as it is: its deadline was the earliest, so it has passed
  // (the timerfd disarmed itself) or its event comes and finds nothing due.
  // A timer that re-requests itself from its message thus costs one
  // timerfd_settime per cycle.
  if (timers_.empty()) return true;
  const uint64_t due = timers_.begin()->first;
  if (due == armedDue_) return true;
  // Absolute deadline with nanosecond precision: a relative microsecond delay
  // would be stretched by the time between reading the clock and arming.
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(due / 1000000000u);
  spec.it_value.tv_nsec = static_cast<long>(due % 1000000000u);
  ++timerFdSets_;
  if (timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) return false;
  armedDue_ = due;
  return true;
}

bool LinuxKernel::TimerDue() const {
  return !timers_.empty() && timers_.begin()->first <= ClockGettimeNanos();
}

}  // namespace quorl

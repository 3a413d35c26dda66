// The writer side of LinuxIPStack: a thread that sends the staged bytes the
// loop hands over, so that the loop goes on framing while the kernel copies.
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/linux/tcp_stack.h"

namespace quorl {

namespace {

constexpr int kCancelled = -1;  // WriteOut: the loop took the writer off the connection

void Signal(int eventFd) {
  uint64_t one = 1;
  ssize_t n = write(eventFd, &one, sizeof one);
  (void)n;  // EAGAIN only when the counter is full, and then it is readable anyway
}

void Reset(int eventFd) {
  uint64_t count;
  ssize_t n = read(eventFd, &count, sizeof count);
  (void)n;  // EAGAIN: nothing was signalled
}

}  // namespace

int LinuxIPStack::StartWriter() {
  if (writerStarted_) return 0;
  if (cancelFd_ < 0) cancelFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (noticeFd_ < 0) noticeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (cancelFd_ < 0 || noticeFd_ < 0) {
    int err = errno;
    SetError("eventfd", err);
    return err;
  }
  int err = kernel_.WatchFd(noticeFd_, EPOLLIN, [this](uint32_t) { OnWriterNotice(); });
  if (err != 0) {
    SetError("epoll_ctl", err);
    return err;
  }
  // Every signal blocked: a process that takes its signals through a
  // signalfd of the loop (or in the loop's thread) must not see them land in
  // the writer. The thread inherits the mask it was created under.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  err = pthread_create(&writer_, nullptr, &LinuxIPStack::WriterThread, this);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) {
    kernel_.UnwatchFd(noticeFd_);
    SetError("pthread_create", err);
    return err;
  }
  writerStarted_ = true;
  return 0;
}

void LinuxIPStack::StopWriter() {
  if (writerStarted_) {
    {
      std::lock_guard<std::mutex> lock(writerMutex_);
      stopWriter_ = true;
      for (auto& [id, c] : conns_) c->cancel = true;
    }
    Signal(cancelFd_);
    workReady_.notify_all();
    pthread_join(writer_, nullptr);
    writerStarted_ = false;
    kernel_.UnwatchFd(noticeFd_);
  }
  if (cancelFd_ >= 0) close(cancelFd_);
  if (noticeFd_ >= 0) close(noticeFd_);
  cancelFd_ = noticeFd_ = -1;
}

// The caller holds writerMutex_. `drain` is empty while the writer is idle,
// so after the swap `fill` is an empty buffer.
void LinuxIPStack::HandOff(Conn& c) {
  std::swap(c.fill, c.drain);
  c.writing = true;
  c.fillOffered = c.fillShared = false;
  ready_.push_back(&c);  // at most one entry per endpoint: reserved, never grows
  workPosted_.store(true, std::memory_order_relaxed);
  if (writerAsleep_) wakeWanted_ = true;
}

// Woken without the mutex held, so that it does not wake only to wait for
// the mutex (and make the loop pay a second futex call to let it in). A
// writer that is not asleep finds the hand-off itself: it decides to sleep
// only under the mutex, with ready_ empty, so a hand-off made before that
// is seen then, and one made after it finds writerAsleep_ set.
void LinuxIPStack::WakeWriter() {
  if (!wakeWanted_) return;
  wakeWanted_ = false;
  workReady_.notify_one();
}

// The caller holds writerMutex_; the writer is busy with `c`.
void LinuxIPStack::Offer(Conn& c) { c.fillOffered = c.fillShared = true; }

void LinuxIPStack::CancelWriter(Conn& c) {
  std::unique_lock<std::mutex> lock(writerMutex_);
  auto queued = std::find(ready_.begin(), ready_.end(), &c);
  if (queued != ready_.end()) {
    ready_.erase(queued);  // not taken yet: the writer never saw it
    workPosted_.store(!ready_.empty(), std::memory_order_relaxed);
    c.writing = false;
  } else if (c.writing) {
    // Between two non-blocking send() calls, or in poll() with cancelFd_.
    c.cancel = true;
    Signal(cancelFd_);
    writerLeft_.wait(lock, [&] { return !c.writing; });
    c.cancel = false;
  }
  c.fill.Clear();
  c.drain.Clear();
  c.fillOffered = c.fillShared = false;
  c.roomWanted = false;
  c.writeError = 0;
}

// The writer wrote to noticeFd_: a held send has room, or a send() failed.
void LinuxIPStack::OnWriterNotice() {
  Reset(noticeFd_);
  for (auto& [id, c] : conns_) {
    int err;
    {
      std::lock_guard<std::mutex> lock(writerMutex_);
      err = std::exchange(c->writeError, 0);
    }
    if (err != 0) {
      Break(*c, err, "send");
    } else {
      StageHeld(*c);
    }
  }
}

void* LinuxIPStack::WriterThread(void* self) {
  pthread_setname_np(pthread_self(), kWriterName);  // for ps, top and perf
  static_cast<LinuxIPStack*>(self)->WriterMain();
  return nullptr;
}

void LinuxIPStack::WriterMain() {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSpin = std::chrono::microseconds(kWriterSpinMicros);
  // Whether the last wait was short enough to be worth looking through.
  bool look = true;
  std::unique_lock<std::mutex> lock(writerMutex_);
  for (;;) {
    if (!stopWriter_ && ready_.empty()) {
      // At full load the loop hands the next buffer over within a few
      // microseconds of the last send; looking for it meanwhile spares the
      // loop a futex call per hand-off, and the bytes the wait for the
      // scheduler. Only while the hand-offs come that fast (the last wait
      // ended within twice the look), and bounded, so that an idle daemon,
      // or one that hands over more slowly, sleeps as before.
      lock.unlock();
      const auto start = Clock::now();
      if (look) {
        for (int k = 1; !workPosted_.load(std::memory_order_relaxed); ++k) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
          if (k % 64 == 0 && Clock::now() - start >= kSpin) break;
        }
      }
      lock.lock();
      if (!stopWriter_ && ready_.empty()) {
        while (!stopWriter_ && ready_.empty()) {
          writerAsleep_ = true;
          workReady_.wait(lock);
          writerAsleep_ = false;
        }
        look = Clock::now() - start < 2 * kSpin;
      } else {
        look = true;
      }
    }
    if (stopWriter_) return;
    Conn& c = *ready_.front();
    ready_.erase(ready_.begin());
    workPosted_.store(!ready_.empty(), std::memory_order_relaxed);
    const int fd = c.fd;
    int result = 0;
    for (;;) {
      lock.unlock();
      result = WriteOut(c, fd);
      lock.lock();
      if (result != 0 || c.cancel) break;
      c.drain.Clear();
      // Staged while we sent, and offered: at the threshold, or at the end
      // of a turn after which the loop may sleep. It goes on without the
      // loop's help. A buffer not offered is left to the loop (rather than
      // chased with a send() per block).
      if (!c.fillOffered) break;
      std::swap(c.fill, c.drain);
      c.fillOffered = false;
      if (c.roomWanted) {
        c.roomWanted = false;
        Notify();
      }
    }
    if (result > 0 && !c.cancel) {
      c.writeError = result;
      Notify();
    }
    c.drain.Clear();
    c.fillOffered = false;  // the loop stages into it again, or hands it over
    c.writing = false;
    writerLeft_.notify_all();
  }
}

// Sends all of `c.drain`; on a full socket waits in poll() for room or for
// the loop's cancel. Runs without the mutex: `drain` is the writer's.
int LinuxIPStack::WriteOut(Conn& c, int fd) {
  Staging& out = c.drain;
  while (out.Size() != 0) {
    if (c.cancel) return kCancelled;
    socketWrites_.fetch_add(1, std::memory_order_relaxed);
    ssize_t n = send(fd, out.data.get() + out.start, out.Size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.start += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelFd_, POLLIN, 0}};
    writerWaiting_.store(true, std::memory_order_relaxed);
    int ready = poll(fds, 2, -1);
    writerWaiting_.store(false, std::memory_order_relaxed);
    if (ready < 0 && errno != EINTR) return errno;
    // A cancel meant for an earlier connection may still be counted: `cancel`
    // decides, and the count is cleared so that poll() does not spin.
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) Reset(cancelFd_);
    // An error or hang-up of the socket shows in the next send().
  }
  return 0;
}

void LinuxIPStack::Notify() { Signal(noticeFd_); }

}  // namespace quorl

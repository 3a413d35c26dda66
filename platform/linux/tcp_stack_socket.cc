// The socket side of LinuxIPStack on the loop's thread: staging and flushing
// sent bytes, watching for the connection breaking.
#include "platform/linux/tcp_stack.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorl {

namespace {
// How far past the staged bytes the loop claims the fill buffer's lines
// ahead of the next copy: two of the framer's blocks.
constexpr size_t kWarmAhead = 2048;
constexpr size_t kLine = 64;

// The fill buffer's lines were last read by the writer's send() on another
// core, so each store of the next copy into them waits until that core has
// let go of the line; a later load that cannot take its bytes from those
// stores (the completion's message) then waits for all of them. Asking for
// the lines for writing while the loop frames the next block overlaps those
// transfers with the framing instead. A hint only: it changes no byte.
// (x86 needs PREFETCHW for that, which the default target does not allow the
// compiler to emit, and a CPU without it runs as a no-op.)
void WarmForWriting(uint8_t* from, const uint8_t* to) {
  for (uint8_t* p = from; p < to; p += kLine) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*p));
#else
    __builtin_prefetch(p, 1, 3);
#endif
  }
}
}  // namespace

void LinuxIPStack::OnSocketEvents(uint32_t id, uint32_t events) {
  Conn* c = FindId(id);
  if (c == nullptr || c->state != State::kConnected) return;
  if ((events & (EPOLLIN | EPOLLRDHUP)) != 0) DrainInput(*c);
  if (c->state != State::kConnected) return;
  if ((events & EPOLLERR) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = ECONNRESET;
    Break(*c, err, "socket");
  } else if ((events & EPOLLHUP) != 0) {
    Break(*c, EPIPE, "socket");
  }
}

// Received bytes are discarded. The end of the host's stream is only a
// half-close: the host may well go on reading (`nc -N`, `socat` once their
// input ends), so the connection carries on; a host that has gone for good
// shows as an error or hang-up on the next send.
void LinuxIPStack::DrainInput(Conn& c) {
  for (int reads = 0; reads < kReadsPerEvent; ++reads) {
    ssize_t n = recv(c.fd, scratch_.data(), scratch_.size(), 0);
    if (n > 0) continue;
    if (n == 0) {
      c.peerClosed = true;
      UpdateEvents(c);  // a closed stream stays readable: stop watching it
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) Break(c, errno, "recv");
    return;
  }
}

// One send() call: the point of staging is to pay for the call once per many
// blocks. Made here only while the writer holds nothing of the connection:
// a lone packet then leaves without waiting for the writer to wake.
void LinuxIPStack::Flush(Conn& c) {
  if (c.state != State::kConnected) return;
  std::unique_lock<std::mutex> lock(writerMutex_, std::defer_lock);
  if (c.fillShared) {
    lock.lock();
    c.fillShared = c.fillOffered;
  }
  if (c.fill.Size() == 0) return;
  if (!lock.owns_lock()) lock.lock();
  if (c.writeError != 0) return;  // the writer's notice breaks the connection
  if (c.writing) {
    Offer(c);  // a busy writer takes it once its own buffer is sent
    return;
  }
  lock.unlock();
  // Not `writing`: the writer keeps off the connection until the next
  // hand-off, which only this thread makes, so the send needs no lock.
  ssize_t n;
  do {
    socketWrites_.fetch_add(1, std::memory_order_relaxed);
    n = send(c.fd, c.fill.data.get() + c.fill.start, c.fill.Size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Break(c, errno, "send");
      return;
    }
    n = 0;
  }
  c.fill.start += static_cast<size_t>(n);
  if (c.fill.Size() == 0) {
    c.fill.Clear();
    return;
  }
  lock.lock();
  HandOff(c);  // the writer waits for the socket to take the rest
  lock.unlock();
  WakeWriter();
}

// Moves as much of the held send as fits into the fill buffer, handing it to
// an idle writer (or offering it to a busy one) at the threshold; the send
// completes once all of its bytes are staged. Below the threshold the writer
// cannot take the buffer, so most blocks are copied without the lock.
void LinuxIPStack::StageHeld(Conn& c) {
  if (!c.heldSend) return;
  std::unique_lock<std::mutex> lock(writerMutex_, std::defer_lock);
  if (c.fillShared) {
    lock.lock();
    c.fillShared = c.fillOffered;
  }
  bool handedOff = false;
  for (int pass = 0; pass < 2; ++pass) {
    // The capacity may have shrunk below what is staged (tcp_stack_link.cc).
    const size_t room = c.fill.end < c.stageCapacity ? c.stageCapacity - c.fill.end : 0;
    size_t n = std::min(room, c.heldLength);
    if (n != 0) std::memcpy(c.fill.data.get() + c.fill.end, c.heldData, n);
    c.fill.end += n;
    c.heldData += n;
    c.heldLength -= n;
    if (c.fill.Size() < c.flushAt) {
      // The bytes of the next blocks go here, up to where the buffer is
      // handed on; past that they go to the other buffer.
      uint8_t* base = c.fill.data.get();
      const size_t warmEnd =
          std::min({c.fill.end + kWarmAhead, c.fill.start + c.flushAt, c.stageCapacity});
      const size_t line = c.fill.end & ~(kLine - 1);
      if (line < warmEnd) WarmForWriting(base + line, base + warmEnd);
      break;
    }
    if (!lock.owns_lock()) lock.lock();
    if (c.writeError != 0) break;  // the writer's notice breaks the connection
    if (c.writing) {
      Offer(c);
      break;
    }
    HandOff(c);  // then a second pass stages the rest into the emptied buffer
    handedOff = true;
  }
  // Bytes left over means a full fill buffer, so the lock is held.
  if (c.heldLength != 0) c.roomWanted = true;
  if (lock.owns_lock()) lock.unlock();
  if (handedOff) WakeWriter();
  if (c.heldLength != 0) return;
  Complete(*c.heldSend, kIPOk, Handle(c));
  c.heldSend.reset();
  c.heldData = nullptr;
}

void LinuxIPStack::UpdateEvents(Conn& c) {
  if (!c.fdWatched) return;
  uint32_t want = 0;
  if (c.receive && !c.peerClosed) want |= EPOLLIN | EPOLLRDHUP;
  if (want == c.watched) return;
  int err = kernel_.ModifyFd(c.fd, want);
  if (err != 0) {
    Break(c, err, "epoll_ctl");
    return;
  }
  c.watched = want;
}

// The connection is unusable: staged bytes are dropped, the held send and an
// outstanding receive complete with an error, and every later send fails.
// The socket stays open until the endpoint is closed, but is no longer
// watched (an error or hang-up would be reported on every turn).
void LinuxIPStack::Break(Conn& c, int err, const char* call, bool tell) {
  if (c.state == State::kBroken) return;
  CancelWriter(c);  // and drops the staged bytes
  SetError(call, err);
  // A host that leaves is ordinary; one that stopped answering is worth a
  // line that says so, naming the host.
  if (tell && c.state == State::kConnected) {
    Notice(err == ETIMEDOUT, "host " + c.peer + " lost (" + lastError_ + ")");
  }
  c.state = State::kBroken;
  if (c.fdWatched) kernel_.UnwatchFd(c.fd);
  c.fdWatched = false;
  Endpoint handle = Handle(c);
  if (c.heldSend) Complete(*c.heldSend, kIPErrorConnection, handle);
  c.heldSend.reset();
  c.heldData = nullptr;
  c.heldLength = 0;
  if (c.receive) Complete(*c.receive, kIPErrorConnection, handle);
  c.receive.reset();
  UpdateListener();  // the next host waits in the backlog for the next listen
}

void LinuxIPStack::CloseFds(Conn& c) {
  if (c.fd >= 0) {
    if (c.fdWatched) kernel_.UnwatchFd(c.fd);
    close(c.fd);
    c.fd = -1;
    c.fdWatched = false;
  }
}

// While a message (a completion, say) is in the FIFO the loop will not wait
// before the next turn: the staged bytes may wait for the sender's next
// block. Otherwise the loop may sleep, and what is staged goes now, by this
// thread or, when it is busy with the connection, the writer. (Asking the
// FIFO rather than remembering that a request completed keeps this right
// for requests made after this hook in a turn, such as a pump run woken by
// a later hook or a descriptor: their completion is delivered before the
// next hook, which must then flush.)
void LinuxIPStack::EndOfTurn() {
  if (kernel_.QueuedMessages() != 0) return;
  for (auto& [id, c] : conns_) Flush(*c);
}

}  // namespace quorl

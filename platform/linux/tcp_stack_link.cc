// The link budget of LinuxIPStack (link_budget.h): every connected socket's
// progress is sampled every 50 ms on the stack's timer, and once the link's
// drain rate is known, what may wait for the host is bounded by what the
// link drains in about 100 ms: half of it as the socket's unsent bytes
// (TCP_NOTSENT_LOWAT), a quarter in each staging buffer. A send that finds
// no room is held, so the sender waits, and while it waits its producers'
// rings move on; on a fast link nothing waits and nothing is bounded, and a
// host on the loopback (a local bridge or hub, which may fall behind for
// want of CPU, never for want of a link) is never bounded. A host that is
// not on the loopback gets BBR as its congestion control where the kernel
// offers it (socket_info.h): the link's own queue is then kept short too,
// where a loss-based default fills it.
//
// The mark is not exact: the kernel checks it only when it starts a new
// segment, and appends to its last unsent one regardless, so a send() made
// at the end of a turn may leave a segment's worth (tens of kilobytes) more
// unsent. That slack is kept on purpose: without it the sender moves in
// steps smaller than one large packet, and then a stream of large packets
// that is always behind takes every other turn of the round robin, which
// starves the small streams far worse than the few extra kilobytes do.
#include <algorithm>
#include <mutex>

#include "platform/linux/fast_clock.h"
#include "platform/linux/socket_info.h"
#include "platform/linux/tcp_stack.h"

namespace quorl {

namespace {

constexpr uint32_t kMinNotSentLowat = 4 * 1024;
constexpr size_t kMinStaging = 2 * 1024;  // two blocks

}  // namespace

void LinuxIPStack::ResetLinkBudget(Conn& c) {
  c.link.Reset();
  c.linkBounded = c.fd >= 0 && !LoopbackPeer(c.fd);
  if (c.linkBounded) PreferPacedCongestionControl(c.fd);
  c.notSentLowat = 0;  // a new socket has none
  c.stageCapacity = kStagingCapacity;
  c.flushAt = kFlushThreshold;
}

void LinuxIPStack::SampleLinks(uint64_t now) {
  nextLinkSample_ = 0;  // ArmTimer sets the next one
  for (auto& [id, c] : conns_) {
    if (c->state != State::kConnected || !c->linkBounded) continue;
    TcpProgress p;
    if (!ReadTcpProgress(c->fd, &p)) continue;  // the kernel does not tell: no budget
    bool staged;
    {
      std::lock_guard<std::mutex> lock(writerMutex_);
      staged = c->writing || c->fill.Size() != 0;
    }
    // Bytes held back by a connection's first slow start wait for TCP, not
    // for the link: they say nothing of its rate.
    const bool waiting = p.notsent != 0 || staged || c->heldSend.has_value();
    c->link.Sample(now, p.acked, p.receiverLimitedMicros, waiting && !p.initialSlowStart);
    ApplyLinkBudget(*c);
  }
}

void LinuxIPStack::ApplyLinkBudget(Conn& c) {
  const uint64_t budget = c.link.Bytes();
  if (budget == 0) return;
  const uint32_t lowat = static_cast<uint32_t>(
      std::clamp<uint64_t>(budget / 2, kMinNotSentLowat, uint64_t{UINT32_MAX}));
  // Changed by more than an eighth: a setsockopt per sample is not needed
  // for a rate that wobbles.
  const uint32_t old = c.notSentLowat;
  if (old == 0 || lowat > old + old / 8 || lowat < old - old / 8) {
    if (SetNotSentLowat(c.fd, lowat) == 0) c.notSentLowat = lowat;
  }
  const size_t staging = static_cast<size_t>(
      std::clamp<uint64_t>(budget / 4, kMinStaging, kStagingCapacity));
  const bool grew = staging > c.stageCapacity;
  c.stageCapacity = staging;
  c.flushAt = std::min(kFlushThreshold, staging);
  if (grew) StageHeld(c);  // a held send may fit now
}

}  // namespace quorl

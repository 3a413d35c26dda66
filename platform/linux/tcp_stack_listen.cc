// The listening side of LinuxIPStack: the one listening socket, placing hosts
// on listening endpoints (or turning them away), the pacing of failed
// listens, and the host timeout.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/fast_clock.h"
#include "platform/linux/socket_info.h"
#include "platform/linux/tcp_stack.h"

namespace quorl {

namespace {

constexpr int kListenBacklog = 8;
constexpr uint64_t kMilli = 1000000;  // nanoseconds

// accept4 errors that concern one pending host only (it went away, or its
// network did); the listening socket is still good.
bool AcceptRetryable(int err) {
  switch (err) {
    case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
    case EPERM:  // a firewall rule refused this host
      return true;
    default:
      return false;
  }
}

// accept4 errors after which the listening socket is still good but the
// host cannot be taken now: it stays in the backlog, and the socket stays
// readable.
bool AcceptShortOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The delay before the failure of a listen completes, by the failures before
// it in a row: a first one is retried soon, a lasting one every few seconds,
// and the caller's line for each comes at most once a second.
uint64_t PaceDelay(int failuresBefore) {
  static constexpr uint64_t kMillis[] = {100, 1000, 2000, 4000, 5000};
  constexpr int kLast = sizeof kMillis / sizeof kMillis[0] - 1;
  return kMillis[std::min(failuresBefore, kLast)] * kMilli;
}

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
}

std::string Seconds(uint64_t nanos) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(nanos) / 1e9);
  return text;
}

}  // namespace

int LinuxIPStack::OpenListener(uint16_t requestedPort) {
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!ListenAddress(0, &addr, &len)) return EINVAL;
  uint16_t port = requestedPort;
  if (options_.port) port = *options_.port == 0 ? pickedPort_ : *options_.port;
  SetSocketAddressPort(&addr, port);
  return OpenListenerAt(addr, len);
}

int LinuxIPStack::OpenListenerAt(const sockaddr_storage& addr, socklen_t len) {
  const uint16_t port = SocketAddressPort(addr);
  if (listenFd_ >= 0) {
    if (SameAddress(addr, listenAddr_) && (port == 0 || port == SocketAddressPort(listenAddr_))) {
      return 0;
    }
    // Another address or port: only when no endpoint depends on the old one.
    for (auto& [id, c] : conns_) {
      if ((c->state == State::kListening && c->listen && c->listenFailDue == 0) ||
          c->state == State::kConnected) {
        lastError_ = "listen " + SocketAddressText(addr) + ": the stack listens on " +
                     SocketAddressText(listenAddr_);
        return EADDRINUSE;
      }
    }
    CloseListener();
  }
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    SetError("socket", err);
    return err;
  }
  int one = 1;
  int zero = 0;
  const char* failed = nullptr;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    failed = "setsockopt SO_REUSEADDR";
  } else if (addr.ss_family == AF_INET6 &&
             IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr) &&
             setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    failed = "setsockopt IPV6_V6ONLY";  // "::" serves IPv4 hosts too
  } else if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    failed = "bind";
  } else if (listen(fd, kListenBacklog) != 0) {
    failed = "listen";
  }
  if (failed != nullptr) {
    int err = errno;
    SetError(failed, err, SocketAddressText(addr));
    close(fd);
    return err;
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  uint16_t boundPort = port;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0) {
    boundPort = SocketAddressPort(bound);
  }
  // Watched from now on, with events only while a host can be placed.
  int err = kernel_.WatchFd(fd, 0, [this](uint32_t) { OnListenReady(); });
  if (err != 0) {
    SetError("epoll_ctl", err);
    close(fd);
    return err;
  }
  listenFd_ = fd;
  listenAddr_ = addr;
  SetSocketAddressPort(&listenAddr_, boundPort);
  listenEvents_ = 0;
  if (options_.port && *options_.port == 0 && pickedPort_ == 0) pickedPort_ = boundPort;
  if (boundPort != boundPort_) {
    boundPort_ = boundPort;
    if (options_.onBound) options_.onBound(boundPort);
  }
  return 0;
}

void LinuxIPStack::CloseListener() {
  if (listenFd_ < 0) return;
  kernel_.UnwatchFd(listenFd_);
  close(listenFd_);
  listenFd_ = -1;
  listenEvents_ = 0;
}

// Readable only while a host can be placed: on a listening endpoint, or
// turned away because another is connected. Otherwise (between a host's end
// and the next listen, or while accept is short of descriptors) the hosts
// wait in the backlog, and a level-triggered event would only spin.
void LinuxIPStack::UpdateListener() {
  if (listenFd_ < 0) return;
  bool place = false;
  for (auto& [id, c] : conns_) {
    if ((c->state == State::kListening && c->listen && c->listenFailDue == 0) ||
        c->state == State::kConnected) {
      place = true;
      break;
    }
  }
  if (acceptPausedUntil_ != 0) place = false;
  const uint32_t want = place ? uint32_t{EPOLLIN} : 0u;
  if (want != listenEvents_ && kernel_.ModifyFd(listenFd_, want) == 0) listenEvents_ = want;
}

void LinuxIPStack::Listen(IPRequest& request, Conn& c) {
  if (c.state != State::kFresh) {
    Answer(request, kIPErrorUndeliverable);
    return;
  }
  c.state = State::kListening;
  c.listen = PendingOf(request);
  request.error = kIPOk;
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!ListenAddress(request.localAddress, &addr, &len)) {
    request.error = kIPErrorAddress;
    FailListen(c, kIPErrorAddress);
    return;
  }
  uint16_t port = request.localPort;
  if (options_.port) port = *options_.port == 0 ? pickedPort_ : *options_.port;
  SetSocketAddressPort(&addr, port);
  if (OpenListenerAt(addr, len) != 0) {
    request.error = kIPErrorAddress;
    FailListen(c, kIPErrorAddress);
    return;
  }
  UpdateListener();
}

void LinuxIPStack::FailListen(Conn& c, int32_t error) {
  c.listenFailError = error;
  c.listenFailText = lastError_;
  if (timerFd_ < 0) {  // no way to wait: at once, as a last resort
    Complete(*c.listen, error, Handle(c));
    c.listen.reset();
    c.state = State::kFresh;
    return;
  }
  c.listenFailDue = ClockGettimeNanos() + PaceDelay(listenFailures_);
  ++listenFailures_;
  ArmTimer();
}

void LinuxIPStack::OnListenReady() {
  for (int tries = 0; tries < kReadsPerEvent && listenFd_ >= 0; ++tries) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (AcceptRetryable(err)) continue;
      SetError("accept4", err, SocketAddressText(listenAddr_));
      if (AcceptShortOfResources(err)) {
        // Tried again after the pacing delay, by the next listen or by the
        // end of the pause.
        acceptPausedUntil_ = ClockGettimeNanos() + PaceDelay(listenFailures_);
      } else {
        CloseListener();  // broken: the next listen opens a new one
      }
      for (auto& [id, c] : conns_) {
        if (c->state == State::kListening && c->listen && c->listenFailDue == 0) {
          FailListen(*c, kIPErrorConnection);
        }
      }
      if (acceptPausedUntil_ != 0) ArmTimer();
      UpdateListener();
      return;
    }
    Conn* waiting = nullptr;
    bool served = false;
    for (auto& [id, c] : conns_) {
      if (c->state == State::kListening && c->listen && c->listenFailDue == 0) {
        if (waiting == nullptr) waiting = c.get();
      } else if (c->state == State::kConnected) {
        served = true;
      }
    }
    if (waiting != nullptr) {
      waiting->peer = SocketAddressText(peer);
      TakeHost(*waiting, fd);
      continue;
    }
    // One host at a time: the newcomer learns at once, from an orderly end
    // with nothing sent, that the slot is taken. Told at most once a second:
    // a host that knocks in a loop must not flood the log.
    close(fd);
    ++turnedAway_;
    const uint64_t now = ClockGettimeNanos();
    if (lastTurnedAwayNotice_ == 0 || now - lastTurnedAwayNotice_ >= 1000 * kMilli) {
      std::string line = "host " + SocketAddressText(peer) + " turned away: " +
                         (served ? "another host is connected" : "no listen is outstanding");
      if (turnedAway_ > 1) line += " (" + std::to_string(turnedAway_) + " hosts since the last line)";
      Notice(false, line);
      lastTurnedAwayNotice_ = now;
      turnedAway_ = 0;
    }
  }
}

void LinuxIPStack::TakeHost(Conn& c, int fd) {
  SetHostOptions(fd);
  c.fd = fd;
  c.watched = 0;
  const uint32_t id = c.id;
  int err = StartWriter();
  if (err == 0) {
    err = kernel_.WatchFd(fd, 0, [this, id](uint32_t events) { OnSocketEvents(id, events); });
    if (err != 0) SetError("epoll_ctl", err);
  }
  if (err != 0) {
    close(fd);
    c.fd = -1;
    FailListen(c, kIPErrorNoResources);
    UpdateListener();
    return;
  }
  listenFailures_ = 0;
  c.fdWatched = true;
  c.state = State::kConnected;
  c.peerClosed = false;
  c.acked = 0;
  c.progressNanos = ClockGettimeNanos();
  ResetLinkBudget(c);
  Complete(*c.listen, kIPOk, Handle(c));
  c.listen.reset();
  UpdateListener();
  ArmTimer();
}

// No delay (a flushed partial block leaves at the end of the turn), and
// keep-alive probes, so that a host whose machine is gone is dropped even
// while nothing is sent to it: after a third of the host timeout idle, three
// probes a sixth apart (whole seconds, at least one), about 0.8 of the
// timeout in all. While bytes wait for the host, CheckHosts decides.
// TCP_USER_TIMEOUT is left at the kernel's default on purpose: the kernel
// counts zero-window probes as no progress until the window opens for a
// whole queued segment, so it drops a host that reads on, slowly, through a
// small window. Failures leave a slower or less watchful connection that
// still works.
void LinuxIPStack::SetHostOptions(int fd) {
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    SetError("setsockopt TCP_NODELAY", errno);
  }
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  const int32_t t = hostTimeoutMs_;
  int idle = t > 0 ? std::max(1, t / 3000) : 30;
  int interval = t > 0 ? std::max(1, t / 6000) : 10;
  int count = t > 0 ? 3 : 6;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void LinuxIPStack::SetHostTimeout(int32_t millis) {
  hostTimeoutMs_ = millis;
  for (auto& [id, c] : conns_) {
    if (c->state == State::kConnected) {
      SetHostOptions(c->fd);
      c->progressNanos = ClockGettimeNanos();
    }
  }
  nextHostCheck_ = 0;
  ArmTimer();
}

void LinuxIPStack::OnTimer() {
  uint64_t expirations;
  ssize_t n = read(timerFd_, &expirations, sizeof expirations);
  (void)n;  // EAGAIN: re-armed meanwhile
  timerDue_ = 0;
  const uint64_t now = ClockGettimeNanos();
  for (auto& [id, c] : conns_) {
    if (c->listenFailDue == 0 || c->listenFailDue > now) continue;
    c->listenFailDue = 0;
    c->state = State::kFresh;
    Notice(true, "cannot take hosts: " + c->listenFailText);
    Complete(*c->listen, c->listenFailError, Handle(*c));
    c->listen.reset();
  }
  if (acceptPausedUntil_ != 0 && acceptPausedUntil_ <= now) acceptPausedUntil_ = 0;
  if (nextHostCheck_ != 0 && nextHostCheck_ <= now) CheckHosts(now);
  if (nextLinkSample_ != 0 && nextLinkSample_ <= now) SampleLinks(now);
  UpdateListener();
  ArmTimer();
}

bool LinuxIPStack::HostConnected() const {
  for (const auto& [id, c] : conns_) {
    if (c->state == State::kConnected) return true;
  }
  return false;
}

void LinuxIPStack::ArmTimer() {
  if (timerFd_ < 0 || quiet_) return;
  uint64_t due = 0;
  auto earliest = [&due](uint64_t t) {
    if (t != 0 && (due == 0 || t < due)) due = t;
  };
  bool hosts = false;
  for (auto& [id, c] : conns_) {
    earliest(c->listenFailDue);
    hosts = hosts || c->state == State::kConnected;
  }
  earliest(acceptPausedUntil_);
  if (hosts && hostTimeoutMs_ > 0) {
    if (nextHostCheck_ == 0) {
      const uint64_t period = std::clamp<uint64_t>(uint64_t(hostTimeoutMs_) * kMilli / 4,
                                                   10 * kMilli, 1000 * kMilli);
      nextHostCheck_ = ClockGettimeNanos() + period;
    }
    earliest(nextHostCheck_);
  } else {
    nextHostCheck_ = 0;
  }
  if (hosts) {
    if (nextLinkSample_ == 0) nextLinkSample_ = ClockGettimeNanos() + kLinkSampleNanos;
    earliest(nextLinkSample_);
  } else {
    nextLinkSample_ = 0;
  }
  if (due == timerDue_) return;
  itimerspec spec{};  // all zero: disarmed
  spec.it_value.tv_sec = static_cast<time_t>(due / 1000000000u);
  spec.it_value.tv_nsec = static_cast<long>(due % 1000000000u);
  if (timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) timerDue_ = due;
}

// A host has stalled when bytes wait for it in the socket and it has
// acknowledged none of them for the whole timeout: its receive window stayed
// shut, or its machine no longer answers. A host that takes any byte, however
// slowly, starts the timeout again.
void LinuxIPStack::CheckHosts(uint64_t now) {
  nextHostCheck_ = 0;  // ArmTimer sets the next one
  if (hostTimeoutMs_ <= 0) return;
  const uint64_t timeout = uint64_t(hostTimeoutMs_) * kMilli;
  for (auto& [id, c] : conns_) {
    if (c->state != State::kConnected) continue;
    TcpProgress p;
    if (!ReadTcpProgress(c->fd, &p)) continue;  // TCP_USER_TIMEOUT still applies
    if ((p.queued == 0 && !c->heldSend) || p.acked != c->acked) {
      c->acked = p.acked;
      c->progressNanos = now;
      continue;
    }
    if (now - c->progressNanos < timeout) continue;
    Notice(true, "host " + c->peer + " took no byte for " + Seconds(now - c->progressNanos) +
                     " while " + std::to_string(p.queued) + " bytes waited: disconnected");
    Break(*c, ETIMEDOUT, "host timeout", false);
  }
}

void LinuxIPStack::Shutdown() {
  quiet_ = true;
  for (auto& [id, c] : conns_) {
    CancelWriter(*c);
    CloseFds(*c);
    if (c->state == State::kConnected) c->state = State::kBroken;
  }
  CloseListener();
  if (timerFd_ >= 0) {
    itimerspec off{};
    timerfd_settime(timerFd_, 0, &off, nullptr);
    timerDue_ = 0;
  }
}

void LinuxIPStack::Notice(bool error, const std::string& line) {
  if (!quiet_ && options_.onNotice) options_.onNotice(error, line);
}

}  // namespace quorl

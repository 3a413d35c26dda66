// Receiving from the daemon over TCP, with --reconnect's back-off.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/daemon_link.h"
#include "tools/recv/run.h"

namespace quorl::recv {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(2);
constexpr size_t kReadSize = 64 * 1024;
// The daemon serves one host at a time; a host that connects while another
// is served is closed at once with nothing sent. A connection that ends
// within this time without a byte was turned away.
constexpr auto kTurnedAwayWindow = std::chrono::milliseconds(500);

// Connects without blocking beyond kConnectTimeout or the run's end; returns
// the socket (non-blocking) or -1 with *error.
int Connect(RunContext* context, std::string* error) {
  const Options& o = context->options();
  int err = 0;
  const int fd = host::ConnectToDaemon(
      o.host, o.port, kConnectTimeout,
      [context] {
        const auto now = Clock::now();
        return context->Stopping(now) ? -1 : context->WaitMillis(now);
      },
      &err, error);
  if (fd < 0 && error->empty()) {
    *error = "cannot connect to " + PeerName(o) + ": " + host::ConnectFailure(err);
  }
  return fd;
}

// Waits up to kTurnedAwayWindow for the connection's first byte. False, with
// *error, when the daemon ended the connection before sending one: it
// turned this host away. True when a byte came, or nothing yet (a daemon
// with nothing to send), or the run is stopping.
bool Welcomed(RunContext* context, int fd, std::string* error) {
  const auto until = Clock::now() + kTurnedAwayWindow;
  for (auto now = Clock::now(); now < until && !context->Stopping(now); now = Clock::now()) {
    context->MaybeTick(now);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left + 1, context->WaitMillis(now)))) <= 0) {
      continue;
    }
    uint8_t byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK);
    if (n > 0) return true;
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    *error = "connection to " + PeerName(context->options()) + " " + host::kTurnedAway;
    return false;
  }
  return true;
}

// Reads one connection until it ends; returns an exit status, or -1 when the
// connection was lost.
int Receive(RunContext* context, int fd, std::string* lost) {
  static uint8_t buffer[kReadSize];
  for (;;) {
    auto now = Clock::now();
    if (context->Stopping(now)) return kExitDone;
    context->MaybeTick(now);
    context->session().Speak(fd, now);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, context->WaitMillis(now)) <= 0) continue;  // timeout or signal
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      *lost = n == 0 ? "closed by the daemon" : std::string("broke: ") + std::strerror(errno);
      return -1;
    }
    const int status =
        context->Settle(context->session().Feed(buffer, static_cast<size_t>(n), WallMicros()));
    if (status >= 0) return status;
  }
}

// Waits `delay` unless the run ends first; false when it ends.
bool Wait(RunContext* context, Clock::duration delay) {
  const auto until = Clock::now() + delay;
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    if (context->Stopping(now)) return false;
    context->MaybeTick(now);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left + 1, context->WaitMillis(now))));
  }
  return !context->Stopping(Clock::now());
}

}  // namespace

int RunLive(RunContext* context) {
  const Options& o = context->options();
  const std::string peer = PeerName(o);
  Clock::duration backoff = kFirstBackoff;
  std::string waiting_reported;  // the last reason for waiting that was told
  for (;;) {
    if (context->Stopping(Clock::now())) return kExitDone;
    std::string error;
    int fd = Connect(context, &error);
    if (fd >= 0 && !Welcomed(context, fd, &error)) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
      if (context->Stopping(Clock::now())) return kExitDone;
      if (!o.reconnect) {
        context->Error(error);
        return kExitIo;
      }
      // Told once while the reason stays the same: a run waiting for the
      // slot may wait for hours.
      if (error != waiting_reported) context->Status(error + "; trying again");
      waiting_reported = error;
      if (!Wait(context, backoff)) return kExitDone;
      backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
      continue;
    }
    backoff = kFirstBackoff;
    waiting_reported.clear();
    context->Status("connected to " + peer);
    int status = context->Settle(context->session().BeginConnection(peer, WallMicros()));
    std::string lost;
    if (status < 0) status = Receive(context, fd, &lost);
    close(fd);
    context->sink().OnDisconnect();
    if (status >= 0) return status;
    std::string line = "connection to " + peer + " " + lost;
    if (context->session().InsideRecord()) line += " inside a packet record";
    if (!o.reconnect) {
      context->Error(line);
      return kExitIo;
    }
    context->Status(line + "; reconnecting");
    if (!Wait(context, backoff)) return kExitDone;
  }
}

}  // namespace quorl::recv

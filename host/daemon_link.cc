/*
 * Opens a TCP connection to a daemon without blocking in connect, and supplies the wall clock,
 * keep-alive and error text that go with it. ConnectToDaemon resolves the name, tries the
 * addresses in turn until one connects, and lets the caller's waitMs set the length of each wait
 * or stop it. The caller owns the returned socket.
 */
#include "host/daemon_link.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorl::host {

uint64_t WallMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string ConnectFailure(int err) {
  std::string text = std::strerror(err);
  if (err == ECONNREFUSED) text += " (is the daemon running?)";
  return text;
}

void EnableKeepAlive(int fd) {
  int on = 1, idle = 5, interval = 2, probes = 3;
  // Results are ignored, so a socket that refuses an option still works, only without that
  // setting. A silent peer is noticed after about 5 + 3 * 2 = 11 s.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

int ConnectToDaemon(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                    const std::function<int()>& waitMs, int* err, std::string* resolveError) {
  using Clock = std::chrono::steady_clock;
  *err = 0;
  resolveError->clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    *resolveError = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      *err = errno;
      continue;
    }
    int e = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    // Each address gets the full timeout, so two silent ones at 3000 ms take about 6 s.
    const auto giveUp = Clock::now() + timeout;
    // An interrupted connect carries on in the background, so EINTR is waited out like
    // EINPROGRESS.
    while (e == EINPROGRESS || e == EINTR) {
      const int wait = waitMs();
      if (wait < 0 || Clock::now() >= giveUp) {
        e = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      // Writable only means the attempt ended; SO_ERROR tells how, and its 0 or errno ends the
      // loop.
      if (poll(&p, 1, wait) > 0) {
        socklen_t len = sizeof e;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
      }
    }
    if (e != 0) {
      *err = e;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    *err = 0;
    EnableKeepAlive(fd);
  }
  return fd;
}

}  // namespace quorl::host

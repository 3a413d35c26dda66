// Plain TCP baseline for bench/e2e: the cost of one system call per block.
//
//   tcp_peer recv [--idle-ms T] [--deadline-ms T]
//   tcp_peer send --port P [--size 1024] [--millis D] [--nodelay 1]
//
// The sender issues one write() of `size` bytes after another for D
// milliseconds, with TCP_NODELAY as the daemon sets it, then closes. The
// receiver binds 127.0.0.1 on an ephemeral port (printed as `port=N`),
// accepts one connection, reads in large chunks until end of stream and
// prints the rate from its first byte to the end.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "bench/peers/peer_common.h"

namespace quorl::bench {
namespace {

int Fail(const char* call) {
  std::fprintf(stderr, "error: %s: %s\n", call, std::strerror(errno));
  return 1;
}

// Closes the descriptor it owns.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Waits up to `ms` for `fd` to become readable. False on timeout or error.
bool WaitReadable(int fd, int64_t ms) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, static_cast<int>(ms))) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

void PrintBytes(const char* mode, int64_t bytes, int64_t nanos) {
  double secs = static_cast<double>(nanos) / 1e9;
  std::printf("mode=%s bytes=%lld secs=%.3f MBps=%.1f\n", mode, static_cast<long long>(bytes), secs,
              secs > 0 ? static_cast<double>(bytes) / secs / 1e6 : 0.0);
  std::fflush(stdout);
}

int Receive(Options& opt) {
  int64_t idleMs = opt.Int("idle-ms", 3000), deadlineMs = opt.Int("deadline-ms", 30000);
  if (!opt.Finish()) return 1;
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail("bind");
  if (listen(listener.fd, 1) != 0) return Fail("listen");
  if (getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail("getsockname");
  }
  std::printf("port=%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  if (!WaitReadable(listener.fd, idleMs)) return std::fprintf(stderr, "error: no sender\n"), 1;
  Fd conn(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (conn.fd < 0) return Fail("accept4");

  std::vector<char> buf(256 * 1024);
  int64_t deadline = NowNanos() + deadlineMs * 1000000;
  int64_t bytes = 0, first = 0, last = 0;
  bool complete = false;
  while (NowNanos() < deadline && WaitReadable(conn.fd, idleMs)) {
    ssize_t n = read(conn.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read");
    last = NowNanos();
    if (n == 0) {
      complete = true;
      break;
    }
    if (bytes == 0) first = last;
    bytes += n;
  }
  PrintBytes("recv", bytes, bytes > 0 ? last - first : 0);
  std::printf("complete=%d\n", complete ? 1 : 0);
  return 0;
}

int Send(Options& opt) {
  int64_t port = opt.Int("port", 0), size = opt.Int("size", 1024);
  int64_t millis = opt.Int("millis", 2000), nodelay = opt.Int("nodelay", 1);
  if (!opt.Finish()) return 1;
  if (size < 1 || port < 1 || port > 65535) {
    return std::fprintf(stderr, "error: --size >= 1 and --port 1..65535 are required\n"), 1;
  }
  signal(SIGPIPE, SIG_IGN);  // a vanished receiver shows as EPIPE
  Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return Fail("socket");
  int one = nodelay ? 1 : 0;
  if (setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return Fail("setsockopt(TCP_NODELAY)");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail("connect");
  }
  std::vector<char> buf(static_cast<size_t>(size), 'q');
  int64_t start = NowNanos(), stop = start + millis * 1000000;
  int64_t bytes = 0, writes = 0;
  while (NowNanos() < stop) {
    // One write per block; a short write is finished before the next block.
    for (size_t done = 0; done < buf.size();) {
      ssize_t n = write(sock.fd, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("write");
      done += static_cast<size_t>(n);
      bytes += n;
      ++writes;
    }
  }
  int64_t elapsed = NowNanos() - start;
  shutdown(sock.fd, SHUT_WR);
  PrintBytes("send", bytes, elapsed);
  std::printf("writes=%lld\n", static_cast<long long>(writes));
  return 0;
}

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) {
  using namespace quorl::bench;
  static const PeerMode kModes[] = {{"recv", Receive}, {"send", Send}};
  return RunPeer(argc, argv, "tcp_peer recv|send", kModes);
}

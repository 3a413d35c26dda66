/*
 * Plays a fixed byte string to clients of a loopback port, one at a time, from a thread of its
 * own. The constructor listens and then starts Loop, which accepts a client and passes its socket
 * to ServeOne; the ending decides whether a served client is closed at once or held. Stop sets the
 * flag that both functions watch, then joins the thread.
 */
#include "tests/support/fake_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quorl::recv::testing {

namespace {

int Listen(uint16_t port, uint16_t* bound) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    throw std::runtime_error("fake daemon cannot listen on port " + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

uint16_t UnusedPort() {
  uint16_t port = 0;
  close(Listen(0, &port));
  return port;
}

FakeDaemon::FakeDaemon(std::vector<uint8_t> bytes, Ending ending, uint16_t port, size_t piece)
    : bytes_(std::move(bytes)), ending_(ending), piece_(piece) {
  // Listening before the thread starts lets a client connect as soon as the constructor returns;
  // it waits in the backlog until accepted.
  listener_ = Listen(port, &port_);
  thread_ = std::thread([this] { Loop(); });
}

FakeDaemon::~FakeDaemon() { Stop(); }

void FakeDaemon::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Every wait is a poll of at most 20 ms so that Stop is seen quickly.
void FakeDaemon::Loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval limit{2, 0};  // a client that stops reading cannot hang the test
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ++clients_;
    served_ = false;
    ServeOne(fd);
    close(fd);
    // With kClose one client is enough: the loop ends, the listener closes too, and later
    // connections are refused.
    if (ending_ == Ending::kClose) break;
  }
  close(listener_);
  listener_ = -1;
}

void FakeDaemon::ServeOne(int fd) {
  for (size_t at = 0; at < bytes_.size() && !stop_;) {
    // With 10 bytes and a piece of 4 this sends 4, 4 and 2, pausing 1 ms after the first two; a
    // partial send just advances `at` by less.
    const size_t n = std::min(piece_, bytes_.size() - at);
    const ssize_t sent = send(fd, bytes_.data() + at, n, MSG_NOSIGNAL);
    // MSG_NOSIGNAL turns a departed client into an error here instead of a SIGPIPE that would end
    // the test program; served_ then stays false.
    if (sent <= 0) return;
    at += static_cast<size_t>(sent);
    if (at < bytes_.size()) poll(nullptr, 0, 1);  // let the client read pieces apart
  }
  served_ = true;
  if (ending_ == Ending::kClose) return;
  while (!stop_) {  // hold until the client leaves or the test stops us
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char c;
      if (::recv(fd, &c, 1, 0) <= 0) return;
    }
  }
}

}  // namespace quorl::recv::testing

// A stand-in for the daemon, for benches that measure what reads it: one
// connection, a head of meta records, then the same framed bytes again and
// again for as long as the connection takes them.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "host/test_encoder.h"
#include "net/meta_format.h"

namespace quorl::bench {

// The meta stream's hello (from `name`), a catalog of the one `entry` and a
// clock record, framed.
inline std::vector<uint8_t> MetaHead(const char* name, const meta::CatalogEntry& entry) {
  using quorl::host::testing::TestPacket;
  std::vector<TestPacket> head;
  uint8_t buffer[4096];
  size_t n = meta::EncodeHello({name, 1, 1}, buffer, sizeof buffer);
  head.push_back({meta::kStreamId, 0, {buffer, buffer + n}});
  n = meta::EncodeCatalog(1, 0, 1, &entry, 1, buffer, sizeof buffer);
  head.push_back({meta::kStreamId, 0, {buffer, buffer + n}});
  n = meta::EncodeClock(1'000'000, 1'800'000'000'000'000'000, buffer, sizeof buffer);
  head.push_back({meta::kStreamId, 1'000'000, {buffer, buffer + n}});
  return quorl::host::testing::Blocks(quorl::host::testing::Records(head), 1);
}

// `count` packets of stream 11, each a counter and `fill` bytes after it,
// framed.
inline std::vector<uint8_t> CounterBody(uint32_t count, size_t fill) {
  std::vector<quorl::host::testing::TestPacket> packets;
  for (uint32_t i = 0; i < count; ++i) {
    packets.push_back({11, 1'000'000 + i, quorl::host::testing::CounterPayload(i, fill)});
  }
  return quorl::host::testing::Blocks(quorl::host::testing::Records(packets), 1);
}

class FastDaemon {
 public:
  FastDaemon(std::vector<uint8_t> head, std::vector<uint8_t> body)
      : head_(std::move(head)), body_(std::move(body)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 1);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FastDaemon() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  FastDaemon(const FastDaemon&) = delete;
  FastDaemon& operator=(const FastDaemon&) = delete;
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    bool ok = Send(fd, head_);
    while (ok && !stop_) ok = Send(fd, body_);
    close(fd);
  }
  bool Send(int fd, const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size() && !stop_) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<uint8_t> head_, body_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorl::bench

/*
 * Plays hosts and a bus reader against a running daemon and measures what reaches them. A test
 * opens a connection, then a receive loop hands the raw bytes to a StreamChecker, whose decoder
 * calls back once per packet and updates the public counters. Those counters build up over the
 * life of the checker, so a new connection needs a new one. BusRegion goes another way: it asks
 * over a Unix socket, gets a descriptor back and reads the mapped memory directly.
 */
#include "tests/support/fault_host.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "bus/protocol.h"
#include "demo/demo_payload.h"
#include "net/meta_format.h"
#include "streams/format.h"
#include "streams/stream_set.h"
#include "tests/support/fault_process.h"
#include "tests/support/loopback.h"

namespace quorl::fault {

int ConnectHost(uint16_t port, int receiveBuffer) {
  return support::ConnectLoopback(port, 5000, receiveBuffer);
}

// The deadline is looked at only after an attempt, so one attempt is made even with a timeout of
// 0, and the last may run past it.
int ConnectHostWhenAccepted(uint16_t port, int timeoutMs, int receiveBuffer) {
  const int64_t deadline = NowMillis() + timeoutMs;
  for (;;) {
    int fd = ConnectHost(port, receiveBuffer);
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      uint8_t byte;
      // MSG_PEEK leaves the byte in the socket, since a StreamChecker has to decode from the first
      // byte.
      if (poll(&p, 1, 1000) == 0 || recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return fd;
      close(fd);  // closed or reset before its first byte: not taken
    }
    if (NowMillis() >= deadline) return -1;
    usleep(5000);
  }
}

int64_t SendQueue(uint16_t daemonPort, uint16_t hostPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  char local[64], remote[64];
  std::snprintf(local, sizeof local, "0100007F:%04X", daemonPort);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", hostPort);
  while (std::getline(in, line)) {
    // "  sl: local remote st tx_queue:rx_queue ...", numbers in hexadecimal.
    char l[64], r[64];
    unsigned state = 0;
    unsigned long long tx = 0, rx = 0;
    // The suppressed %*d is not counted, hence 5 fields.
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %llx:%llx", l, r, &state, &tx, &rx) == 5 &&
        std::strcmp(l, local) == 0 && std::strcmp(r, remote) == 0) {
      return static_cast<int64_t>(tx);
    }
  }
  return -1;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void ResetHost(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

StreamChecker::StreamChecker()
    : decoder_([this](const host::Packet& p) {
        // The daemon's own records are not the producers' packets.
        if (p.stream == meta::kStreamId && meta::IsRecord(p.payload, p.size)) {
          ++metaRecords;
          return true;
        }
        ++packets;
        ++senders[p.sender];
        uint32_t counter = 0;
        if (!demo::CheckPayload(p.stream, p.payload, p.size, &counter)) {
          // A damaged packet counts in packets and senders but leaves last alone, so intact
          // counters 5 and 7 around it also give skipped 1.
          ++corrupt;
          return true;
        }
        // Counter 0x200005 on stream 50 has incarnation 2 and key 562, so a restarted producer
        // begins a new sequence, not a gap.
        const uint32_t key = OrderKey(p.stream, counter);
        auto it = last.find(key);
        if (it == last.end()) {
          first[key] = counter;
        } else if (counter <= it->second) {
          ++outOfOrder;
        } else {
          skipped += counter - it->second - 1;
        }
        // Follows the counter backwards too: 5, 9, 7, 8 gives skipped 3 and outOfOrder 1, and the
        // 8 is in order again.
        last[key] = counter;
        return true;
      }) {}

void StreamChecker::Feed(const uint8_t* data, size_t size) {
  bytes += size;
  decoder_.Feed(data, size);
}

bool ReceivePackets(int fd, StreamChecker& checker, uint64_t packets, int timeoutMs) {
  const int64_t deadline = NowMillis() + timeoutMs;
  uint8_t buf[65536];
  while (checker.packets < packets && !checker.FormatError() && NowMillis() < deadline) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // The socket's own receive timeout also lands here, so a long silence can end the wait before
    // timeoutMs.
    if (n <= 0) break;
    checker.Feed(buf, static_cast<size_t>(n));
  }
  return checker.packets >= packets;
}

size_t ReceiveBytes(int fd, StreamChecker& checker, size_t bytes, int timeoutMs) {
  const int64_t deadline = NowMillis() + timeoutMs;
  uint8_t buf[65536];
  size_t got = 0;
  while (got < bytes && NowMillis() < deadline) {
    // Capped at what is still wanted, so later bytes stay in the socket: for 100000, at most 65536
    // and then the rest.
    ssize_t n = recv(fd, buf, std::min(sizeof buf, bytes - got), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    checker.Feed(buf, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return got;
}

// Any failed step leaves base_ null, which Ok() reports.
BusRegion::BusRegion(const std::string& busPath, int32_t type, int timeoutMs) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, busPath.c_str(), sizeof addr.sun_path - 1);
  const int64_t start = NowMillis();
  uint8_t request[bus::kRequestSize];
  bus::EncodeRequest(bus::Request{bus::kRequest, type}, request);
  uint8_t reply[bus::kReplySize];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{reply, sizeof reply};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  bus::Reply decoded;
  int regionFd = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) {
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    answerMillis_ = static_cast<double>(NowMillis() - start);
    cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (c != nullptr && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(&regionFd, CMSG_DATA(c), sizeof(int));
    if (n > 0 && bus::DecodeReply(reply, static_cast<size_t>(n), &decoded) &&
        decoded.status == bus::kBusOk && regionFd >= 0) {
      // A shared mapping, so later Newest() calls see what the producer has written since.
      void* p = mmap(nullptr, decoded.size, PROT_READ, MAP_SHARED, regionFd, 0);
      if (p != MAP_FAILED) {
        base_ = static_cast<const uint8_t*>(p);
        size_ = decoded.size;
      }
    }
  }
  // The mapping outlives its descriptor, and one that came with an unusable reply is closed here
  // too.
  if (regionFd >= 0) close(regionFd);
  close(fd);
}

BusRegion::~BusRegion() {
  if (base_ != nullptr) munmap(const_cast<uint8_t*>(base_), size_);
}

int32_t BusRegion::Newest(int32_t streamId) const {
  if (base_ == nullptr || size_ < layout::kRegionHeaderSize + layout::kSetSize) return -1;
  const PacketStreamSet* set = PacketStreamSet::At(base_ + layout::kRegionHeaderSize);
  // The stream count is read from shared memory, so kMaxStreams bounds the loop as well.
  for (int i = 0; i < set->NumStreams() && i < layout::kMaxStreams; ++i) {
    const PacketStream* s = set->GetStream(i);
    if (s != nullptr && s->Id() == streamId) return s->Newest();
  }
  return -1;
}

}  // namespace quorl::fault

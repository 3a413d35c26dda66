// What the bus server's files share: its replies and the one read it makes
// of a region's header. Private to bus_server*.cc.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bus/protocol.h"
#include "bus/socket_io.h"
#include "platform/region.h"

namespace quorl::bus_server {

// Room for the descriptors of one message; a sender that attaches more finds
// the rest closed by the kernel (MSG_CTRUNC) and its request refused.
constexpr int kMaxPassedFds = 4;

inline std::string Errno(const std::string& call) { return call + ": " + std::strerror(errno); }

inline void SendReply(int fd, const bus::Reply& reply, int passFd = -1) {
  uint8_t bytes[bus::kReplySize];
  bus::EncodeReply(reply, bytes);
  // A client that does not read its replies loses them; the bus never blocks.
  bus::SendMessage(fd, bytes, sizeof bytes, passFd);
}

inline bus::Reply MakeReply(uint16_t kind, int32_t status, const std::string& text) {
  bus::Reply r;
  r.kind = kind;
  r.status = status;
  std::snprintf(r.text, sizeof r.text, "%s", text.c_str());
  return r;
}

// The region header's type word. Another process may be writing the page;
// an atomic load keeps that from being a data race in this process.
inline int32_t HeaderType(const RCRegion* region) {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(region->DataAddress()))
      .load(std::memory_order_relaxed);
}

}  // namespace quorl::bus_server

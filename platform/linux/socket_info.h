// Small socket helpers of the Linux TCP/IP stack: addresses as text, and
// what the kernel knows about a connected TCP socket's progress.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace quorl {

// "192.0.2.1:54321" or "[::1]:54321".
std::string SocketAddressText(const sockaddr_storage& addr);
uint16_t SocketAddressPort(const sockaddr_storage& addr);
void SetSocketAddressPort(sockaddr_storage* addr, uint16_t port);

// How far the host has taken the stream of a connected TCP socket.
struct TcpProgress {
  uint64_t acked = 0;   // bytes the host has acknowledged since the connection began
  uint32_t queued = 0;  // bytes in the send queue: sent but unacknowledged, or not yet sent
  uint32_t notsent = 0;  // of those, the bytes not yet sent
  // Microseconds in all during which the host's receive window held the
  // sending back (it read too slowly); 0 on kernels that do not tell.
  uint64_t receiverLimitedMicros = 0;
  // Still in the slow start every connection begins with: the congestion
  // window is still growing towards the link's rate and holds bytes back
  // that the link would take.
  bool initialSlowStart = false;
};
// False when the kernel does not tell (not a TCP socket, or a kernel without
// the acknowledged-bytes count).
bool ReadTcpProgress(int fd, TcpProgress* progress);

// TCP_NOTSENT_LOWAT: the socket takes more bytes (and polls writable) only
// while fewer than `bytes` of what it holds are unsent. 0 or errno.
int SetNotSentLowat(int fd, uint32_t bytes);
// Asks for BBR as the socket's congestion control: it paces what it sends
// at the rate it measures and keeps about a round trip of it in flight,
// where a loss-based one (reno, cubic: a stock kernel's default) grows its
// window until the slow link's queue overflows, so that every byte waits
// out that whole queue. False, the kernel's default kept, when the kernel
// has no BBR or does not let this process choose it.
bool PreferPacedCongestionControl(int fd);
// True when the connected socket's peer is this machine's loopback
// (127.0.0.0/8, ::1, or 127.x mapped into IPv6): no slow link lies between.
bool LoopbackPeer(int fd);

}  // namespace quorl

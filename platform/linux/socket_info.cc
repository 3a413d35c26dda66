// Kept apart from the stack's other files: <linux/tcp.h>, which has the whole
// tcp_info (the C library's copy lacks tcpi_bytes_acked), cannot be included
// beside <netinet/tcp.h>.
#include "platform/linux/socket_info.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>

namespace quorl {

std::string SocketAddressText(const sockaddr_storage& addr) {
  // The "?" remains if inet_ntop fails. The size for IPv6 text is ample for IPv4 too.
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return std::string("[") + text + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

uint16_t SocketAddressPort(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

// The family selects which port field is written, so it must be set before this call.
void SetSocketAddressPort(sockaddr_storage* addr, uint16_t port) {
  if (addr->ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(port);
  }
}

bool ReadTcpProgress(int fd, TcpProgress* progress) {
  // Zeroed, so a field that an older kernel leaves out reads as 0. getsockopt then sets `len` to
  // the bytes really filled in.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // Kernels before 4.1 give a shorter record without the count.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return false;
  int queued = 0;
  // A separate call from the one above, so `queued` and `acked` may stem from slightly different
  // moments. Nothing is written to *progress until both have succeeded.
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  progress->acked = info.tcpi_bytes_acked;
  progress->queued = static_cast<uint32_t>(queued);
  progress->notsent = info.tcpi_notsent_bytes;
  // The threshold starts at this value and stays there until something such as a loss lowers it.
  progress->initialSlowStart = info.tcpi_snd_ssthresh >= 0x7fffffffu;  // TCP_INFINITE_SSTHRESH
  if (len >= offsetof(tcp_info, tcpi_rwnd_limited) + sizeof info.tcpi_rwnd_limited) {
    progress->receiverLimitedMicros = info.tcpi_rwnd_limited;
  }
  return true;
}

bool LoopbackPeer(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  if (addr.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the 127 of
  // ::ffff:127.0.0.1.
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

bool PreferPacedCongestionControl(int fd) {
  static constexpr char kBbr[] = "bbr";
  // Passes the three letters without the terminating zero.
  return setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kBbr, sizeof kBbr - 1) == 0;
}

int SetNotSentLowat(int fd, uint32_t bytes) {
  return setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0 ? 0 : errno;
}

}  // namespace quorl

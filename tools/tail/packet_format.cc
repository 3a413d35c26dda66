/*
 * Builds a packet's line from its id and timestamp, then the payload as escaped text or hex, or
 * its size when the bytes were not copied.
 */
#include "tools/tail/packet_format.h"

#include <cstdio>

#include "tools/common/text_escape.h"

namespace quorl::tail {

namespace {

void AppendText(std::string& out, const uint8_t* p, size_t n) {
  if (n > 0 && p[n - 1] == '\n') --n;
  cli::AppendEscaped(p, n, &out);
}

void AppendHex(std::string& out, const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
}

}  // namespace

std::string FormatPacket(const Packet& packet, bool hex) {
  // The longest head fits: 11 characters of id, a space, 10 digits and the terminator make 23.
  char head[32];
  std::snprintf(head, sizeof head, "%d %u", packet.streamId, packet.timestamp);
  std::string out = head;
  // Must come before any use of data, which is set only for copied packets.
  if (!packet.copied) return out + " [" + std::to_string(packet.size) + " bytes not shown]";
  std::string payload;
  const size_t n = static_cast<size_t>(packet.size);
  if (hex) {
    AppendHex(payload, packet.data, n);
  } else {
    AppendText(payload, packet.data, n);
  }
  if (!payload.empty()) out += " " + payload;
  return out;
}

}  // namespace quorl::tail

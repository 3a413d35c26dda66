// What the demo producers write, so that a host can check every packet.
//
// Binary streams: each payload begins with the stream's own sequence counter
// (u32, little-endian, 1 for the first packet); byte k of the payload for
// k >= 4 is (counter + k) & 0xff.
// The text stream (kDemoTextStreamId): "log <counter>: ..." followed by a
// line end, the counter in decimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorl::demo {

constexpr int32_t kDemoTextStreamId = 10;

inline void FillBinary(uint8_t* p, size_t size, uint32_t counter) {
  for (size_t k = 0; k < size && k < 4; ++k) p[k] = static_cast<uint8_t>(counter >> (8 * k));
  for (size_t k = 4; k < size; ++k) p[k] = static_cast<uint8_t>(counter + k);
}

// The counter a payload carries; false when the payload is not intact.
inline bool CheckPayload(uint8_t streamId, const uint8_t* p, size_t size, uint32_t* counter) {
  if (streamId == kDemoTextStreamId) {
    if (size < 6 || std::memcmp(p, "log ", 4) != 0 || p[size - 1] != '\n') return false;
    uint32_t v = 0;
    size_t k = 4;
    for (; k < size && p[k] >= '0' && p[k] <= '9'; ++k) v = v * 10 + (p[k] - '0');
    if (k == 4 || k >= size || p[k] != ':') return false;
    *counter = v;
    return true;
  }
  if (size < 4) return false;
  uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  for (size_t k = 4; k < size; ++k) {
    if (p[k] != static_cast<uint8_t>(v + k)) return false;
  }
  *counter = v;
  return true;
}

}  // namespace quorl::demo

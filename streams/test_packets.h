// Test helpers: self-checking packets. Packet `seq` carries its own sequence
// number, its size and a checksum of its body, and every byte of it follows
// from seq, so a reader can verify any packet it gets without talking to the
// writer. Sizes vary from 12 bytes to `maxSize` so that the ring wraps and
// drops. Only tests include this header.
#pragma once

#include <cstdint>
#include <cstring>

#include "streams/packet_stream.h"

namespace quorl::testing {

constexpr int32_t kPacketHeader = 12;  // seq, size, checksum

inline uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

inline int32_t PacketSize(int32_t seq, int32_t maxSize) {
  const uint32_t m = Mix(uint32_t(seq));
  // Mostly small packets, now and then a large one.
  const int32_t span = (m & 7) == 0 ? maxSize - kPacketHeader : 200;
  return kPacketHeader + int32_t((m >> 3) % uint32_t(span + 1));
}

inline uint32_t PacketStamp(int32_t seq) { return uint32_t(seq) * 3u; }

inline uint8_t BodyBase(int32_t seq) { return uint8_t(Mix(uint32_t(seq)) >> 24); }
inline uint8_t BodyByte(uint8_t base, int32_t i) { return uint8_t(base + i * 13); }

inline uint32_t Checksum(const uint8_t* body, int32_t n) {
  uint32_t h = 2166136261u;
  for (int32_t i = 0; i < n; ++i) h = (h ^ body[i]) * 16777619u;
  return h;
}

// Fills `out` (room for maxSize bytes) with packet `seq`; returns its size.
inline int32_t MakePacket(int32_t seq, int32_t maxSize, uint8_t* out) {
  const int32_t size = PacketSize(seq, maxSize);
  const uint8_t base = BodyBase(seq);
  for (int32_t i = kPacketHeader; i < size; ++i) out[i] = BodyByte(base, i);
  const uint32_t sum = Checksum(out + kPacketHeader, size - kPacketHeader);
  std::memcpy(out, &seq, 4);
  std::memcpy(out + 4, &size, 4);
  std::memcpy(out + 8, &sum, 4);
  return size;
}

// True when `info` and info.data hold an intact packet; its sequence number
// goes to *seq.
inline bool VerifyPacket(const PacketInfo& info, int32_t maxSize, int32_t* seq) {
  if (info.size < kPacketHeader) return false;
  int32_t s, size;
  uint32_t sum;
  std::memcpy(&s, info.data, 4);
  std::memcpy(&size, info.data + 4, 4);
  std::memcpy(&sum, info.data + 8, 4);
  if (s < 1 || size != info.size || size != PacketSize(s, maxSize)) return false;
  if (info.timestamp != PacketStamp(s)) return false;
  const uint8_t base = BodyBase(s);
  for (int32_t i = kPacketHeader; i < size; ++i) {
    if (info.data[i] != BodyByte(base, i)) return false;
  }
  if (sum != Checksum(info.data + kPacketHeader, size - kPacketHeader)) return false;
  *seq = s;
  return true;
}

}  // namespace quorl::testing

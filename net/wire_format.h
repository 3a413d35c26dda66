// The TCP byte stream from Quorl to its host.
//
// The stream is a sequence of blocks; every number is little-endian and
// unaligned.
//
//   block (9 <= L <= 1024 bytes)
//   +------+------+------+------+------+------+------+------+--------------------+
//   | L lo | L hi | snd  | 0x01 | 0x09 | 0x00 | 0x02 | resv | L-8 bytes of the   |
//   +------+------+------+------+------+------+------+------+ packet sequence    |
//     0      1      2      3      4      5      6      7    8 ...
//   snd: the SenderID setting; resv: kBlockReserved, ignored by receivers.
//
//   packet record, 10 + length bytes, cut anywhere between blocks
//   +------+------+--------------+--------------+------------------+
//   | 0x80 | sid  | length (u32) | time (u32)   | length bytes     |
//   +------+------+--------------+--------------+------------------+
//     0      1      2..5           6..9           10 ...
//   sid: low byte of the producing stream's id; time: microseconds.
//
// Example: a 20-byte packet of stream 5 stamped 256, SenderID 7, flushed on
// its own: 26 00 07 01 09 00 02 00 | 80 05 14 00 00 00 00 01 00 00 | 20 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "streams/packet_size.h"

namespace quorl::wire {

constexpr size_t kBlockHeaderSize = 8;
constexpr size_t kMaxBlockSize = 1024;
constexpr size_t kMinBlockSize = kBlockHeaderSize + 1;  // a block carries at least one byte
constexpr size_t kMaxBlockPayload = kMaxBlockSize - kBlockHeaderSize;

constexpr size_t kBlockLengthOffset = 0;  // u16
constexpr size_t kBlockSenderOffset = 2;
constexpr size_t kBlockConstOffset = 3;  // four constant bytes
constexpr uint8_t kBlockConst[4] = {1, 9, 0, 2};
constexpr size_t kBlockReservedOffset = 7;
constexpr uint8_t kBlockReserved = 0;

constexpr size_t kRecordHeaderSize = 10;
constexpr uint8_t kRecordMarker = 0x80;
constexpr size_t kRecordStreamOffset = 1;
constexpr size_t kRecordLengthOffset = 2;  // u32
constexpr size_t kRecordTimeOffset = 6;    // u32

// The largest packet Quorl sends (streams/packet_size.h).
using quorl::kMaxPacketSize;

constexpr size_t kDefaultPort = 54321;

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace quorl::wire

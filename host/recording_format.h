// The file that `quorl-recv --record` writes and `--replay` reads: the raw
// TCP bytes of one or more connections, each behind a short entry header so
// that a replay starts a fresh decoder exactly where the live run did.
//
// Every number is little-endian.
//
//   file header, H bytes
//   +----------+---------+-------+--------------+-------+-------+------------+
//   | QUORLREC | version |   H   | start time   |   S   | resv  | source     |
//   +----------+---------+-------+--------------+-------+-------+------------+
//     0..7       8..9     10..11   12..19         20..21  22..23  24..24+S-1
//   version: kRecordingVersion; H = kFileHeaderSize + S; start time: u64
//   microseconds since the Unix epoch; source: S bytes of "host:port" text.
//
//   then entries until the end of the file
//   +------+-----------+--------------+---------------------+
//   | kind | 3 × resv  | length (u32) | length bytes        |
//   +------+-----------+--------------+---------------------+
//     0      1..3        4..7           8 ...
//   kind 1, connection: 8 bytes, u64 microseconds since the Unix epoch at
//           which the connection was made; the decoder starts afresh here.
//   kind 2, data: 1 to kMaxDataEntry bytes received on the current
//           connection, in order. A data entry before any connection entry is
//           an error.
//
// Example: a run that connected once and received 38 bytes:
//   "QUORLREC" 01 00 27 00 <8 bytes time> 0f 00 00 00 "127.0.0.1:54321"
//   01 00 00 00 08 00 00 00 <8 bytes time>
//   02 00 00 00 26 00 00 00 <38 bytes>
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorl::host::recording {

constexpr char kMagic[8] = {'Q', 'U', 'O', 'R', 'L', 'R', 'E', 'C'};
constexpr uint16_t kRecordingVersion = 1;

constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 8;         // u16
constexpr size_t kHeaderSizeOffset = 10;     // u16
constexpr size_t kStartTimeOffset = 12;      // u64
constexpr size_t kSourceLengthOffset = 20;   // u16
constexpr size_t kFileHeaderSize = 24;       // without the source text
constexpr size_t kMaxSourceLength = 255;

constexpr size_t kEntryHeaderSize = 8;
constexpr size_t kEntryKindOffset = 0;
constexpr size_t kEntryLengthOffset = 4;     // u32

constexpr uint8_t kConnectionEntry = 1;
constexpr uint8_t kDataEntry = 2;
constexpr size_t kConnectionEntrySize = 8;
constexpr size_t kMaxDataEntry = 65536;

static_assert(kVersionOffset == sizeof kMagic);
static_assert(kHeaderSizeOffset == kVersionOffset + 2);
static_assert(kStartTimeOffset == kHeaderSizeOffset + 2);
static_assert(kSourceLengthOffset == kStartTimeOffset + 8);
static_assert(kFileHeaderSize == kSourceLengthOffset + 4);
static_assert(kFileHeaderSize + kMaxSourceLength <= UINT16_MAX);
static_assert(kEntryLengthOffset + 4 == kEntryHeaderSize);

}  // namespace quorl::host::recording

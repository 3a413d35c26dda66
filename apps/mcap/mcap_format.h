// The MCAP file as our writer lays it out. Every number is little-endian;
// a string is u32 length + UTF-8 bytes, a byte array u32 length + bytes (in a
// chunk u64), a map u32 byte length + its key/value pairs.
//
//   magic (8)  | Header | data section ................. | DataEnd | summary | offsets | Footer | magic
//              |        | Chunk MsgIndex... Chunk ... Meta |         |         |         |        |
//
//   record
//   +--------+--------------+------------------+
//   | opcode | length (u64) | length bytes     |
//   +--------+--------------+------------------+
//     0        1..8           9 ...
//
//   chunk content (the records, compressed with zstd as one frame)
//     start_time u64 | end_time u64 | uncompressed_size u64 | uncompressed_crc u32 |
//     compression "zstd" | records: u64 length + bytes
//   Each chunk holds the Schema and Channel records of the channels it uses
//   before their first Message, so a reader that scans a file cut short (no
//   summary) decodes every complete chunk on its own.
//
//   after each chunk, one MessageIndex per channel in it:
//     channel u16 | u32 byte length + (log_time u64, offset u64) per message,
//     the offset counted from the first byte of the uncompressed records
//
//   summary: every Schema, every Channel, Statistics, ChunkIndex per chunk,
//   MetadataIndex per Metadata; then a SummaryOffset per group (opcode, start,
//   length); the Footer holds the summary's start, the offsets' start and the
//   CRC of the bytes from the summary's start to the end of the Footer's
//   summary_offset_start field. DataEnd holds the CRC of every byte before it.
//
// Example: the file's first 25 bytes, the magic and a Header whose profile
// and library are empty: 89 4D 43 41 50 30 0D 0A | 01 08 00 00 00 00 00 00 00 |
// 00 00 00 00 | 00 00 00 00.
//
// CRCs are CRC-32 (IEEE, reflected, the one zlib computes); 0 means none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorl::host::mcap {

constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

enum Opcode : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kStatistics = 0x0B,
  kMetadata = 0x0C,
  kMetadataIndex = 0x0D,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

constexpr size_t kRecordHeaderSize = 1 + 8;  // opcode, length
// A Message record before its data: channel u16, sequence u32, log_time u64,
// publish_time u64.
constexpr size_t kMessageFixedSize = 2 + 4 + 8 + 8;
// Footer content: summary_start u64, summary_offset_start u64, summary_crc u32.
constexpr size_t kFooterSize = 8 + 8 + 4;

static_assert(sizeof kMagic == 8);
static_assert(kMessageFixedSize == 22);
static_assert(kFooterSize == 20);

}  // namespace quorl::host::mcap

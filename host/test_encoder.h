// A tiny encoder of the wire format, for tests that need a byte stream the
// way the daemon frames it. Not part of the quorl_host library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/wire_format.h"

namespace quorl::host::testing {

struct TestPacket {
  uint8_t stream = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> payload;
};

inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Appends one packet record to a packet byte sequence.
inline void AppendRecord(std::vector<uint8_t>* sequence, const TestPacket& packet) {
  uint8_t header[wire::kRecordHeaderSize];
  header[0] = wire::kRecordMarker;
  header[wire::kRecordStreamOffset] = packet.stream;
  wire::PutU32(header + wire::kRecordLengthOffset, static_cast<uint32_t>(packet.payload.size()));
  wire::PutU32(header + wire::kRecordTimeOffset, packet.timestamp);
  sequence->insert(sequence->end(), header, header + sizeof header);
  sequence->insert(sequence->end(), packet.payload.begin(), packet.payload.end());
}

inline std::vector<uint8_t> Records(const std::vector<TestPacket>& packets) {
  std::vector<uint8_t> sequence;
  for (const TestPacket& p : packets) AppendRecord(&sequence, p);
  return sequence;
}

// Cuts a packet byte sequence into blocks of SenderID `sender`. A block ends
// at every position listed in `cuts` (ascending offsets into `sequence`) and
// wherever it reaches the largest block size.
inline std::vector<uint8_t> Blocks(const std::vector<uint8_t>& sequence, uint8_t sender,
                                   const std::vector<size_t>& cuts = {}) {
  std::vector<uint8_t> out;
  size_t at = 0;
  auto next_cut = cuts.begin();
  while (at < sequence.size()) {
    while (next_cut != cuts.end() && *next_cut <= at) ++next_cut;
    size_t end = std::min(sequence.size(), at + wire::kMaxBlockPayload);
    if (next_cut != cuts.end()) end = std::min(end, *next_cut);
    const size_t length = wire::kBlockHeaderSize + (end - at);
    uint8_t header[wire::kBlockHeaderSize] = {};
    wire::PutU16(header + wire::kBlockLengthOffset, static_cast<uint16_t>(length));
    header[wire::kBlockSenderOffset] = sender;
    std::copy(wire::kBlockConst, wire::kBlockConst + 4, header + wire::kBlockConstOffset);
    header[wire::kBlockReservedOffset] = wire::kBlockReserved;
    out.insert(out.end(), header, header + sizeof header);
    out.insert(out.end(), sequence.begin() + at, sequence.begin() + end);
    at = end;
  }
  return out;
}

// A payload that begins with a little-endian u32 sequence counter, like the
// daemon's demo streams, followed by `extra` bytes derived from it.
inline std::vector<uint8_t> CounterPayload(uint32_t counter, size_t extra) {
  std::vector<uint8_t> payload(4 + extra);
  wire::PutU32(payload.data(), counter);
  for (size_t i = 0; i < extra; ++i) payload[4 + i] = static_cast<uint8_t>(counter * 31 + i);
  return payload;
}

}  // namespace quorl::host::testing

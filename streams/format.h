// The shared-memory layout of packet stream regions.
//
// Every word is a 32-bit little-endian integer (the machine's order); sizes
// and sequence numbers are signed, timestamps unsigned. Nothing inside a
// region is a pointer: a stored offset is relative to the record that holds
// it, so each process may map the region at its own address.
//
//   exchanged region
//   +--------+----------+--------------------------------------------------+
//   | type   | reserved | payload: PacketStreamSet                          |
//   +--------+----------+--------------------------------------------------+
//   0        4          8
//
//   PacketStreamSet (offsets from the payload's first byte)
//   +-----------+---------+----------+------------+----------+-----+-----------+--------
//   | dataStart | dataEnd | nextFree | numStreams | record 0 | ... | record 27 | data..
//   +-----------+---------+----------+------------+----------+-----+-----------+--------
//   0           4         8          12           16               83716       86816
//
//   PacketStream record, 3100 bytes (offsets from the record)
//   +----+----+---+--------+--------+-----------+---------+----------+--------+-----+----------+
//   | id |kind|pad| newest | oldest | dataStart | dataEnd | numSlots | slot 0 | ... | slot 255 |
//   +----+----+---+--------+--------+-----------+---------+----------+--------+-----+----------+
//   0    4    5   8        12       16          20        24         28             3088       3100
//
//   slot, 12 bytes: | size | timestamp | offset (from the record) |
//                   0      4           8                          12
//
// The ring. Packet s is described by slot s mod numSlots; the held packets
// are oldest..newest and each lies whole inside [dataStart, dataEnd). Writes
// go behind the newest packet; one that does not fit goes to dataStart. At
// that wrap-around the ring can look like this (packets 3..5 held):
//
//   dataStart                                                    dataEnd
//   | Y1 (4)          | Y2 (5)         | X3 (3)             |        |
//   +-----------------+----------------+--------------------+--------+
//                                      ^ end of newest
//
// A packet Z (6) too long for the gap behind Y2 goes to dataStart and
// overwrites Y1. Because held packets are always a range of sequence
// numbers, `oldest` moves past Y1 to 5, dropping the untouched X3 with it:
// every held packet stays intact.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorl::layout {

// Region header of an exchanged region.
constexpr size_t kRegionTypeOffset = 0;
constexpr size_t kRegionReservedOffset = 4;
constexpr size_t kRegionHeaderSize = 8;

// PacketStreamSet header.
constexpr size_t kSetDataStartOffset = 0;
constexpr size_t kSetDataEndOffset = 4;
constexpr size_t kSetNextFreeOffset = 8;
constexpr size_t kSetNumStreamsOffset = 12;
constexpr size_t kSetHeaderSize = 16;
constexpr int32_t kMaxStreams = 28;
constexpr size_t kSetRecordsOffset = kSetHeaderSize;

// PacketStream record.
constexpr size_t kStreamIdOffset = 0;
constexpr size_t kStreamKindFlagOffset = 4;  // one byte; bytes 5..7 are never written
constexpr size_t kStreamNewestOffset = 8;
constexpr size_t kStreamOldestOffset = 12;
constexpr size_t kStreamDataStartOffset = 16;
constexpr size_t kStreamDataEndOffset = 20;
constexpr size_t kStreamNumSlotsOffset = 24;
constexpr size_t kStreamSlotsOffset = 28;
constexpr int32_t kMaxSlots = 256;

// Slot.
constexpr size_t kSlotSizeOffset = 0;
constexpr size_t kSlotTimestampOffset = 4;
constexpr size_t kSlotOffsetOffset = 8;
constexpr size_t kSlotSize = 12;

constexpr size_t kStreamRecordSize = kStreamSlotsOffset + kMaxSlots * kSlotSize;
constexpr size_t kSetSize = kSetRecordsOffset + kMaxStreams * kStreamRecordSize;

constexpr size_t RecordOffset(int32_t index) {
  return kSetRecordsOffset + static_cast<size_t>(index) * kStreamRecordSize;
}
constexpr size_t SlotFieldOffset(int32_t slot, size_t field) {
  return kStreamSlotsOffset + static_cast<size_t>(slot) * kSlotSize + field;
}

static_assert(kRegionHeaderSize == 8);
static_assert(kSetHeaderSize == 16);
static_assert(kSlotSize == 12);
static_assert(kStreamRecordSize == 3100);
static_assert(kSetSize == 86816);
static_assert(RecordOffset(27) == 83716);
static_assert(SlotFieldOffset(255, kSlotOffsetOffset) + 4 == kStreamRecordSize);
// Every word of a set, a record and a slot is 4-aligned when the set is.
static_assert(kStreamRecordSize % 4 == 0 && kSlotSize % 4 == 0 && kSetHeaderSize % 4 == 0);

}  // namespace quorl::layout

namespace quorl {

// The only conversions between stored positions and addresses. `offset` is
// relative to `record`, the start of the record that holds the offset field.
// Offsets read from shared memory must be checked against the record's
// bounds before they are turned into addresses.
inline uint8_t* OffsetToPtr(void* record, int32_t offset) {
  return static_cast<uint8_t*>(record) + offset;
}
inline const uint8_t* OffsetToPtr(const void* record, int32_t offset) {
  return static_cast<const uint8_t*>(record) + offset;
}
inline int32_t PtrToOffset(const void* record, const void* pointer) {
  return static_cast<int32_t>(static_cast<const uint8_t*>(pointer) -
                              static_cast<const uint8_t*>(record));
}

}  // namespace quorl

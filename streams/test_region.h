// Test helpers: private memory laid out like packet stream regions, and raw
// access to the bytes of a record, so that tests check the shared format
// itself. Only tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "streams/format.h"
#include "streams/packet_stream.h"
#include "streams/stream_set.h"

namespace quorl::testing {

// An exact-size, zero-filled heap block (16-aligned), so that
// AddressSanitizer reports any access beyond it.
class TestMemory {
 public:
  explicit TestMemory(size_t bytes) : size_(bytes), bytes_(new uint8_t[bytes]()) {}
  uint8_t* data() { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> bytes_;
};

// A lone stream: its record, followed directly by its data area.
class TestStream {
 public:
  TestStream(int32_t dataBytes, int32_t slots)
      : memory_(layout::kStreamRecordSize + static_cast<size_t>(dataBytes)) {
    uint8_t* data = memory_.data() + layout::kStreamRecordSize;
    stream()->Init(data, data + dataBytes, slots);
  }
  PacketStream* stream() { return PacketStream::At(memory_.data()); }
  PacketStream* operator->() { return stream(); }
  size_t mappedBytes() const { return memory_.size(); }

 private:
  TestMemory memory_;
};

// A set whose first `records` records fit, followed by a data area of
// `dataBytes` bytes: the payload of a region, without the region header.
class TestSet {
 public:
  TestSet(int records, int32_t dataBytes)
      : memory_(layout::RecordOffset(records) + static_cast<size_t>(dataBytes)) {
    uint8_t* data = memory_.data() + layout::RecordOffset(records);
    set()->Init(data, data + dataBytes);
  }
  PacketStreamSet* set() { return PacketStreamSet::At(memory_.data()); }
  PacketStreamSet* operator->() { return set(); }
  uint8_t* bytes() { return memory_.data(); }
  size_t size() const { return memory_.size(); }

 private:
  TestMemory memory_;
};

inline int32_t RawWord(const void* record, size_t offset) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
  return v;
}
inline void SetRawWord(void* record, size_t offset, int32_t v) {
  std::memcpy(static_cast<uint8_t*>(record) + offset, &v, sizeof v);
}
inline int32_t SlotWord(const void* record, int32_t slot, size_t field) {
  return RawWord(record, layout::SlotFieldOffset(slot, field));
}

}  // namespace quorl::testing

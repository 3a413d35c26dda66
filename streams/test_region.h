// Test helpers: private memory laid out like packet stream regions, and raw
// access to the bytes of a record, so that tests check the shared format
// itself. Only tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "streams/format.h"
#include "streams/packet_stream.h"
#include "streams/stream_set.h"
#include "streams/stream_writer.h"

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

// A lone stream: its record, followed directly by its data area, and its
// writer.
class TestStream {
 public:
  TestStream(int32_t dataBytes, int32_t slots)
      : memory_(layout::kStreamRecordSize + static_cast<size_t>(dataBytes)) {
    uint8_t* data = memory_.data() + layout::kStreamRecordSize;
    stream()->Init(data, data + dataBytes, slots);
    Reattach();
  }
  PacketStream* stream() { return PacketStream::At(memory_.data()); }
  PacketStream* operator->() { return stream(); }
  size_t mappedBytes() const { return memory_.size(); }
  StreamWriter& writer() { return writer_; }
  int Write(const void* data, int32_t size, uint32_t timestamp) {
    return writer_.Write(data, size, timestamp);
  }
  // A new writer for the record as it is now (after a test edited it).
  bool Reattach() { return writer_.Attach(stream(), memory_.data(), memory_.size()); }

 private:
  TestMemory memory_;
  StreamWriter writer_;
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

  // The next stream of the set (PacketStreamSet::NewStream) and its writer,
  // which the set keeps; null when the set is full or the writer refuses
  // the record.
  StreamWriter* AddStream(int32_t dataBytes, int32_t slots) {
    PacketStream* stream = set()->GetStream(set()->NewStream(dataBytes, slots));
    auto writer = std::make_unique<StreamWriter>();
    if (!writer->Attach(stream, memory_.data(), memory_.size())) return nullptr;
    writers_.push_back(std::move(writer));
    return writers_.back().get();
  }

 private:
  TestMemory memory_;
  std::vector<std::unique_ptr<StreamWriter>> writers_;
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

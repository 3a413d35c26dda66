// PacketStreamSet: the header at the start of a packet stream region's
// payload, with room for 28 stream records and a data area from which each
// stream gets its own range, front to back. The layout is in
// streams/format.h.
//
// A view of the bytes, like PacketStream: laid over a payload with At(),
// never constructed, owning nothing. The set only grows; streams are never
// removed.
//
// Thread safety: only the region's owner calls Init and NewStream, before it
// hands the region to anyone. NumStreams and GetStream only read.
#pragma once

#include <cstdint>

#include "streams/format.h"
#include "streams/packet_stream.h"

namespace quorl {

class PacketStreamSet {
 public:
  PacketStreamSet() = delete;
  PacketStreamSet(const PacketStreamSet&) = delete;
  PacketStreamSet& operator=(const PacketStreamSet&) = delete;

  // The set whose header starts at `payload`. REQUIRES: 4-byte alignment.
  static PacketStreamSet* At(void* payload) { return reinterpret_cast<PacketStreamSet*>(payload); }
  static const PacketStreamSet* At(const void* payload) {
    return reinterpret_cast<const PacketStreamSet*>(payload);
  }

  // Empties the set; its data area is [start, end) (addresses). The records
  // are not cleared: NewStream initialises each one it hands out.
  void Init(uint8_t* start, uint8_t* end);

  // Creates the next stream with `size` bytes of the data area and `slots`
  // slots (1..256). Returns its index, or -1, printing "OOS: Out of streams",
  // when the set has 28 streams. When fewer than `size` bytes are left the
  // stream gets what is left (maybe nothing) and "RUNNING OUT OF ROOM FOR
  // PACKET STREAMS" is printed. Messages go to standard output, flushed.
  int NewStream(int32_t size, int32_t slots);

  // Stream `index`, or nullptr when index < 0 or index >= NumStreams() (or
  // beyond the 28 records, whatever numStreams says).
  PacketStream* GetStream(int index);
  const PacketStream* GetStream(int index) const;

  // `numStreams` as stored: in a region of another process it may be anything.
  int NumStreams() const;
  int32_t DataStart() const;
  int32_t DataEnd() const;
  int32_t NextFree() const;

 private:
  const uint8_t* Base() const { return bytes_; }
  uint8_t* Base() { return bytes_; }

  alignas(4) uint8_t bytes_[layout::kSetSize];
};

static_assert(sizeof(PacketStreamSet) == layout::kSetSize);

}  // namespace quorl

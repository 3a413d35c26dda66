// Laying out a stream record, and its fields. Writing packets is
// StreamWriter's (streams/stream_writer.h).
#include "streams/packet_stream.h"

#include <cstdint>

#include "streams/shared_access.h"

namespace quorl {

using namespace layout;
using shared::LoadRelaxed;
using shared::StoreRelaxed;

void PacketStream::Init(uint8_t* start, uint8_t* end, int32_t slots) {
  // The clamp keeps sequence mod slots defined and inside the record: 0 becomes 1, and 300 becomes
  // 256, whose last slot ends at byte 3100.
  if (slots < 1) slots = 1;
  if (slots > kMaxSlots) slots = kMaxSlots;
  uint8_t* b = Base();
  StoreRelaxed(b, kStreamNumSlotsOffset, slots);
  // With newest at 0, the range 1..0 is empty, so no packet reads as held yet.
  StoreRelaxed(b, kStreamOldestOffset, 1);
  StoreRelaxed(b, kStreamIdOffset, 0);
  shared::Byte(b, kStreamKindFlagOffset).store(0, std::memory_order_relaxed);
  StoreRelaxed(b, kStreamNewestOffset, 0);
  // Measured from this record, not from the set: data 5000 bytes past the record's start is stored
  // as 5000 in whichever mapping.
  const int32_t dataStart = PtrToOffset(this, start);
  StoreRelaxed(b, kStreamDataStartOffset, dataStart);
  StoreRelaxed(b, kStreamDataEndOffset, PtrToOffset(this, end));
  // Slot timestamps, and slots past the count, keep whatever bytes they had.
  for (int32_t k = 0; k < slots; ++k) {
    StoreRelaxed(b, SlotFieldOffset(k, kSlotSizeOffset), 0);
    StoreRelaxed(b, SlotFieldOffset(k, kSlotOffsetOffset), dataStart);
  }
}

void PacketStream::SetId(int32_t id) { StoreRelaxed(Base(), kStreamIdOffset, id); }

void PacketStream::SetKindFlag(uint8_t flag) {
  shared::Byte(Base(), kStreamKindFlagOffset).store(flag, std::memory_order_relaxed);
}

int32_t PacketStream::Id() const { return LoadRelaxed(Base(), kStreamIdOffset); }
uint8_t PacketStream::KindFlag() const {
  return shared::Byte(Base(), kStreamKindFlagOffset).load(std::memory_order_relaxed);
}
// Acquire pairs with the writer's release store, making the slot and bytes of the packet seen here
// visible to later reads.
int32_t PacketStream::Newest() const { return shared::LoadAcquire(Base(), kStreamNewestOffset); }
// Relaxed, so a re-check after copying needs an acquire fence before this load.
int32_t PacketStream::Oldest() const { return LoadRelaxed(Base(), kStreamOldestOffset); }
int32_t PacketStream::DataStart() const { return LoadRelaxed(Base(), kStreamDataStartOffset); }
int32_t PacketStream::DataEnd() const { return LoadRelaxed(Base(), kStreamDataEndOffset); }
int32_t PacketStream::NumSlots() const { return LoadRelaxed(Base(), kStreamNumSlotsOffset); }

}  // namespace quorl

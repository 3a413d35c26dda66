// Slot access shared by the writer and the readers of a stream record
// (internal to streams/).
#pragma once

#include <cstdint>

#include "streams/format.h"
#include "streams/shared_access.h"

namespace quorl::record {

struct Slot {
  int32_t size;
  uint32_t timestamp;
  int32_t offset;
};

// The slot of packet `seq` in a ring of n slots (1..256): in 0..n-1 for any
// seq, negative ones included.
inline int32_t SlotIndex(int32_t seq, int32_t n) {
  // A power of two (Quorl's 256) needs no division; for negative seq the mask
  // is the same as the floored remainder.
  if ((n & (n - 1)) == 0) return seq & (n - 1);
  const int32_t r = seq % n;
  return r < 0 ? r + n : r;
}

// REQUIRES: index in 0..255.
inline Slot LoadSlot(const uint8_t* record, int32_t index) {
  using layout::SlotFieldOffset;
  return Slot{shared::LoadRelaxed(record, SlotFieldOffset(index, layout::kSlotSizeOffset)),
              static_cast<uint32_t>(shared::LoadRelaxed(
                  record, SlotFieldOffset(index, layout::kSlotTimestampOffset))),
              shared::LoadRelaxed(record, SlotFieldOffset(index, layout::kSlotOffsetOffset))};
}

}  // namespace quorl::record

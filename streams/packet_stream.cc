// The writer's side of a packet stream.
#include "streams/packet_stream.h"

#include <cstdint>
#include <limits>

#include "streams/record_access.h"
#include "streams/shared_access.h"

namespace quorl {

using namespace layout;
using shared::LoadRelaxed;
using shared::StoreRelaxed;

void PacketStream::Init(uint8_t* start, uint8_t* end, int32_t slots) {
  if (slots < 1) slots = 1;
  if (slots > kMaxSlots) slots = kMaxSlots;
  uint8_t* b = Base();
  StoreRelaxed(b, kStreamNumSlotsOffset, slots);
  StoreRelaxed(b, kStreamOldestOffset, 1);
  StoreRelaxed(b, kStreamIdOffset, 0);
  shared::Byte(b, kStreamKindFlagOffset).store(0, std::memory_order_relaxed);
  StoreRelaxed(b, kStreamNewestOffset, 0);
  const int32_t dataStart = PtrToOffset(this, start);
  StoreRelaxed(b, kStreamDataStartOffset, dataStart);
  StoreRelaxed(b, kStreamDataEndOffset, PtrToOffset(this, end));
  for (int32_t k = 0; k < slots; ++k) {
    StoreRelaxed(b, SlotFieldOffset(k, kSlotSizeOffset), 0);
    StoreRelaxed(b, SlotFieldOffset(k, kSlotOffsetOffset), dataStart);
  }
}

void PacketStream::SetId(int32_t id) { StoreRelaxed(Base(), kStreamIdOffset, id); }

void PacketStream::SetKindFlag(uint8_t flag) {
  shared::Byte(Base(), kStreamKindFlagOffset).store(flag, std::memory_order_relaxed);
}

namespace {

using record::LoadPlace;
using record::Place;

int32_t NextIndex(int32_t k, int32_t n) { return k + 1 == n ? 0 : k + 1; }
int32_t PreviousIndex(int32_t k, int32_t n) { return k == 0 ? n - 1 : k - 1; }

// The held packets, in sequence order, are a run P left of the previous pass
// through the data area followed by the run C of the current pass; each run
// is contiguous, C ends at `pos`, and no held packet's bytes overlap another's.
// A packet placed at `pos` can therefore overlap only packets of P, which
// start at or after `pos`, in order. The scan stops at the first packet that
// does not start inside [pos, end): no later one can overlap (the packets
// behind it start further on, or belong to C, or are empty ones of P left at
// an earlier position). Empty packets overlap nothing and are kept unless a
// later packet has to go.
int32_t FirstKeptInPlace(const uint8_t* b, int32_t oldest, int32_t newest, int32_t n,
                         int32_t newestIndex, int64_t pos, int64_t end) {
  int32_t kept = oldest;
  // The oldest packet's slot, counted back from the newest's (at most n - 1
  // packets back, or one ahead for an empty stream).
  const int64_t back = int64_t{newest} - oldest;
  int32_t k;
  if (back >= -1 && back < n) {
    k = newestIndex - static_cast<int32_t>(back);
    if (k < 0) k += n;
    if (k >= n) k -= n;
  } else {
    k = record::SlotIndex(oldest, n);
  }
  for (int64_t s = oldest; s <= newest; ++s, k = NextIndex(k, n)) {
    const Place slot = LoadPlace(b, k);
    if (slot.offset < pos || slot.offset >= end) break;
    if (int64_t{slot.offset} + slot.size > pos) kept = static_cast<int32_t>(s + 1);
  }
  return kept;
}

// A wrapped packet lies at dataStart, over the oldest packets of C, while
// packets of P may still lie untouched behind the end of the newest packet.
// `oldest` must pass the newest packet that is overlapped, whatever lies
// before it, so search from the newest packet down.
int32_t FirstKeptAfterWrap(const uint8_t* b, int32_t oldest, int32_t newest, int32_t n,
                           int32_t newestIndex, int64_t pos, int64_t end) {
  int32_t k = newestIndex;
  for (int32_t s = newest; s >= oldest; --s, k = PreviousIndex(k, n)) {
    const Place slot = LoadPlace(b, k);
    if (slot.offset < end && int64_t{slot.offset} + slot.size > pos) return s + 1;
  }
  return oldest;
}

}  // namespace

int PacketStream::Write(const void* data, int32_t size, uint32_t timestamp) {
  uint8_t* b = Base();
  const int32_t n = LoadRelaxed(b, kStreamNumSlotsOffset);
  const int32_t dataStart = LoadRelaxed(b, kStreamDataStartOffset);
  const int32_t dataEnd = LoadRelaxed(b, kStreamDataEndOffset);
  if (n < 1 || n > kMaxSlots || dataStart > dataEnd || size < 0) return 0;
  if (data == nullptr && size > 0) return 0;
  if (int64_t{dataEnd} - dataStart < size) return 0;
  // Only this writer stores `newest` and `oldest`; it reads its own values.
  const int32_t newest = LoadRelaxed(b, kStreamNewestOffset);
  const int32_t oldest = LoadRelaxed(b, kStreamOldestOffset);
  if (newest == std::numeric_limits<int32_t>::max()) return 0;  // sequence numbers never wrap

  const int32_t newestIndex = record::SlotIndex(newest, n);
  const Place last = LoadPlace(b, newestIndex);
  int64_t pos = int64_t{last.offset} + last.size;
  int64_t end = pos + size;
  int32_t kept;
  if (pos < dataStart || end > dataEnd) {  // (pos < dataStart only in a damaged record)
    pos = dataStart;
    end = pos + size;
    kept = FirstKeptAfterWrap(b, oldest, newest, n, newestIndex, pos, end);
  } else {
    kept = FirstKeptInPlace(b, oldest, newest, n, newestIndex, pos, end);
  }
  // All n slots taken: the new packet's slot is the oldest packet's.
  if (int64_t{newest} + 1 - kept >= n) kept = static_cast<int32_t>(int64_t{newest} + 2 - n);

  if (kept != oldest) StoreRelaxed(b, kStreamOldestOffset, kept);
  // Orders the store of `oldest` before every store below: a reader that sees
  // any overwritten byte or slot word, and then issues its acquire fence,
  // reads the new `oldest` in its re-check (StillHeld in the readers).
  shared::ReleaseFence();

  shared::CopyToShared(OffsetToPtr(this, static_cast<int32_t>(pos)),
                       static_cast<const uint8_t*>(data), static_cast<size_t>(size),
                       OffsetToPtr(this, dataStart), OffsetToPtr(this, dataEnd));
  const int32_t k = NextIndex(newestIndex, n);
  StoreRelaxed(b, SlotFieldOffset(k, kSlotOffsetOffset), static_cast<int32_t>(pos));
  StoreRelaxed(b, SlotFieldOffset(k, kSlotSizeOffset), size);
  StoreRelaxed(b, SlotFieldOffset(k, kSlotTimestampOffset), static_cast<int32_t>(timestamp));
  // Publishes the slot and the bytes: pairs with the acquire load of `newest`
  // in the readers' LookUp.
  shared::StoreRelease(b, kStreamNewestOffset, newest + 1);
  return 1;
}

int32_t PacketStream::Id() const { return LoadRelaxed(Base(), kStreamIdOffset); }
uint8_t PacketStream::KindFlag() const {
  return shared::Byte(Base(), kStreamKindFlagOffset).load(std::memory_order_relaxed);
}
int32_t PacketStream::Newest() const { return shared::LoadAcquire(Base(), kStreamNewestOffset); }
int32_t PacketStream::Oldest() const { return LoadRelaxed(Base(), kStreamOldestOffset); }
int32_t PacketStream::DataStart() const { return LoadRelaxed(Base(), kStreamDataStartOffset); }
int32_t PacketStream::DataEnd() const { return LoadRelaxed(Base(), kStreamDataEndOffset); }
int32_t PacketStream::NumSlots() const { return LoadRelaxed(Base(), kStreamNumSlotsOffset); }

}  // namespace quorl

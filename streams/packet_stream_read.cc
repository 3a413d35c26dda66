// The readers' side of a packet stream. Nothing here writes the record, and
// every position read from it is checked before it becomes an address.
#include <cstdint>
#include <limits>

#include "streams/packet_stream.h"
#include "streams/record_access.h"
#include "streams/shared_access.h"

namespace quorl {

using namespace layout;
using shared::LoadAcquire;
using shared::LoadRelaxed;

namespace {

using record::Slot;

// Writers that claim to have moved further than this are not trusted for
// longer ahead either (keeps the doubled advance inside int64 arithmetic
// however the counters were scribbled).
constexpr int64_t kMaxAdvance = std::numeric_limits<int32_t>::max();

// The fixed fields as they are now.
StreamBounds FieldsOf(const PacketStream& s, int32_t dataStart, int32_t dataEnd) {
  return StreamBounds{dataStart, dataEnd, s.NumSlots(), static_cast<uint8_t>(s.Id() & 0xFF),
                      s.KindFlag() == 0 ? 1 : 2};
}

StreamBounds OwnBounds(const PacketStream& s) { return FieldsOf(s, s.DataStart(), s.DataEnd()); }

bool SlotFits(const Slot& s, const StreamBounds& bounds) {
  return s.size >= 0 && s.offset >= bounds.dataStart &&
         int64_t{s.offset} + s.size <= int64_t{bounds.dataEnd};
}

// Range check, slot lookup and fit check of packet `seq`. Inlined into each
// lookup on purpose: as a call it costs about 4 ns of a 9 ns read.
[[gnu::always_inline]] inline bool LookUp(const uint8_t* b, int32_t seq, const StreamBounds& bounds,
                                          Slot* slot) {
  // Pairs with the release store of `newest` in StreamWriter::Write: the slots of packets
  // up to `newest`, and their bytes, are complete.
  const int32_t newest = LoadAcquire(b, kStreamNewestOffset);
  const int32_t oldest = LoadRelaxed(b, kStreamOldestOffset);
  if (seq < oldest || seq > newest) return false;
  const int32_t n = bounds.numSlots;
  if (n < 1 || n > kMaxSlots) return false;
  const Slot s = record::LoadSlot(b, record::SlotIndex(seq, n));
  if (!SlotFits(s, bounds)) return false;
  *slot = s;
  return true;
}

// The final re-check: was packet `seq` still held after everything was read?
[[gnu::always_inline]] inline bool StillHeld(const uint8_t* b, int32_t seq) {
  // Pairs with the release fences in StreamWriter::Write: when a slot word
  // or a byte read before was stored by a write that dropped this packet,
  // the store of `oldest` before that fence is visible here. And with the
  // one in StreamWriter::Renew: when the `oldest` read before came from a
  // renewal, so does `newest` here, which is then below `seq`, a number of
  // the ring before it. Between renewals `newest` only grows, so its half of
  // the check cannot fail.
  shared::AcquireFence();
  const int32_t oldest = LoadRelaxed(b, kStreamOldestOffset);
  const int32_t newest = LoadRelaxed(b, kStreamNewestOffset);
  return seq >= oldest && seq <= newest;
}

void FillInfo(const StreamBounds& bounds, const Slot& slot, PacketInfo& info) {
  info.size = slot.size;
  info.timestamp = slot.timestamp;
  info.streamId = bounds.streamId;
  info.kind = bounds.kind;
}

}  // namespace

bool PacketStream::SnapshotBounds(size_t recordOffset, size_t mappedBytes,
                                  StreamBounds* bounds) const {
  constexpr size_t kLimit = size_t{1} << 62;  // keeps the sums below inside int64
  if (recordOffset > kLimit || mappedBytes < kStreamRecordSize ||
      recordOffset > mappedBytes - kStreamRecordSize) {
    return false;
  }
  const int32_t dataStart = DataStart();
  const int32_t dataEnd = DataEnd();
  if (dataStart > dataEnd) return false;
  const int64_t first = static_cast<int64_t>(recordOffset) + dataStart;
  const int64_t last = static_cast<int64_t>(recordOffset) + dataEnd;
  if (first < 0 || static_cast<uint64_t>(last) > mappedBytes) return false;
  *bounds = FieldsOf(*this, dataStart, dataEnd);
  return true;
}

bool PacketStream::GetInfo(int32_t seq, PacketInfo& info) const {
  return GetInfo(seq, info, OwnBounds(*this));
}

bool PacketStream::GetInfo(int32_t seq, PacketInfo& info, const StreamBounds& bounds) const {
  Slot slot;
  if (!LookUp(bytes_, seq, bounds, &slot)) return false;
  FillInfo(bounds, slot, info);
  return StillHeld(bytes_, seq);
}

bool PacketStream::Read(int32_t seq, PacketInfo& info, int32_t maxLen) const {
  return Read(seq, info, maxLen, OwnBounds(*this));
}

bool PacketStream::Read(int32_t seq, PacketInfo& info, int32_t maxLen,
                        const StreamBounds& bounds) const {
  Slot slot;
  if (!LookUp(bytes_, seq, bounds, &slot)) return false;
  if (slot.size > maxLen) return false;
  if (slot.size > 0 && info.data == nullptr) return false;
  FillInfo(bounds, slot, info);
  // The slot fits the bounds, so the copy stays inside the data area even if
  // the packet is being overwritten meanwhile.
  shared::CopyFromShared(info.data, OffsetToPtr(this, slot.offset), static_cast<size_t>(slot.size),
                         OffsetToPtr(this, bounds.dataStart), OffsetToPtr(this, bounds.dataEnd));
  return StillHeld(bytes_, seq);
}

int PacketStream::ReadNewest(int32_t& cursor, PacketInfo& info, int32_t maxLen,
                             const StreamBounds& bounds) const {
  // Pairs with the release store of `newest` in StreamWriter::Write, as in LookUp.
  const int32_t newest = LoadAcquire(bytes_, kStreamNewestOffset);
  const int32_t oldest = LoadRelaxed(bytes_, kStreamOldestOffset);
  if (cursor < oldest) cursor = oldest < newest ? newest : oldest;
  if (cursor > newest) return -1;
  const int32_t n = bounds.numSlots;
  if (n < 1 || n > kMaxSlots) return 0;
  const Slot slot = record::LoadSlot(bytes_, record::SlotIndex(cursor, n));
  if (!SlotFits(slot, bounds) || slot.size > maxLen || (slot.size > 0 && info.data == nullptr)) {
    return 0;
  }
  FillInfo(bounds, slot, info);
  shared::CopyFromShared(info.data, OffsetToPtr(this, slot.offset), static_cast<size_t>(slot.size),
                         OffsetToPtr(this, bounds.dataStart), OffsetToPtr(this, bounds.dataEnd));
  return StillHeld(bytes_, cursor) ? 1 : 0;
}

namespace {

// The slot and bytes of packet `cursor` (published: cursor <= known.newest),
// copied to info.data when they fit the bounds and maxLen. Whether they were;
// *size is the slot's size, whatever it is.
[[gnu::always_inline]] inline bool CopyNamed(const PacketStream* stream, const uint8_t* b,
                                             int32_t cursor, int32_t n, PacketInfo& info,
                                             int32_t maxLen, const StreamBounds& bounds,
                                             int32_t* size) {
  const Slot slot = record::LoadSlot(b, record::SlotIndex(cursor, n));
  *size = slot.size;
  const bool copyable =
      SlotFits(slot, bounds) && slot.size <= maxLen && (slot.size == 0 || info.data != nullptr);
  if (copyable) {
    FillInfo(bounds, slot, info);
    shared::CopyFromShared(info.data, OffsetToPtr(stream, slot.offset),
                           static_cast<size_t>(slot.size), OffsetToPtr(stream, bounds.dataStart),
                           OffsetToPtr(stream, bounds.dataEnd));
  }
  return copyable;
}

// The re-check of StillHeld, keeping what it reads; the caller issued the
// acquire fence after the copy. Its fence pairs with the writer's release
// fences as there; the acquire load of `newest` pairs with the release store
// in StreamWriter::Write, so that the slots and bytes of packets up to the
// `newest` kept here are visible to the next lookup, which may load nothing
// before them. Results as PacketStream::CheckNext's.
[[gnu::always_inline]] inline int Recheck(const uint8_t* b, int32_t& cursor,
                                          PacketStream::KnownCounters& known, int32_t previous,
                                          bool copyable, bool caughtUp) {
  const int32_t oldest = LoadRelaxed(b, kStreamOldestOffset);
  const int32_t newest = LoadAcquire(b, kStreamNewestOffset);
  if (previous != PacketStream::KnownCounters::kUnknown) {
    const int64_t moved = int64_t{newest} - previous;  // below 0 after a renewal
    known.advance =
        static_cast<int32_t>(moved < 0 ? 0 : (moved > kMaxAdvance ? kMaxAdvance : moved));
  }
  known.newest = newest;
  known.oldest = oldest;
  known.checked = newest;
  if (cursor >= oldest && cursor <= newest) return copyable ? 1 : 0;
  // Beyond `newest`: the stream was renewed under the cursor (the caller
  // follows it). Behind `oldest`: dropped before or during the copy.
  if (cursor > newest) return -1;
  if (caughtUp) return 0;
  cursor = oldest < newest ? newest : oldest;
  if (cursor > newest) return -1;  // nothing held any more
  return PacketStream::kCaughtUp;
}

// The first half of ReadNext: the catch-up rule where `known` does not vouch
// for the cursor, and the copy. Results as PacketStream::StartNext's.
[[gnu::always_inline]] inline int Start(const PacketStream* stream, const uint8_t* b,
                                        int32_t& cursor, PacketStream::KnownCounters& known,
                                        PacketInfo& info, int32_t maxLen,
                                        const StreamBounds& bounds,
                                        PacketStream::PendingNext* pending) {
  pending->previous = known.checked;  // the advance is measured from here, once per lookup
  if (!known.Vouches(cursor)) {
    // Pairs with the release store of `newest` in StreamWriter::Write, as in LookUp.
    const int32_t newest = LoadAcquire(b, kStreamNewestOffset);
    const int32_t oldest = LoadRelaxed(b, kStreamOldestOffset);
    known.newest = newest;
    if (cursor < oldest) cursor = oldest < newest ? newest : oldest;
    if (cursor > newest) return -1;
  }
  const int32_t n = bounds.numSlots;
  if (n < 1 || n > kMaxSlots) return 0;
  pending->copyable = CopyNamed(stream, b, cursor, n, info, maxLen, bounds, &pending->size);
  return 1;
}

// The packet the catch-up rule named after a failed re-check: copied and
// re-checked once more, and that is final.
[[gnu::always_inline]] inline int Retry(const PacketStream* stream, const uint8_t* b,
                                        int32_t cursor, PacketStream::KnownCounters& known,
                                        PacketInfo& info, int32_t maxLen,
                                        const StreamBounds& bounds,
                                        const PacketStream::PendingNext& pending) {
  const int32_t n = bounds.numSlots;
  if (n < 1 || n > kMaxSlots) return 0;
  int32_t size;
  const bool copyable = CopyNamed(stream, b, cursor, n, info, maxLen, bounds, &size);
  shared::AcquireFence();
  return Recheck(b, cursor, known, pending.previous, copyable, true);
}

}  // namespace

int PacketStream::StartNext(int32_t& cursor, KnownCounters& known, PacketInfo& info,
                            int32_t maxLen, const StreamBounds& bounds,
                            PendingNext* pending) const {
  return Start(this, bytes_, cursor, known, info, maxLen, bounds, pending);
}

int PacketStream::CheckNext(int32_t& cursor, KnownCounters& known,
                            const PendingNext& pending) const {
  return Recheck(bytes_, cursor, known, pending.previous, pending.copyable, false);
}

int PacketStream::RetryNext(int32_t cursor, KnownCounters& known, PacketInfo& info,
                            int32_t maxLen, const StreamBounds& bounds,
                            const PendingNext& pending) const {
  return Retry(this, bytes_, cursor, known, info, maxLen, bounds, pending);
}

int PacketStream::ReadNext(int32_t& cursor, KnownCounters& known, PacketInfo& info,
                           int32_t maxLen, const StreamBounds& bounds) const {
  PendingNext pending;
  const int started = Start(this, bytes_, cursor, known, info, maxLen, bounds, &pending);
  if (started != 1) return started;
  shared::AcquireFence();
  const int checked = Recheck(bytes_, cursor, known, pending.previous, pending.copyable, false);
  if (checked != kCaughtUp) return checked;
  // The packet the catch-up rule names is read at once, and only once.
  return Retry(this, bytes_, cursor, known, info, maxLen, bounds, pending);
}

void PacketStream::PrefetchSlot(int32_t cursor, const StreamBounds& bounds) const {
  const int32_t n = bounds.numSlots;
  if (n < 1 || n > kMaxSlots) return;
  __builtin_prefetch(bytes_ + SlotFieldOffset(record::SlotIndex(cursor, n), kSlotSizeOffset));
}

void PacketStream::PrefetchPacket(int32_t cursor, const KnownCounters& known,
                                  const StreamBounds& bounds) const {
  __builtin_prefetch(bytes_ + kStreamNewestOffset);
  const int32_t n = bounds.numSlots;
  if (n < 1 || n > kMaxSlots || !known.Vouches(cursor)) return;
  const Slot slot = record::LoadSlot(bytes_, record::SlotIndex(cursor, n));
  if (!SlotFits(slot, bounds) || slot.size == 0) return;
  // Up to 4 KiB of the packet (a packet copied later, beside the block
  // buffers, fits the first-level cache); the processor's own prefetcher
  // follows a longer copy once it has begun.
  constexpr int32_t kLine = 64;
  constexpr int32_t kLines = 64;
  const uint8_t* first = OffsetToPtr(this, slot.offset);
  const int32_t span = slot.size < kLines * kLine ? slot.size : kLines * kLine;
  for (int32_t at = 0; at < span; at += kLine) __builtin_prefetch(first + at);
  __builtin_prefetch(first + span - 1);
}

bool PacketStream::SeekNewest(int32_t& cursor) const {
  const int32_t oldest = Oldest();
  const int32_t newest = Newest();
  if (cursor < oldest) cursor = oldest < newest ? newest : oldest;
  return cursor <= newest;
}

bool PacketStream::SeekOldest(int32_t& cursor) const {
  const int32_t oldest = Oldest();
  const int32_t newest = Newest();
  if (cursor < oldest) cursor = oldest;
  return cursor <= newest;
}

bool PacketStream::FollowRenewal(int64_t& cursor) const {
  // A reader's cursor is at most newest + 1 while `newest` only grows.
  if (cursor - 1 > int64_t{Newest()}) {
    const int32_t n = NumSlots();
    const int64_t shift = n >= 1 && n <= kMaxSlots ? RenewalShift(n) : cursor;
    cursor = cursor > shift ? cursor - shift : 0;
  }
  return cursor <= std::numeric_limits<int32_t>::max();
}

}  // namespace quorl

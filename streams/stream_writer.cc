// The writer's side of a packet stream. Every position it writes at comes
// from its private state, which Attach checked once against the mapping;
// the record is only ever stored into.
#include "streams/stream_writer.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "streams/record_access.h"
#include "streams/shared_access.h"

namespace quorl {

using namespace layout;
using shared::StoreRelaxed;

namespace {

constexpr int32_t kLastSeq = std::numeric_limits<int32_t>::max();

int32_t NextIndex(int32_t k, int32_t n) { return k + 1 == n ? 0 : k + 1; }
int32_t PreviousIndex(int32_t k, int32_t n) { return k == 0 ? n - 1 : k - 1; }

}  // namespace

bool StreamWriter::Attach(PacketStream* stream, const void* mapping, size_t mappedBytes) {
  *this = StreamWriter();
  if (stream == nullptr || mapping == nullptr) return false;
  const auto at = reinterpret_cast<uintptr_t>(stream);
  const auto begin = reinterpret_cast<uintptr_t>(mapping);
  if (at < begin || at % 4 != 0) return false;
  StreamBounds bounds;
  if (!stream->SnapshotBounds(at - begin, mappedBytes, &bounds)) return false;
  const int32_t n = bounds.numSlots;
  if (n < 1 || n > kMaxSlots) return false;
  // Packets written over the record's own fields would corrupt the ring.
  if (bounds.dataStart < bounds.dataEnd && bounds.dataStart < int32_t{kStreamRecordSize} &&
      bounds.dataEnd > 0) {
    return false;
  }
  stream_ = stream;
  record_ = reinterpret_cast<uint8_t*>(stream);
  dataStart_ = bounds.dataStart;
  dataEnd_ = bounds.dataEnd;
  numSlots_ = n;
  for (Place& p : places_) p = Place{dataStart_, 0};
  const int32_t newest = stream->Newest();
  if (newest < 0 || newest == kLastSeq) {
    StartAfresh();
    return true;
  }
  newest_ = newest;
  oldest_ = newest + 1;
  newestIndex_ = record::SlotIndex(newest_, numSlots_);
  // Nothing is held from here on, so no reader can take the bytes this
  // writer is about to overwrite for a packet of the record's past.
  if (stream->Oldest() != oldest_) StoreRelaxed(record_, kStreamOldestOffset, oldest_);
  return true;
}

void StreamWriter::Renew() {
  const int32_t shift = PacketStream::RenewalShift(numSlots_);
  // First `newest`: with the old `oldest` far above it, a reader that sees
  // it finds nothing held.
  StoreRelaxed(record_, kStreamNewestOffset, newest_ - shift);
  // Pairs with the acquire fence of a reader's re-check (StillHeld): a
  // reader that has read the `oldest` below then re-reads the new `newest`,
  // and a lookup by an old number fails.
  shared::ReleaseFence();
  StoreRelaxed(record_, kStreamOldestOffset, oldest_ - shift);
  // The shift is a multiple of the slot count: every packet keeps its slot.
  newest_ -= shift;
  oldest_ -= shift;
  ++renewals_;
}

void StreamWriter::StartAfresh() {
  StoreRelaxed(record_, kStreamNewestOffset, 0);
  shared::ReleaseFence();  // as in Renew
  StoreRelaxed(record_, kStreamOldestOffset, 1);
  StoreRelaxed(record_, SlotFieldOffset(0, kSlotSizeOffset), 0);
  StoreRelaxed(record_, SlotFieldOffset(0, kSlotOffsetOffset), dataStart_);
  newest_ = 0;
  oldest_ = 1;
  newestIndex_ = 0;
}

// The held packets, in sequence order, are a run P left of the previous pass
// through the data area followed by the run C of the current pass; each run
// is contiguous, C ends at `pos`, and no held packet's bytes overlap another's.
// A packet placed at `pos` can therefore overlap only packets of P, which
// start at or after `pos`, in order. The scan stops at the first packet that
// does not start inside [pos, end): no later one can overlap (the packets
// behind it start further on, or belong to C, or are empty ones of P left at
// an earlier position). Empty packets overlap nothing and are kept unless a
// later packet has to go.
int32_t StreamWriter::FirstKeptInPlace(int64_t pos, int64_t end) const {
  const int32_t n = numSlots_;
  int32_t kept = oldest_;
  // The oldest packet's slot, counted back from the newest's: at most n - 1
  // packets back, or one ahead for an empty stream.
  int32_t k = newestIndex_ - (newest_ - oldest_);
  if (k < 0) k += n;
  if (k >= n) k -= n;
  for (int32_t s = oldest_; s <= newest_; ++s, k = NextIndex(k, n)) {
    const Place p = places_[k];
    if (p.offset < pos || p.offset >= end) break;
    if (int64_t{p.offset} + p.size > pos) kept = s + 1;
  }
  return kept;
}

// A wrapped packet lies at dataStart, over the oldest packets of C, while
// packets of P may still lie untouched behind the end of the newest packet.
// `oldest` must pass the newest packet that is overlapped, whatever lies
// before it, so search from the newest packet down.
int32_t StreamWriter::FirstKeptAfterWrap(int64_t pos, int64_t end) const {
  int32_t k = newestIndex_;
  for (int32_t s = newest_; s >= oldest_; --s, k = PreviousIndex(k, numSlots_)) {
    const Place p = places_[k];
    if (p.offset < end && int64_t{p.offset} + p.size > pos) return s + 1;
  }
  return oldest_;
}

int StreamWriter::Write(const void* data, int32_t size, uint32_t timestamp) {
  if (gather_ != nullptr) {
    if (gather_->on && size <= kGatherMax) return Gather(data, size, timestamp, false);
    // Whatever was gathered comes first.
    if (gather_->count != 0) FlushGathered();
  }
  return WriteToStream(data, size, timestamp);
}

int StreamWriter::WriteLasting(const void* data, int32_t size, uint32_t timestamp) {
  if (gather_ != nullptr) {
    if (gather_->on && size <= kGatherMax) return Gather(data, size, timestamp, true);
    if (gather_->count != 0) FlushGathered();
  }
  return WriteToStream(data, size, timestamp);
}

void StreamWriter::EnableGathering() {
  if (gather_ == nullptr) gather_ = std::make_unique<GatherLog>();
}

void StreamWriter::SetGathering(bool on) {
  if (gather_ != nullptr) gather_->on = on;
}

int64_t StreamWriter::Gathered() const { return gather_ != nullptr ? gather_->count : 0; }

uint32_t StreamWriter::FirstGatheredStamp() const {
  return gather_ != nullptr ? gather_->firstStamp : 0;
}

int StreamWriter::Gather(const void* data, int32_t size, uint32_t timestamp, bool lasting) {
  // Refused as Write refuses it, so the result is the one writing would give.
  if (record_ == nullptr || size < 0 || (data == nullptr && size > 0)) return 0;
  if (int64_t{dataEnd_} - dataStart_ < size) return 0;
  GatherLog& log = *gather_;
  GatherLog::Entry& e = log.entries[log.next];
  e.stamp = timestamp;
  e.size = size;
  if (lasting) {
    e.lasting = static_cast<const uint8_t*>(data);
  } else {
    e.lasting = nullptr;
    if (size > 0) std::memcpy(e.bytes, data, static_cast<size_t>(size));
  }
  log.next = NextIndex(log.next, numSlots_);
  if (log.count++ == 0) log.firstStamp = timestamp;
  return 1;
}

void StreamWriter::FlushGathered() {
  if (gather_ == nullptr || gather_->count == 0) return;
  GatherLog& log = *gather_;
  const int64_t count = log.count;
  log.count = 0;
  // The log holds the last min(count, slots) packets, the oldest of them
  // `kept` entries before `next`; the stream would hold no more of them.
  const int32_t kept = count < numSlots_ ? static_cast<int32_t>(count) : numSlots_;
  Skip(count - kept);
  int32_t k = log.next - kept;
  if (k < 0) k += numSlots_;
  for (int32_t i = 0; i < kept; ++i, k = NextIndex(k, numSlots_)) {
    const GatherLog::Entry& e = log.entries[k];
    WriteToStream(e.lasting != nullptr ? e.lasting : e.bytes, e.size, e.stamp);
  }
}

void StreamWriter::Skip(int64_t count) {
  if (record_ == nullptr) return;
  while (count > 0) {
    if (newest_ == kLastSeq) Renew();
    const int64_t step = count < int64_t{kLastSeq} - newest_ ? count : int64_t{kLastSeq} - newest_;
    // Where the next packet goes stays where it was.
    const Place last = places_[newestIndex_];
    newest_ += static_cast<int32_t>(step);
    oldest_ = newest_ + 1;
    StoreRelaxed(record_, kStreamOldestOffset, oldest_);
    // As in Write: a reader that sees the new `newest` sees this `oldest`
    // in its re-check, and finds nothing held.
    shared::ReleaseFence();
    newestIndex_ = record::SlotIndex(newest_, numSlots_);
    places_[newestIndex_] = last;
    shared::StoreRelease(record_, kStreamNewestOffset, newest_);
    count -= step;
  }
}

int StreamWriter::WriteToStream(const void* data, int32_t size, uint32_t timestamp) {
  if (record_ == nullptr || size < 0 || (data == nullptr && size > 0)) return 0;
  if (int64_t{dataEnd_} - dataStart_ < size) return 0;
  if (newest_ == kLastSeq) Renew();

  const int32_t n = numSlots_;
  const Place last = places_[newestIndex_];
  int64_t pos = int64_t{last.offset} + last.size;
  int64_t end = pos + size;
  int32_t kept;
  if (end > dataEnd_) {
    pos = dataStart_;
    end = pos + size;
    kept = FirstKeptAfterWrap(pos, end);
  } else {
    kept = FirstKeptInPlace(pos, end);
  }
  // All n slots taken: the new packet's slot is the oldest packet's.
  if (int64_t{newest_} + 1 - kept >= n) kept = static_cast<int32_t>(int64_t{newest_} + 2 - n);

  if (kept != oldest_) {
    oldest_ = kept;
    StoreRelaxed(record_, kStreamOldestOffset, kept);
  }
  // Orders the store of `oldest` before every store below: a reader that sees
  // any overwritten byte or slot word, and then issues its acquire fence,
  // reads the new `oldest` in its re-check (StillHeld in the readers).
  shared::ReleaseFence();

  const auto at = static_cast<int32_t>(pos);
  shared::CopyToShared(record_ + at, static_cast<const uint8_t*>(data), static_cast<size_t>(size),
                       record_ + dataStart_, record_ + dataEnd_);
  const int32_t k = NextIndex(newestIndex_, n);
  StoreRelaxed(record_, SlotFieldOffset(k, kSlotOffsetOffset), at);
  StoreRelaxed(record_, SlotFieldOffset(k, kSlotSizeOffset), size);
  StoreRelaxed(record_, SlotFieldOffset(k, kSlotTimestampOffset), static_cast<int32_t>(timestamp));
  places_[k] = Place{at, size};
  newestIndex_ = k;
  ++newest_;
  // Publishes the slot and the bytes: pairs with the acquire load of `newest`
  // in the readers' LookUp.
  shared::StoreRelease(record_, kStreamNewestOffset, newest_);
  return 1;
}

}  // namespace quorl

/*
 * Keeps the newest entries in a fixed byte ring, addressed by positions that only grow; tail_ and
 * head_ bound what is held. Append evicts from the tail for space and age, pads to the ring's end
 * where an entry would not fit, and writes the entry whole. A sparse index of every kIndexEvery-th
 * entry lets Seek find a time by binary search and a short walk.
 */
#include "apps/hub/backlog.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quorl::hub {

namespace {

// The entry header, at the start of the entry's kAlign bytes.
constexpr size_t kKindOffset = 0, kWireOffset = 1, kSenderOffset = 2, kSizeOffset = 4,
                 kStampOffset = 8, kRobotOffset = 16, kKeyOffset = 24;
// The header fills one 32-byte unit exactly, so the payload after it starts aligned.
static_assert(kKeyOffset + 8 == Backlog::kAlign);

// Gives 0 for 0, 32 for 1 and 64 for 33.
size_t RoundUp(size_t n) { return (n + Backlog::kAlign - 1) / Backlog::kAlign * Backlog::kAlign; }

template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

// Capacity is rounded down to whole units, so 100,010 becomes 100,000. If the allocation fails,
// Append refuses every entry, and the index keeps one slot so that no modulo is by zero. The
// initializers read capacity_ and ring_, which must be declared ahead of the members that use
// them.
Backlog::Backlog(size_t capacity, uint64_t maxAgeUs)
    : capacity_(std::max(capacity, kMinCapacity) / kAlign * kAlign),
      mask_((capacity_ & (capacity_ - 1)) == 0 ? capacity_ - 1 : 0),
      maxAgeUs_(maxAgeUs),
      ring_(new (std::nothrow) uint8_t[capacity_]),
      index_(ring_ ? capacity_ / (kAlign * kIndexEvery) + 2 : 1) {}

void Backlog::WriteHeader(uint64_t pos, EntryKind kind, uint8_t wire, uint8_t sender,
                          uint32_t stamp, uint64_t robotUs, uint32_t size) {
  uint8_t* h = Slot(pos);
  std::memset(h, 0, kAlign);
  h[kKindOffset] = static_cast<uint8_t>(kind);
  h[kWireOffset] = wire;
  h[kSenderOffset] = sender;
  Store<uint32_t>(h + kSizeOffset, size);
  Store<uint32_t>(h + kStampOffset, stamp);
  Store<uint64_t>(h + kRobotOffset, robotUs);
  // Takes the running key, so Append must raise keyUs_ before it writes.
  Store<uint64_t>(h + kKeyOffset, keyUs_);
}

// pos must be the start of an entry; elsewhere payload bytes would be read as a header. The
// payload pointer refers into the ring and holds only until that space is reused.
bool Backlog::At(uint64_t pos, Entry* e) const {
  if (pos < tail_ || pos >= head_) return false;
  const uint8_t* h = Slot(pos);
  e->pos = pos;
  e->kind = static_cast<EntryKind>(h[kKindOffset]);
  e->wire = h[kWireOffset];
  e->sender = h[kSenderOffset];
  e->size = Load<uint32_t>(h + kSizeOffset);
  e->stamp = Load<uint32_t>(h + kStampOffset);
  e->robotUs = Load<uint64_t>(h + kRobotOffset);
  e->keyUs = Load<uint64_t>(h + kKeyOffset);
  e->payload = h + kAlign;
  // A pad fills the ring up to its end; its size field is its payload.
  e->next = pos + kAlign + RoundUp(e->size);
  return true;
}

void Backlog::EvictOne() {
  Entry e;
  if (!At(tail_, &e)) return;
  // Called before tail_ moves, while the entry is still intact; pads are passed too.
  if (evict_) evict_(e);
  tail_ = e.next;
  while (indexCount_ > 0 && index_[indexFirst_].pos < tail_) {
    indexFirst_ = (indexFirst_ + 1) % index_.size();
    --indexCount_;
  }
}

bool Backlog::Append(EntryKind kind, uint8_t wire, uint8_t sender, uint32_t stamp,
                     uint64_t robotUs, const uint8_t* payload, uint32_t size) {
  // At a quarter of the ring at most, an entry and the smaller pad before it can be given room by
  // eviction.
  if (!ring_ || size > capacity_ / 4) return false;
  const size_t total = kAlign + RoundUp(size);
  const size_t left = capacity_ - Offset(head_);
  // With a capacity of 1024 and 64 bytes left, a payload of 100 needs 32 + 128 = 160, so 64 are
  // padded and the entry starts at offset 0.
  const size_t pad = left < total ? left : 0;
  while (head_ + pad + total - tail_ > capacity_) EvictOne();
  // Keys never decrease even if robotUs does: 100, 90, 120 are keyed 100, 100, 120. Seek's binary
  // search relies on it.
  keyUs_ = std::max(keyUs_, robotUs);
  while (maxAgeUs_ != 0 && tail_ < head_ &&
         Load<uint64_t>(Slot(tail_) + kKeyOffset) + maxAgeUs_ < keyUs_) {
    EvictOne();
  }
  if (pad != 0) {
    WriteHeader(head_, EntryKind::kPad, 0, 0, 0, 0, static_cast<uint32_t>(pad - kAlign));
    head_ += pad;
  }
  WriteHeader(head_, kind, wire, sender, stamp, robotUs, size);
  if (size != 0) std::memcpy(Slot(head_) + kAlign, payload, size);
  if (appended_++ % kIndexEvery == 0) {
    if (indexCount_ == index_.size()) {  // cannot happen with the ring's sizing; kept safe
      indexFirst_ = (indexFirst_ + 1) % index_.size();
      --indexCount_;
    }
    // Uses head_ before it advances, which is the new entry's start.
    index_[(indexFirst_ + indexCount_) % index_.size()] = IndexPoint{keyUs_, head_};
    ++indexCount_;
  }
  head_ += total;
  return true;
}

// Returns the first entry, pads aside, whose key is at least robotUs, or head_ if there is none.
uint64_t Backlog::Seek(uint64_t robotUs) const {
  // The last index point below robotUs: every entry before it is older.
  size_t lo = 0, hi = indexCount_;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    // Strictly below, because entries just before an index point may share its key: for 200 among
    // points 100, 200, 300 the walk starts at 100.
    if (index_[(indexFirst_ + mid) % index_.size()].keyUs < robotUs) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  uint64_t pos = lo == 0 ? tail_ : index_[(indexFirst_ + lo - 1) % index_.size()].pos;
  Entry e;
  while (At(pos, &e)) {
    if (e.kind != EntryKind::kPad && e.keyUs >= robotUs) return pos;
    pos = e.next;
  }
  return head_;
}

}  // namespace quorl::hub

// The hub's backlog: every packet and meta event received from the daemon,
// in arrival order, in one byte ring allocated once, indexed by time.
//
// An entry is a position: a 64-bit byte offset that only grows (ring slot =
// position % capacity). Entries live in [tail, head); positions below tail
// were evicted. Every client is a cursor into this ring, so a packet is
// stored once however many clients there are, and a client's queue is the
// span between its cursor and head.
//
//   ring, at wrap-around (capacity a multiple of kAlign):
//   +---------+---------+-----+--------+-----+-----------+
//   | entry k | entry.. | pad | (free) | ... | entry k-1 |
//   +---------+---------+-----+--------+-----+-----------+
//   an entry that does not fit before the end leaves a pad entry there and
//   begins again at slot 0.
//
// Eviction: an append evicts from tail as it needs room, and every entry
// older than the age limit (by keyUs). Before an entry goes, the eviction
// hook sees it, so that clients whose cursor points at it can step past it
// and count what they lost.
//
// Time: keyUs is the running maximum of robotUs, so it never falls, and
// Seek(t) is a binary search over a sampled index and a short scan.
//
// Thread safety: none (the hub's one thread). Memory: the ring and the index,
// both allocated at construction; Append allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorl::hub {

enum class EntryKind : uint8_t {
  kPad,
  kPacket,      // a producer's packet (or a packet of 191 that is no record)
  kClock,       // a clock record, forwarded as it is
  kCatalog,     // the hub's catalog changed
  kLoss,        // a loss record came: clients send their own
  kGone,        // a stream went; payload: its wire id (1 byte)
  kDaemonGone,  // the daemon link ended
};

struct Entry {
  uint64_t pos = 0;
  uint64_t next = 0;  // position of the following entry
  EntryKind kind = EntryKind::kPad;
  uint8_t wire = 0;
  uint8_t sender = 0;
  uint32_t stamp = 0;
  uint64_t robotUs = 0;
  uint64_t keyUs = 0;
  const uint8_t* payload = nullptr;
  uint32_t size = 0;
};

class Backlog {
 public:
  static constexpr size_t kAlign = 32;  // also the entry header's size
  static constexpr size_t kMinCapacity = 1 << 20;

  // `capacity` is rounded down to kAlign (and up to kMinCapacity);
  // `maxAgeUs` 0 keeps entries until room runs out.
  Backlog(size_t capacity, uint64_t maxAgeUs);
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // False when the ring could not be allocated: nothing is ever kept.
  bool ok() const { return ring_ != nullptr; }

  void SetEvictHook(std::function<void(const Entry&)> hook) { evict_ = std::move(hook); }

  // Appends an entry and returns its position. A payload above a quarter of
  // the capacity is refused (returns false).
  bool Append(EntryKind kind, uint8_t wire, uint8_t sender, uint32_t stamp, uint64_t robotUs,
              const uint8_t* payload, uint32_t size);

  // The entry at `pos`, which must be an entry's position in [tail, head);
  // false otherwise. Pads are returned as such.
  bool At(uint64_t pos, Entry* entry) const;

  // The first entry whose keyUs >= robotUs, or head.
  uint64_t Seek(uint64_t robotUs) const;

  uint64_t head() const { return head_; }
  uint64_t tail() const { return tail_; }
  uint64_t latestUs() const { return keyUs_; }
  size_t capacity() const { return capacity_; }
  size_t used() const { return static_cast<size_t>(head_ - tail_); }

 private:
  struct IndexPoint {
    uint64_t keyUs;
    uint64_t pos;
  };
  // A position's offset in the ring: a mask for a capacity that is a power
  // of two (the default), which spares a division per entry touched.
  size_t Offset(uint64_t pos) const {
    return static_cast<size_t>(mask_ != 0 ? pos & mask_ : pos % capacity_);
  }
  uint8_t* Slot(uint64_t pos) const { return ring_.get() + Offset(pos); }
  void EvictOne();
  void WriteHeader(uint64_t pos, EntryKind kind, uint8_t wire, uint8_t sender, uint32_t stamp,
                   uint64_t robotUs, uint32_t size);

  size_t capacity_;
  uint64_t mask_;  // capacity_ - 1 when that is a power of two, else 0
  uint64_t maxAgeUs_;
  std::unique_ptr<uint8_t[]> ring_;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  uint64_t keyUs_ = 0;
  uint64_t appended_ = 0;
  std::function<void(const Entry&)> evict_;
  // Every kIndexEvery-th entry, oldest at index_[indexFirst_]; a ring.
  static constexpr uint64_t kIndexEvery = 32;
  std::vector<IndexPoint> index_;
  size_t indexFirst_ = 0;
  size_t indexCount_ = 0;
};

}  // namespace quorl::hub

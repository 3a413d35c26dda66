// PacketStream: a ring of up to 256 variable-size packets in shared memory,
// written by one writer and read, without locks, by any number of readers in
// any process. The layout is in streams/format.h.
//
// A PacketStream is a view of a record: it is never constructed, only laid
// over a record's bytes with At(); it owns nothing.
//
// Writer side: the stream's creator lays the record out with Init (or
// PacketStreamSet::NewStream), sets its id and kind flag, and then writes
// packets through a StreamWriter (streams/stream_writer.h), which keeps the
// ring's positions in private memory and never trusts the record again.
//
// Reader side: SeekNewest, SeekOldest, GetInfo, Read, ReadNewest, ReadNext,
// Prefetch, FollowRenewal. They never write the record (it may be mapped
// read-only) and may run concurrently with the writer. A reader keeps a cursor per
// stream, the sequence number of the next packet it wants; it applies a
// catch-up rule, reads packet `cursor`, and then moves the cursor to
// cursor + 1 whether or not the read succeeded.
//
// Protocol. The writer advances `oldest` past every packet it is about to
// overwrite (release fence), then writes the bytes and the slot, then raises
// `newest` (release store). A reader loads `newest` (acquire), reads the
// slot and the bytes, then re-reads `oldest` and `newest` (after an acquire
// fence): a true result means the packet stayed held, hence intact, for the
// whole lookup. Anything read during a lookup that then fails is garbage and
// must not be used.
//
// Renewal. Sequence numbers never wrap: a ring cannot number more than
// 2^31 - 1 packets. Before the write after packet 2^31 - 1 the writer renews
// the stream in place: `newest` and `oldest` go down by RenewalShift(numSlots),
// a multiple of the slot count, so each held packet keeps its slot and its
// bytes under a number smaller by the shift (2^31 - 1 becomes 256 to 511).
// Apart from a renewal `newest` never goes backwards. A reader that follows
// a stream past its 2^31 - 1st packet keeps its cursor in 64 bits (it must
// be able to name packet 2^31) and calls FollowRenewal before its catch-up
// rule: a cursor more than one past `newest` means a renewal, and the cursor
// goes down by the shift too, so a reader that keeps up loses nothing. A
// lookup by an old number that races with the renewal fails its re-check of
// `newest`; the reader sees that `newest` is now below the packet it wanted
// and looks the packet up again after FollowRenewal. (The re-check could
// only be fooled if `newest` came back up to the old number, 2^31 - 1
// writes in the middle of one lookup.)
//
// Untrusted records. A record in another process's region may hold anything.
// Reading never leaves the data area given by a StreamBounds: a slot whose
// offset or size does not fit reads as not held, and a numSlots outside
// 1..256 makes every packet unreadable. The overloads without bounds take
// them (and numSlots, id and kind) from the record itself on every call and
// are meant for streams of this process; for any other stream take a
// snapshot once with SnapshotBounds, which checks it against the mapping,
// and pass it along. A record that lies about `newest` can make
// FollowRenewal shift a cursor back any number of times (never below 0):
// readers see its garbage again, bounded by their own limits per call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "streams/format.h"

namespace quorl {

// One packet as seen by a reader; lives in the reader's own memory.
struct PacketInfo {
  int32_t size = 0;         // bytes
  uint32_t timestamp = 0;   // microseconds, from the packet's slot
  uint8_t* data = nullptr;  // destination of Read; set by the caller, never changed by reading
  int32_t kind = 0;         // 1 when the stream's kindFlag is 0, else 2
  uint8_t streamId = 0;     // low-order byte of the stream's id
};

// A stream's data area, as offsets relative to its record, validated once
// against the mapping that holds the record, and the record's other fields
// that a writer sets before publishing and never changes, read at the same
// time: a reader then touches only `newest`, `oldest`, the slot and the bytes
// of each packet, and the slot's address does not wait for the record's
// first cache line, which the writer keeps changing.
struct StreamBounds {
  int32_t dataStart = 0;
  int32_t dataEnd = 0;
  int32_t numSlots = 0;   // outside 1..256: every packet reads as not held
  uint8_t streamId = 0;   // low-order byte of the id
  int32_t kind = 1;       // 1 when kindFlag is 0, else 2
};

class PacketStream {
 public:
  PacketStream() = delete;
  PacketStream(const PacketStream&) = delete;
  PacketStream& operator=(const PacketStream&) = delete;

  // The stream whose record starts at `record`. REQUIRES: 4-byte alignment
  // and kStreamRecordSize bytes.
  static PacketStream* At(void* record) { return reinterpret_cast<PacketStream*>(record); }
  static const PacketStream* At(const void* record) {
    return reinterpret_cast<const PacketStream*>(record);
  }

  // Empties the stream: data area [start, end) (addresses), `slots` slots
  // (clamped to 1..256, the room in the record), id 0, kindFlag 0, newest 0,
  // oldest 1, every slot {size 0, offset dataStart}. The creator's only,
  // before it hands the region to anyone.
  void Init(uint8_t* start, uint8_t* end, int32_t slots);
  void SetId(int32_t id);
  void SetKindFlag(uint8_t flag);

  // Catch-up rules; `cursor` may be moved. Both leave a cursor that is not
  // behind (cursor >= oldest) alone. Behind, SeekNewest jumps to the newest
  // packet (to oldest when at most one is held) and SeekOldest to the oldest.
  // Result: whether the cursor now names a packet the stream holds.
  bool SeekNewest(int32_t& cursor) const;
  bool SeekOldest(int32_t& cursor) const;

  // For a reader's 64-bit cursor (0 before any packet, up to 2^31 after the
  // last packet of a ring): when `newest` lies below cursor - 1 the stream
  // was renewed, and the cursor goes down by RenewalShift(numSlots) (not
  // below 0). Returns whether the cursor now fits the 32-bit operations
  // above; false means the reader has read packet 2^31 - 1 and the stream
  // has not been renewed yet, so there is nothing to read now.
  [[nodiscard]] bool FollowRenewal(int64_t& cursor) const;

  // Describes packet `seq` (size, timestamp, kind, streamId) without copying
  // it. False when it is not held, is dropped meanwhile, or its slot does not
  // fit the bounds; `info` is untouched when the packet is not held or the
  // slot does not fit.
  bool GetInfo(int32_t seq, PacketInfo& info) const;
  bool GetInfo(int32_t seq, PacketInfo& info, const StreamBounds& bounds) const;

  // Like GetInfo, and copies the packet to info.data, which must have room
  // for `maxLen` bytes. False, `info` untouched, for a packet longer than
  // maxLen (one of exactly maxLen bytes is read). After a false result from
  // the final re-check, `info` and the buffer hold garbage.
  bool Read(int32_t seq, PacketInfo& info, int32_t maxLen) const;
  bool Read(int32_t seq, PacketInfo& info, int32_t maxLen, const StreamBounds& bounds) const;

  // SeekNewest and then Read of the packet the cursor names, on one reading
  // of `oldest` and `newest` (a reader that keeps up touches the record's
  // shared words once per packet instead of twice). -1: the cursor names no
  // packet the stream holds (it may have been moved, as SeekNewest moves it);
  // 0: the packet was named but not copied (too long, does not fit the
  // bounds, or dropped meanwhile); 1: copied, as Read copies.
  int ReadNewest(int32_t& cursor, PacketInfo& info, int32_t maxLen,
                 const StreamBounds& bounds) const;

  // ReadNewest for a reader that follows one stream and remembers, in
  // `known` (its own memory), what its last lookup saw of the counters.
  // While the cursor is at most `known.newest`, its packet was published
  // when that was read, so the lookup may go straight to the slot and the
  // bytes and read the counter line, which the writer keeps changing, only
  // once: in the final re-check, which updates `known`. It does so unless
  // the cursor looks about to be overrun (it lay closer to `oldest` at the
  // last re-check than what the writer wrote between the last two, so the
  // same again would overrun it):
  // then it reads the counters first, as ReadNewest does, rather than copy a
  // packet that is probably gone. A packet that the re-check finds dropped
  // because the cursor had fallen behind is followed by the catch-up rule,
  // as ReadNewest would have applied it, and the packet it names is read at
  // once (once: a writer that overruns that one too costs the reader
  // nothing more in this call). Results as ReadNewest's, and so are the
  // cursor's moves; a cursor that the re-check finds beyond `newest` (the
  // stream was renewed under it) gives -1. A reader whose cursor goes back
  // (FollowRenewal) forgets what it knew: a number of the old ring vouches
  // for nothing in the renewed one (the re-check would still refuse what it
  // let through, at the cost of a lookup).
  struct KnownCounters {
    static constexpr int32_t kUnknown = -0x7FFFFFFF - 1;
    int32_t newest = kUnknown;   // the last `newest` read; below every cursor: nothing known
    int32_t oldest = 0;          // `oldest` at the last re-check
    int32_t checked = kUnknown;  // `newest` at the last re-check
    int32_t advance = 0;         // how far `newest` moved between the last two re-checks
    // Whether a lookup of `cursor` may go straight to its slot: published,
    // and not about to be overrun.
    bool Vouches(int32_t cursor) const {
      return cursor <= newest && int64_t{cursor} - oldest >= int64_t{advance};
    }
  };
  int ReadNext(int32_t& cursor, KnownCounters& known, PacketInfo& info, int32_t maxLen,
               const StreamBounds& bounds) const;

  // ReadNext in halves, for a reader that looks up packets of several
  // streams and re-checks them together, so that the transfers of their
  // counter lines, which other cores keep writing, overlap instead of
  // following one another. StartNext does what ReadNext does before the
  // re-check (the catch-up rule where `known` does not vouch, the slot and
  // the copy) and returns -1 or 0 as ReadNext would, or 1: the lookup is
  // pending, described by `pending`. The caller then issues
  // shared::AcquireFence() (one for all its pending lookups) and calls
  // CheckNext, which gives ReadNext's result, or kCaughtUp: the packet was
  // dropped, the catch-up rule moved `cursor`, and RetryNext (with a fence of
  // its own) reads the packet it names, as ReadNext would in the same call.
  // Until the lookup is finished, what `info` and its buffer hold is garbage.
  static constexpr int kCaughtUp = 2;
  struct PendingNext {
    int32_t previous = KnownCounters::kUnknown;  // known.checked when the lookup began
    bool copyable = false;                       // the bytes were copied to info.data
    int32_t size = 0;  // the slot's size as read, copied or not (garbage until re-checked)
  };
  int StartNext(int32_t& cursor, KnownCounters& known, PacketInfo& info, int32_t maxLen,
                const StreamBounds& bounds, PendingNext* pending) const;
  int CheckNext(int32_t& cursor, KnownCounters& known, const PendingNext& pending) const;
  int RetryNext(int32_t cursor, KnownCounters& known, PacketInfo& info, int32_t maxLen,
                const StreamBounds& bounds, const PendingNext& pending) const;

  // Hints for a reader that knows which packets it will read next: they ask
  // the processor to fetch lines ahead of a coming ReadNext of packet
  // `cursor`, so that their misses overlap other work instead of stalling
  // the lookup. PrefetchSlot fetches the slot's line; PrefetchPacket the
  // counter line, and when `known` vouches for the cursor (the lookup will
  // go straight to the slot) the packet's bytes, where its slot (read here,
  // without any ordering, so it may be stale or garbage) says they lie
  // within the bounds. Nothing they read is used for anything else, and a
  // prefetch cannot fault.
  void PrefetchSlot(int32_t cursor, const StreamBounds& bounds) const;
  // The counter line alone, just before a re-check (CheckNext): the misses
  // of several streams' lines then overlap whatever the processor can keep
  // in flight.
  void PrefetchCounters() const { __builtin_prefetch(bytes_ + layout::kStreamNewestOffset); }
  void PrefetchPacket(int32_t cursor, const KnownCounters& known,
                      const StreamBounds& bounds) const;

  // How far a renewal moves the sequence numbers of a ring of `slots` slots
  // (1..256): the largest multiple of `slots` that leaves packet
  // 2^31 - slots, the oldest a ring can hold when its newest is 2^31 - 1,
  // at 1 or above.
  static constexpr int32_t RenewalShift(int32_t slots) {
    constexpr int32_t kLast = 0x7FFFFFFF;
    return (kLast - slots) / slots * slots;
  }

  // Snapshots the bounds and the fixed fields. `recordOffset` is where the record lies in
  // a mapping of `mappedBytes` bytes. False when the record or its data area
  // does not lie inside the mapping, or dataStart > dataEnd.
  bool SnapshotBounds(size_t recordOffset, size_t mappedBytes, StreamBounds* bounds) const;

  // Fields, read atomically (for the creator, tests and tools).
  int32_t Id() const;
  uint8_t KindFlag() const;
  int32_t Newest() const;
  int32_t Oldest() const;
  int32_t DataStart() const;
  int32_t DataEnd() const;
  int32_t NumSlots() const;

 private:
  const uint8_t* Base() const { return bytes_; }
  uint8_t* Base() { return bytes_; }

  alignas(4) uint8_t bytes_[layout::kStreamRecordSize];
};

static_assert(sizeof(PacketStream) == layout::kStreamRecordSize);
// 2^31 - 1 becomes 511 in a ring of 256 slots, and the oldest packet such a
// ring can hold, 2^31 - 256, becomes 256.
static_assert(PacketStream::RenewalShift(256) == 0x7FFFFE00);
static_assert(PacketStream::RenewalShift(1) == 0x7FFFFFFE);
static_assert(0x7FFFFFFF - 199 + 1 - PacketStream::RenewalShift(199) >= 1);

}  // namespace quorl

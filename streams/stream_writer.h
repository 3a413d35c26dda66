// StreamWriter: the one writer of a packet stream, with everything it needs
// to place packets kept in its own private memory.
//
// A stream's record lies in shared memory that readers map too, and a reader
// (or anything else that can write the pages) may scribble over it. The
// writer therefore reads the record exactly once, when it attaches, checks
// what it read against the mapping, and from then on only stores into it:
// the slot count, the data area, `newest`, `oldest` and where each held
// packet lies live here. A scribbled record can make readers see garbage,
// but it can never make the writer write outside the data area it checked,
// nor change where its next packet goes.
//
// The protocol readers rely on (streams/packet_stream.h): advance `oldest`
// past every packet about to be overwritten, release fence, write the bytes
// and the slot, release store of `newest`.
//
// Renewal. Sequence numbers never wrap, so a stream's ring cannot number
// more than 2^31 - 1 packets. Before the write after packet 2^31 - 1 the
// writer renews the stream in place: `newest` and `oldest` go down by
// PacketStream::RenewalShift(numSlots), a multiple of the slot count, so
// every held packet stays held, in its slot, with its bytes, under a number
// that is smaller by the shift; id, kind flag, data area and slots stay as
// they are. The order of the stores is
//
//   newest -= shift   (nothing is held whatever `oldest` a reader sees
//                      with it, since the old `oldest` lies far above)
//   release fence
//   oldest -= shift
//
// A reader that saw the new `oldest` before its re-check therefore sees the
// new `newest` in its re-check, and a lookup by an old number fails it;
// readers follow the renewal by shifting their cursors
// (PacketStream::FollowRenewal), so one that keeps up loses nothing.
//
// Thread safety: one thread at a time calls Attach and Write. A writer is
// movable (a producer keeps them in a vector) but not copyable: two writers
// of one stream would each believe their own positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "streams/format.h"
#include "streams/packet_stream.h"

namespace quorl {

class StreamWriter {
 public:
  StreamWriter() = default;
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  StreamWriter(StreamWriter&&) = default;
  StreamWriter& operator=(StreamWriter&&) = default;

  // Becomes the writer of the stream whose record is at `stream`, inside the
  // mapping of `mappedBytes` bytes at `mapping`. The record must be one the
  // caller has just laid out (PacketStreamSet::NewStream or
  // PacketStream::Init), before anybody else can write the pages. Reads its
  // data area, slot count and `newest` once. Packets the record holds are
  // dropped (`oldest` becomes newest + 1) and the next packet goes to the
  // start of the data area; sequence numbers go on from `newest`.
  // False, leaving the writer detached, when `stream` is null, the record or
  // its data area does not lie inside the mapping, the data area overlaps
  // the record, or the slot count is outside 1..256.
  [[nodiscard]] bool Attach(PacketStream* stream, const void* mapping, size_t mappedBytes);

  // Copies `size` bytes as the newest packet, stamped `timestamp`. Returns 1
  // when written; 0, with the stream unchanged, when the writer is detached,
  // `size` is negative, `data` is null with a positive size, or the packet is
  // larger than the data area (one exactly as large is taken). Drops, by
  // advancing `oldest`, every held packet whose bytes the new one overlaps
  // (and every older one), and the oldest packet when all slots are taken.
  // After packet 2^31 - 1 the stream is renewed first (above).
  int Write(const void* data, int32_t size, uint32_t timestamp);
  // Write of bytes that stay as they are while the writer exists (a string
  // literal): gathered, the packet is kept as the address of its bytes, not
  // as a copy of them.
  int WriteLasting(const void* data, int32_t size, uint32_t timestamp);

  // Gathering: short packets kept in the writer's private memory while
  // gathering is on, and written to the stream together by
  // FlushGathered. A stream holds only its last slot-count packets, so a
  // flush writes only the last that many of those gathered; the ones before
  // them are numbered as written and lost at once (Skip), exactly as a
  // reader that did not keep up would find them. Texts, stamps and order
  // are those of the writes; only when readers see the packets changes.
  // Packets of more than kGatherMax bytes, and every packet while gathering
  // is off, go straight to the stream after the gathered ones.
  static constexpr int32_t kGatherMax = 128;
  // Allocates the private log (once; call it at set-up, not per packet).
  // Detaches nothing; Attach forgets the log, and the destructor drops what
  // it holds (the stream's mapping may be gone by then).
  void EnableGathering();
  // With the log enabled, turns gathering on or off; off does not flush.
  void SetGathering(bool on);
  // Writes what was gathered (nothing when the log is empty).
  void FlushGathered();
  // Packets gathered since the last flush (lost ones included), and the
  // stamp of the first of them.
  int64_t Gathered() const;
  uint32_t FirstGatheredStamp() const;
  // Numbers the next `count` packets as written and lost: `newest` goes up
  // by `count` and nothing is held afterwards; the next packet goes where
  // it would have gone. Nothing for count <= 0 or a detached writer.
  void Skip(int64_t count);

  // The stream written, or null while detached.
  PacketStream* stream() const { return stream_; }
  // The writer's own `newest` and `oldest`; what the record says may differ
  // when somebody scribbled over it.
  int32_t Newest() const { return newest_; }
  int32_t Oldest() const { return oldest_; }
  // How often the stream was renewed since Attach (an Attach to a record
  // whose `newest` is the last sequence number or negative starts the
  // ring afresh instead: newest 0, oldest 1).
  int64_t Renewals() const { return renewals_; }

 private:
  // Where a packet lies, relative to the record.
  struct Place {
    int32_t offset;
    int32_t size;
  };

  // The gathered packets, a ring of the stream's slot count: once it is
  // full, each new packet takes the place of the oldest, which is lost.
  struct GatherLog {
    struct Entry {
      uint32_t stamp;
      int32_t size;
      const uint8_t* lasting;  // the bytes of a WriteLasting; else they are in `bytes`
      uint8_t bytes[kGatherMax];
    };
    Entry entries[layout::kMaxSlots];
    int32_t next = 0;   // entry of the next packet, 0..numSlots_-1
    int64_t count = 0;  // packets gathered since the last flush
    uint32_t firstStamp = 0;
    bool on = false;
  };
  int WriteToStream(const void* data, int32_t size, uint32_t timestamp);
  int Gather(const void* data, int32_t size, uint32_t timestamp, bool lasting);
  void Renew();
  void StartAfresh();
  int32_t FirstKeptInPlace(int64_t pos, int64_t end) const;
  int32_t FirstKeptAfterWrap(int64_t pos, int64_t end) const;

  PacketStream* stream_ = nullptr;
  uint8_t* record_ = nullptr;
  int32_t dataStart_ = 0;
  int32_t dataEnd_ = 0;
  int32_t numSlots_ = 0;
  int32_t newest_ = 0;
  int32_t oldest_ = 1;
  int32_t newestIndex_ = 0;  // slot of `newest_`
  int64_t renewals_ = 0;
  // places_[k] describes the packet in slot k, for packets oldest..newest
  // and for the newest one always (whose end is where the next one goes).
  Place places_[layout::kMaxSlots];
  std::unique_ptr<GatherLog> gather_;
};

}  // namespace quorl

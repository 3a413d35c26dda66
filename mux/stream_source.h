// A source of a multiplexer: one stream of a set, with its data area checked
// once against the mapping that holds the set, and the cursor of the next
// packet wanted from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "streams/packet_stream.h"

namespace quorl {

struct StreamSource {
  const PacketStream* stream = nullptr;
  const void* set = nullptr;  // the set the stream was added with: its key for removal
  StreamBounds bounds;  // snapshot taken when the source was added; reads never leave it
  // Sequence number of the next packet wanted; 0 before any. 64 bits so that
  // it can name the packet after the last of a ring (2^31), which the
  // stream's renewal then turns into the fresh ring's first.
  int64_t nextSeq = 0;
  // The counters as the last lookup saw them (PacketStream::ReadNext):
  // packets up to `newest` need no fresh look at them. Forgotten whenever
  // the cursor goes back (a renewal), so that they never vouch for a number
  // of the stream's earlier ring.
  PacketStream::KnownCounters known;
  // Accounting. Sequence numbers plus `renewed` (what renewals took off
  // them) count every packet of the stream's life; `base` is that count for
  // the last packet before the accounting began; `sent` the packets copied
  // out since.
  int64_t renewed = 0;
  int64_t base = 0;
  uint64_t sent = 0;

  // The cursor for the stream's reading operations; false when it lies past
  // the last sequence number and the stream has not been renewed yet.
  bool Cursor(int32_t* cursor) {
    if (nextSeq > std::numeric_limits<int32_t>::max() && !Follow()) return false;
    *cursor = static_cast<int32_t>(nextSeq);
    return true;
  }
  // Follows a renewal of the stream (PacketStream::FollowRenewal); true when
  // the cursor moved. A renewed stream has nothing at the old cursor, so the
  // policies ask only after a source had nothing: a source that has packets
  // costs no extra look at the record.
  bool Renewed() {
    const int64_t before = nextSeq;
    return Follow() && nextSeq != before;
  }
  // Counting starts now: what lies at and after the cursor, and is still
  // held, is what a reader can still get.
  void StartCounting() {
    const int64_t oldest = stream->Oldest();
    base = (nextSeq > oldest ? nextSeq : oldest) - 1 + renewed;
    sent = 0;
  }

 private:
  bool Follow() {
    const int64_t before = nextSeq;
    const bool fits = stream->FollowRenewal(nextSeq);
    if (nextSeq != before) known = PacketStream::KnownCounters();
    renewed += before - nextSeq;
    return fits;
  }
};

// A source's counts since its accounting began: packets its writer wrote,
// those copied out, and those that will never be (overwritten before they
// were read, jumped over by the catch-up rule, dropped in the copy or too
// long). written = sent + lost + what is still held ahead of the cursor, so
// once the writer is quiet and the reader has caught up, lost + sent equals
// written exactly. A hostile writer's counts are nonsense, never a fault.
struct StreamCounts {
  const void* set = nullptr;
  uint8_t wireId = 0;
  int32_t id = 0;
  uint64_t written = 0;
  uint64_t sent = 0;
  uint64_t lost = 0;
};
StreamCounts CountsOf(const StreamSource& source);

// A mapping without a known end: the set lies in this process's own memory
// and is trusted.
constexpr size_t kTrustedSet = std::numeric_limits<size_t>::max();

// Appends a source for every stream that the set at `set` holds now, the
// set lying at the start of `mappedBytes` readable bytes. A set whose header
// does not fit, is misaligned or counts more than 28 streams adds nothing; a
// stream whose record or data area does not lie inside the mapping is
// skipped. Returns how many sources were appended.
int AppendStreamSources(const void* set, size_t mappedBytes, std::vector<StreamSource>* sources);

// Erases the sources of `set`; *current (may be null), an index into
// `sources`, keeps naming the same source, or the one after the last erased.
// Returns how many went.
int EraseStreamSources(const void* set, std::vector<StreamSource>* sources, uint32_t* current);

// True when no source of `set` has a packet after its cursor (or the set has
// none): what it held has been taken.
bool StreamSourcesDrained(const void* set, const std::vector<StreamSource>& sources);

}  // namespace quorl

#include "mux/packet_mux.h"

#include <limits>

#include "streams/format.h"

namespace quorl {

namespace {
constexpr size_t kReservedSources = 5;

// The cursor after packet `cursor` was named: past it whether or not it
// could be copied, unless the copy failed because the stream was renewed
// under it (`newest` fell below it), when the packet is looked up again
// under its new number.
int64_t NextAfter(const StreamSource& source, int32_t cursor, bool copied) {
  if (!copied && source.stream->Newest() < cursor) return cursor;
  return int64_t{cursor} + 1;
}
}  // namespace

PacketMuxRoundRobin::PacketMuxRoundRobin() { sources_.reserve(kReservedSources); }

void PacketMuxRoundRobin::AddStreamSet(const void* set, size_t mappedBytes) {
  const size_t first = sources_.size();
  AppendStreamSources(set, mappedBytes, &sources_);
  // The catch-up rule is applied once now, as a visit at this moment would:
  // what a stream holds already collapses to its newest packet, but what is
  // written from now on is never behind, so a burst right after the set
  // arrived is delivered whole.
  for (size_t i = first; i < sources_.size(); ++i) {
    StreamSource& s = sources_[i];
    int32_t cursor = 0;
    if (s.stream->SeekNewest(cursor)) {
      s.nextSeq = cursor;
    } else if (const int64_t next = int64_t{s.stream->Newest()} + 1; next > 0) {
      s.nextSeq = next;  // empty: the first packet to come
    }
    s.StartCounting();
  }
}

void PacketMuxRoundRobin::StartCounting() {
  // A connection begins with the newest packet each stream holds and what
  // comes after it: the backlog from before it is nobody's loss.
  for (StreamSource& s : sources_) {
    int64_t cursor = s.stream->Newest();
    if (cursor < s.stream->Oldest()) ++cursor;  // empty: the first packet to come
    if (cursor > s.nextSeq && s.nextSeq <= std::numeric_limits<int32_t>::max()) s.nextSeq = cursor;
    s.StartCounting();
  }
}

int PacketMuxRoundRobin::RemoveStreamSet(const void* set) {
  return EraseStreamSources(set, &sources_, &current_);
}

bool PacketMuxRoundRobin::GetNextPacket(PacketInfo& info, int32_t maxLen) {
  const uint32_t n = static_cast<uint32_t>(sources_.size());
  if (n == 0) return false;
  const uint32_t start = current_;
  do {
    StreamSource& source = sources_[current_];
    bool result = false;
    int32_t cursor;
    if (source.Cursor(&cursor)) {
      int got = source.stream->ReadNext(cursor, source.known, info, maxLen, source.bounds);
      if (got < 0 && source.Renewed() && source.Cursor(&cursor)) {
        got = source.stream->ReadNext(cursor, source.known, info, maxLen, source.bounds);
      }
      if (got >= 0) {
        result = got == 1;
        source.nextSeq = NextAfter(source, cursor, result);
      }
    }
    if (result) {
      ++source.sent;
      last_ = current_;
    }
    current_ = (current_ + 1) % n;
    if (result) {
      // The next call most likely takes the next source's packet, and the
      // one after it the packet of the source after that. Their lines are
      // fetched while this packet is framed: the next one's counter line
      // (which its writer keeps taking back, so only just ahead) and bytes,
      // whose slot line was fetched one call ago, and the slot line of the
      // one after.
      Prefetch(current_);
      return true;
    }
  } while (current_ != start);
  return false;
}

void PacketMuxRoundRobin::Prefetch(uint32_t next) const {
  const uint32_t n = static_cast<uint32_t>(sources_.size());
  const StreamSource& a = sources_[next];
  const StreamSource& b = sources_[next + 1 < n ? next + 1 : 0];
  constexpr int64_t kLast = std::numeric_limits<int32_t>::max();
  if (a.nextSeq <= kLast) a.stream->PrefetchPacket(static_cast<int32_t>(a.nextSeq), a.known, a.bounds);
  if (b.nextSeq <= kLast) b.stream->PrefetchSlot(static_cast<int32_t>(b.nextSeq), b.bounds);
}

PacketMuxFIFO::PacketMuxFIFO() { sources_.reserve(kReservedSources); }

void PacketMuxFIFO::AddStreamSet(const void* set, size_t mappedBytes) {
  const size_t first = sources_.size();
  AppendStreamSources(set, mappedBytes, &sources_);
  for (size_t i = first; i < sources_.size(); ++i) sources_[i].StartCounting();
}

void PacketMuxFIFO::StartCounting() {
  for (StreamSource& s : sources_) s.StartCounting();
}

int PacketMuxFIFO::RemoveStreamSet(const void* set) {
  return EraseStreamSources(set, &sources_, nullptr);
}

bool PacketMuxFIFO::GetNextPacket(PacketInfo& info, int32_t maxLen) {
  const size_t n = sources_.size();
  if (n == 0) return false;
  // Legitimate streams hold at most 256 packets each; a stream of another
  // process that claims more (or is refilled as fast as it is skipped) must
  // not keep the caller here.
  const size_t maxFailures = n * static_cast<size_t>(layout::kMaxSlots);
  for (size_t failures = 0; failures < maxFailures; ++failures) {
    size_t best = n;
    uint32_t bestStamp = 0;
    for (size_t i = 0; i < n; ++i) {
      StreamSource& source = sources_[i];
      int32_t cursor;
      if (!source.Cursor(&cursor)) continue;
      if (!source.stream->SeekOldest(cursor)) {
        if (!source.Renewed() || !source.Cursor(&cursor) || !source.stream->SeekOldest(cursor)) {
          continue;
        }
      }
      source.nextSeq = cursor;
      // `info` is scratch space during the scan.
      if (source.stream->GetInfo(cursor, info, source.bounds) &&
          (best == n || info.timestamp < bestStamp)) {
        best = i;
        bestStamp = info.timestamp;
      }
    }
    if (best == n) return false;
    StreamSource& chosen = sources_[best];
    const int32_t cursor = static_cast<int32_t>(chosen.nextSeq);
    const bool result = chosen.stream->Read(cursor, info, maxLen, chosen.bounds);
    chosen.nextSeq = NextAfter(chosen, cursor, result);
    if (result) {
      ++chosen.sent;
      last_ = best;
      return true;
    }
  }
  return false;
}

}  // namespace quorl

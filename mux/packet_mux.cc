#include "mux/packet_mux.h"

#include <cstring>
#include <limits>

#include "streams/format.h"
#include "streams/shared_access.h"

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

PacketMuxRoundRobin::PacketMuxRoundRobin(uint32_t minBatchSources)
    : minBatchSources_(minBatchSources) {
  sources_.reserve(kReservedSources);
}

void PacketMuxRoundRobin::AddStreamSet(const void* set, size_t mappedBytes) {
  Unstage();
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
  Unstage();
  for (StreamSource& s : sources_) {
    int64_t cursor = s.stream->Newest();
    if (cursor < s.stream->Oldest()) ++cursor;  // empty: the first packet to come
    if (cursor > s.nextSeq && s.nextSeq <= std::numeric_limits<int32_t>::max()) s.nextSeq = cursor;
    s.StartCounting();
  }
}

int PacketMuxRoundRobin::RemoveStreamSet(const void* set) {
  Unstage();
  return EraseStreamSources(set, &sources_, &current_);
}

bool PacketMuxRoundRobin::Drained(const void* set) const {
  for (uint32_t k = taken_; k < staged_; ++k) {
    if (batch_[k].state != Entry::State::kNone && sources_[batch_[k].source].set == set) {
      return false;
    }
  }
  return StreamSourcesDrained(set, sources_);
}

StreamCounts PacketMuxRoundRobin::Counts(size_t i) const {
  // A source whose entry is still to hand out counts as it did before it
  // was looked up: a packet that the catch-up rule jumped over, or that
  // could not be copied, is lost only once the batch has reached it, so
  // that everything a count calls lost lies before a packet already sent
  // or skipped in its turn.
  for (uint32_t k = taken_; k < staged_; ++k) {
    if (batch_[k].source == i) {
      StreamSource s = sources_[i];
      s.nextSeq = batch_[k].before;
      return CountsOf(s);
    }
  }
  return CountsOf(sources_[i]);
}

void PacketMuxRoundRobin::Unstage() {
  if (taken_ == staged_) return;
  current_ = turn_;
  for (uint32_t k = taken_; k < staged_; ++k) sources_[batch_[k].source].nextSeq = batch_[k].before;
  staged_ = taken_ = 0;
}

bool PacketMuxRoundRobin::GetNextPacket(PacketInfo& info, int32_t maxLen) {
  return Next(info, maxLen, false);
}

bool PacketMuxRoundRobin::TakeNextPacket(PacketInfo& info, int32_t maxLen, uint8_t* buffer) {
  info.data = buffer;
  return Next(info, maxLen, true);
}

bool PacketMuxRoundRobin::Next(PacketInfo& info, int32_t maxLen, bool inPlace) {
  const uint32_t n = static_cast<uint32_t>(sources_.size());
  if (n == 0 || n < minBatchSources_) return GetOne(info, maxLen);
  // Each source is visited at most once per call: by the batch in hand, or
  // by the batches this call looks up.
  uint32_t visits = staged_ - taken_;
  for (;;) {
    while (taken_ < staged_) {
      if (HandOut(batch_[taken_++], info, maxLen, inPlace)) return true;
    }
    if (visits >= n) return false;
    visits += Stage(maxLen, n - visits);
  }
}

bool PacketMuxRoundRobin::Visit(uint32_t index, PacketInfo& info, int32_t maxLen) {
  StreamSource& source = sources_[index];
  int32_t cursor;
  if (!source.Cursor(&cursor)) return false;
  int got = source.stream->ReadNext(cursor, source.known, info, maxLen, source.bounds);
  if (got < 0 && source.Renewed() && source.Cursor(&cursor)) {
    got = source.stream->ReadNext(cursor, source.known, info, maxLen, source.bounds);
  }
  if (got < 0) return false;
  source.nextSeq = NextAfter(source, cursor, got == 1);
  return got == 1;
}

bool PacketMuxRoundRobin::GetOne(PacketInfo& info, int32_t maxLen) {
  const uint32_t n = static_cast<uint32_t>(sources_.size());
  if (n == 0) return false;
  const uint32_t start = current_;
  do {
    const uint32_t index = current_;
    const bool result = Visit(index, info, maxLen);
    current_ = (current_ + 1) % n;
    if (result) {
      ++sources_[index].sent;
      last_ = index;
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

uint32_t PacketMuxRoundRobin::Stage(int32_t maxLen, uint32_t visits) {
  const uint32_t n = static_cast<uint32_t>(sources_.size());
  const uint32_t first = current_;
  if (visits > n) visits = n;
  const uint32_t width = visits < kBatch ? visits : kBatch;
  // The slot lines of the sources about to be visited, all asked for at
  // once (hints only: a load here, of a slot to find the bytes, would stall
  // on the line it waits for and hold back the ones behind it).
  for (uint32_t k = 0, i = first; k < width; ++k, i = i + 1 == n ? 0 : i + 1) {
    const StreamSource& s = sources_[i];
    if (s.nextSeq <= std::numeric_limits<int32_t>::max()) {
      s.stream->PrefetchSlot(static_cast<int32_t>(s.nextSeq), s.bounds);
    }
  }
  const int32_t placeLen = maxLen < kPlaceSize ? maxLen : kPlaceSize;
  staged_ = taken_ = 0;
  turn_ = first;
  uint32_t visited = 0;
  // The first half of every lookup: the copies.
  while (visited < visits && staged_ < kBatch) {
    const uint32_t index = current_;
    current_ = current_ + 1 == n ? 0 : current_ + 1;
    ++visited;
    StreamSource& source = sources_[index];
    int32_t cursor;
    if (!source.Cursor(&cursor)) continue;
    Entry& e = batch_[staged_];
    e.source = index;
    e.before = source.nextSeq;
    e.info.data = places_[staged_];
    const int started =
        source.stream->StartNext(cursor, source.known, e.info, placeLen, source.bounds, &e.pending);
    if (started < 0) {
      // Nothing at the cursor; after a renewal the fresh ring's packet is
      // looked up at its turn.
      if (!source.Renewed() || !source.Cursor(&cursor)) continue;
      e.state = Entry::State::kDirect;
      e.before = source.nextSeq;
    } else if (started == 0) {
      source.nextSeq = NextAfter(source, cursor, false);
      continue;
    } else if (!e.pending.copyable && e.pending.size > placeLen && e.pending.size <= maxLen) {
      e.state = Entry::State::kDirect;  // too long for a place, not for the caller
    } else {
      e.state = Entry::State::kPending;
    }
    e.cursor = cursor;
    source.nextSeq = cursor;
    ++staged_;
  }
  // Sources after the last one staged had nothing when they were asked; the
  // next turn asks them again (as a visit after the batch's last packet
  // would), so they do not count as visited.
  if (staged_ != 0) {
    const uint32_t last = batch_[staged_ - 1].source;
    current_ = last + 1 == n ? 0 : last + 1;
    visited = (last + n - first) % n + 1;
  }
  // The second half: one fence for every copy before it, then the re-checks,
  // whose loads do not wait for one another.
  shared::AcquireFence();
  for (uint32_t k = 0; k < staged_; ++k) sources_[batch_[k].source].stream->PrefetchCounters();
  for (uint32_t k = 0; k < staged_; ++k) {
    Entry& e = batch_[k];
    if (e.state != Entry::State::kPending) continue;
    StreamSource& source = sources_[e.source];
    int32_t cursor = e.cursor;
    const int checked = source.stream->CheckNext(cursor, source.known, e.pending);
    if (checked == PacketStream::kCaughtUp) {
      e.state = Entry::State::kRetry;
      e.cursor = cursor;
      source.nextSeq = cursor;
    } else if (checked < 0) {
      // Renewed under the cursor: the packet is looked up again under its
      // new number, at its turn.
      const bool renewed = source.Renewed();
      if (renewed) e.before = source.nextSeq;
      e.state = renewed && source.Cursor(&cursor) ? Entry::State::kDirect : Entry::State::kNone;
      e.cursor = cursor;
    } else {
      source.nextSeq = NextAfter(source, cursor, checked == 1);
      e.state = checked == 1 ? Entry::State::kReady : Entry::State::kNone;
    }
  }
  return visited;
}

bool PacketMuxRoundRobin::HandOut(Entry& e, PacketInfo& info, int32_t maxLen, bool inPlace) {
  StreamSource& source = sources_[e.source];
  bool result = false;
  switch (e.state) {
    case Entry::State::kReady:
      // A caller whose room shrank since the lookup gets what is too long
      // for it skipped, as a lone lookup would have skipped it.
      result = e.info.size <= maxLen && (inPlace || e.info.size == 0 || info.data != nullptr);
      if (result) {
        if (inPlace) {
          info.data = e.info.data;  // intact until the next Stage
        } else if (e.info.size > 0) {
          std::memcpy(info.data, e.info.data, static_cast<size_t>(e.info.size));
        }
        info.size = e.info.size;
        info.timestamp = e.info.timestamp;
        info.kind = e.info.kind;
        info.streamId = e.info.streamId;
      }
      break;
    case Entry::State::kDirect:
      result = Visit(e.source, info, maxLen);
      break;
    case Entry::State::kRetry: {
      int32_t cursor = e.cursor;
      int got =
          source.stream->RetryNext(cursor, source.known, info, maxLen, source.bounds, e.pending);
      if (got < 0 && source.Renewed() && source.Cursor(&cursor)) {
        got = source.stream->ReadNext(cursor, source.known, info, maxLen, source.bounds);
      }
      if (got >= 0) source.nextSeq = NextAfter(source, cursor, got == 1);
      result = got == 1;
      break;
    }
    case Entry::State::kPending:
    case Entry::State::kNone:
      break;
  }
  e.state = Entry::State::kNone;
  if (!result) return false;
  ++source.sent;
  last_ = e.source;
  turn_ = e.source + 1 == sources_.size() ? 0 : e.source + 1;
  return true;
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

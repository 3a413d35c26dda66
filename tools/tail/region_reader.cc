#include "tools/tail/region_reader.h"

#include <algorithm>

#include "streams/format.h"
#include "streams/stream_set.h"

namespace quorl::tail {

RegionReader::RegionReader(const uint8_t* payload, size_t payloadBytes)
    : payload_(payload), payloadBytes_(payloadBytes) {}

int RegionReader::Streams() const {
  int n = 0;
  for (const Stream& s : streams_) n += s.readable ? 1 : 0;
  return n;
}

void RegionReader::FindStreams() {
  if (payloadBytes_ < layout::kSetHeaderSize) return;
  const PacketStreamSet* set = PacketStreamSet::At(payload_);
  // numStreams may say anything; only records that lie in the mapping count.
  const int n = std::clamp(set->NumStreams(), 0, static_cast<int>(layout::kMaxStreams));
  for (int i = static_cast<int>(streams_.size()); i < n; ++i) {
    Stream s;
    const size_t offset = layout::RecordOffset(i);
    if (offset + layout::kStreamRecordSize <= payloadBytes_) {
      s.stream = PacketStream::At(payload_ + offset);
      s.readable = s.stream->SnapshotBounds(offset, payloadBytes_, &s.bounds);
    }
    if (s.readable) {
      const size_t area = static_cast<size_t>(s.bounds.dataEnd - s.bounds.dataStart);
      if (area > buffer_.size()) buffer_.resize(std::min(area, kMaxShownBytes));
    }
    streams_.push_back(s);
  }
}

bool RegionReader::Next(Stream& s, PacketInfo* info) {
  // A bounded number of tries: every failure moves the cursor on.
  for (int tries = 0; tries < layout::kMaxSlots + 1; ++tries) {
    if (!s.stream->FollowRenewal(s.cursor)) return false;
    const int64_t before = s.cursor;
    auto cursor = static_cast<int32_t>(before);
    if (!s.stream->SeekOldest(cursor)) {
      // Nothing held. The packets before `oldest` are gone; but `oldest` of
      // an honest stream is at most newest + 1, and a record that claims
      // more moves the cursor no further than that.
      const int64_t next = std::min<int64_t>(cursor, int64_t{s.stream->Newest()} + 1);
      if (next > before) {
        if (s.started) lost_ += static_cast<uint64_t>(next - before);
        s.cursor = next;
      }
      return false;
    }
    // SeekOldest moves a cursor only forward.
    if (s.started && cursor > before) lost_ += static_cast<uint64_t>(cursor - before);
    s.cursor = cursor;
    s.started = true;
    if (s.stream->GetInfo(cursor, *info, s.bounds)) return true;
    // Renewed meanwhile (`newest` fell below it): look it up again under its
    // new number. Dropped meanwhile (the next SeekOldest counts it), or a
    // slot that does not fit the stream: skip that one.
    if (s.stream->Newest() < cursor) continue;
    if (cursor >= s.stream->Oldest()) {
      ++lost_;
      ++s.cursor;
    }
  }
  return false;
}

int RegionReader::Poll(const std::function<bool(const Packet&)>& emit) {
  FindStreams();
  int shown = 0;
  // Each turn shows a packet or moves a cursor past a lost one.
  for (int turn = 0; turn < 2 * kMaxPerPoll && shown < kMaxPerPoll; ++turn) {
    Stream* best = nullptr;
    PacketInfo bestInfo;
    for (Stream& s : streams_) {
      PacketInfo info;
      if (!s.readable || !Next(s, &info)) continue;
      if (best == nullptr || static_cast<int32_t>(info.timestamp - bestInfo.timestamp) < 0) {
        best = &s;
        bestInfo = info;
      }
    }
    if (best == nullptr) break;
    Packet p;
    p.streamId = best->stream->Id();
    p.timestamp = bestInfo.timestamp;
    p.size = bestInfo.size;
    if (static_cast<size_t>(bestInfo.size) <= buffer_.size()) {
      PacketInfo read;
      read.data = buffer_.data();
      if (!best->stream->Read(static_cast<int32_t>(best->cursor), read,
                              static_cast<int32_t>(buffer_.size()), best->bounds)) {
        // Overwritten while it was copied, or renewed (then it is looked up
        // again under its new number).
        if (best->stream->Newest() >= best->cursor) {
          ++best->cursor;
          ++lost_;
        }
        continue;
      }
      p.copied = true;
      p.data = buffer_.data();
      p.size = read.size;
      p.timestamp = read.timestamp;
    }
    ++best->cursor;
    ++shown;
    if (!emit(p)) break;
  }
  return shown;
}

}  // namespace quorl::tail

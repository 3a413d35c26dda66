#include "mux/stream_source.h"

#include <limits>

#include "streams/format.h"
#include "streams/stream_set.h"

namespace quorl {

int AppendStreamSources(const void* set, size_t mappedBytes, std::vector<StreamSource>* sources) {
  if (set == nullptr || reinterpret_cast<uintptr_t>(set) % 4 != 0 ||
      mappedBytes < layout::kSetHeaderSize) {
    return 0;
  }
  // numStreams is read once: streams the set gains later are not drained.
  const int count = PacketStreamSet::At(set)->NumStreams();
  if (count < 0 || count > layout::kMaxStreams) return 0;
  int added = 0;
  for (int i = 0; i < count; ++i) {
    const size_t at = layout::RecordOffset(i);
    const PacketStream* stream = PacketStream::At(static_cast<const uint8_t*>(set) + at);
    StreamSource source;
    // SnapshotBounds looks at the record only once it knows the record fits.
    if (!stream->SnapshotBounds(at, mappedBytes, &source.bounds)) continue;
    source.stream = stream;
    source.set = set;
    sources->push_back(source);
    ++added;
  }
  return added;
}

int EraseStreamSources(const void* set, std::vector<StreamSource>* sources, uint32_t* current) {
  int erased = 0;
  size_t kept = 0;
  uint32_t newCurrent = 0;
  const uint32_t oldCurrent = current != nullptr ? *current : 0;
  for (size_t i = 0; i < sources->size(); ++i) {
    if (i == oldCurrent) newCurrent = static_cast<uint32_t>(kept);
    if ((*sources)[i].set == set) {
      ++erased;
      continue;
    }
    (*sources)[kept++] = (*sources)[i];
  }
  sources->resize(kept);
  if (current != nullptr) *current = kept == 0 || newCurrent >= kept ? 0 : newCurrent;
  return erased;
}

bool StreamSourcesDrained(const void* set, const std::vector<StreamSource>& sources) {
  for (const StreamSource& source : sources) {
    // A cursor past the last number has nothing until its writer renews the
    // stream, which a writer that is gone never does.
    if (source.set != set || source.nextSeq > std::numeric_limits<int32_t>::max()) continue;
    int32_t cursor = static_cast<int32_t>(source.nextSeq);
    if (source.stream->SeekNewest(cursor)) return false;
  }
  return true;
}

StreamCounts CountsOf(const StreamSource& source) {
  StreamCounts c;
  c.set = source.set;
  c.wireId = source.bounds.streamId;
  c.id = source.stream->Id();
  c.sent = source.sent;
  const int64_t newest = source.stream->Newest();
  const int64_t written = newest + source.renewed - source.base;
  c.written = written > 0 ? static_cast<uint64_t>(written) : 0;
  const int64_t ahead = newest - source.nextSeq + 1;
  const int64_t lost = written - static_cast<int64_t>(source.sent) - (ahead > 0 ? ahead : 0);
  c.lost = lost > 0 ? static_cast<uint64_t>(lost) : 0;
  return c;
}

}  // namespace quorl

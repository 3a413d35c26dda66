#include "mux/stream_source.h"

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
    sources->push_back(source);
    ++added;
  }
  return added;
}

}  // namespace quorl

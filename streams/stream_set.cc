/*
 * Hands out a data area to packet streams by moving a single free mark forward. Init sets the
 * bounds and the mark and must run first; NewStream then takes the next record and range, and
 * GetStream turns an index back into a record. The state lives in the header words of the viewed
 * bytes, accessed with relaxed loads and stores that by themselves give other threads no ordering.
 */
#include "streams/stream_set.h"

#include <cstdio>

#include "streams/shared_access.h"

namespace quorl {

using namespace layout;
using shared::LoadRelaxed;
using shared::StoreRelaxed;

namespace {

void PrintLine(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void PacketStreamSet::Init(uint8_t* start, uint8_t* end) {
  uint8_t* b = Base();
  StoreRelaxed(b, kSetNumStreamsOffset, 0);
  const int32_t dataStart = PtrToOffset(this, start);
  StoreRelaxed(b, kSetDataStartOffset, dataStart);
  StoreRelaxed(b, kSetDataEndOffset, PtrToOffset(this, end));
  StoreRelaxed(b, kSetNextFreeOffset, dataStart);
}

int PacketStreamSet::NewStream(int32_t size, int32_t slots) {
  uint8_t* b = Base();
  const int32_t i = LoadRelaxed(b, kSetNumStreamsOffset);
  if (i < 0 || i >= kMaxStreams) {
    PrintLine("OOS: Out of streams");
    return -1;
  }
  if (size < 0) size = 0;
  const int32_t first = LoadRelaxed(b, kSetNextFreeOffset);
  const int32_t dataEnd = LoadRelaxed(b, kSetDataEndOffset);
  // Summed in 64 bits because first + size can exceed int32_t. With first at 119584, the end at
  // 152352 and a size of 40000 the sum is 159584, so the stream gets the remaining 32768 bytes.
  int64_t last = int64_t{first} + size;
  if (last > dataEnd) {
    last = dataEnd < first ? first : dataEnd;
    PrintLine("RUNNING OUT OF ROOM FOR PACKET STREAMS");
  }
  PacketStream* stream = PacketStream::At(b + RecordOffset(i));
  stream->Init(OffsetToPtr(this, first), OffsetToPtr(this, static_cast<int32_t>(last)), slots);
  StoreRelaxed(b, kSetNextFreeOffset, static_cast<int32_t>(last));
  // The count goes up last, after the record it makes reachable through GetStream is initialised.
  StoreRelaxed(b, kSetNumStreamsOffset, i + 1);
  return i;
}

PacketStream* PacketStreamSet::GetStream(int index) {
  if (index < 0 || index >= NumStreams() || index >= kMaxStreams) return nullptr;
  return PacketStream::At(Base() + RecordOffset(index));
}

const PacketStream* PacketStreamSet::GetStream(int index) const {
  if (index < 0 || index >= NumStreams() || index >= kMaxStreams) return nullptr;
  return PacketStream::At(Base() + RecordOffset(index));
}

int PacketStreamSet::NumStreams() const { return LoadRelaxed(Base(), kSetNumStreamsOffset); }
int32_t PacketStreamSet::DataStart() const { return LoadRelaxed(Base(), kSetDataStartOffset); }
int32_t PacketStreamSet::DataEnd() const { return LoadRelaxed(Base(), kSetDataEndOffset); }
int32_t PacketStreamSet::NextFree() const { return LoadRelaxed(Base(), kSetNextFreeOffset); }

}  // namespace quorl

// StreamWriter::Write and PacketStream::Read beside a plain memcpy of the
// same bytes at the same places.
//
// One stream with a 64 KiB data area and 256 slots, in a set laid out as a
// region's payload. Write puts every packet behind the newest one and wraps
// at the end of the area, dropping the oldest; its baseline copies to the
// same sequence of positions in a 64 KiB private area. Read cycles through
// the held packets with the bounds a multiplexer uses; its baseline copies
// from the very same addresses into the same buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/baseline_report.h"
#include "bench/bench_region.h"
#include "streams/packet_stream.h"

namespace quorl::bench {
namespace {

constexpr int32_t kArea = 65536;
constexpr int32_t kMaxPacket = 4096;

void SizeArgs(benchmark::internal::Benchmark* b) {
  for (int size : {16, 64, 256, 1024, 4096}) b->Arg(size);
}

void StreamWrite(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  BenchSet region(1, kArea);
  StreamWriter* writer = region.Writer(0);
  AlignedBytes packet(kMaxPacket);
  uint32_t stamp = 0;
  for (auto _ : state) {
    if (writer->Write(packet.data(), size, ++stamp) != 1) {
      state.SkipWithError("write refused");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void MemcpyWrite(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  AlignedBytes area(kArea);
  AlignedBytes packet(kMaxPacket);
  int32_t pos = 0;
  for (auto _ : state) {
    if (pos + size > kArea) pos = 0;  // the stream's wrap rule
    std::memcpy(area.data() + pos, packet.data(), static_cast<size_t>(size));
    benchmark::ClobberMemory();
    pos += size;
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// A stream filled until the ring holds as many packets of `size` as it can.
struct FilledStream {
  explicit FilledStream(int32_t size) : region(1, kArea), packet(kMaxPacket) {
    stream = region.Stream(0);
    for (int i = 0; i < 3 * layout::kMaxSlots; ++i) region.Writer(0)->Write(packet.data(), size, i);
    stream->SnapshotBounds(layout::RecordOffset(0), region.Bytes(), &bounds);
  }
  // Where packet `seq` lies, from its slot.
  const uint8_t* Address(int32_t seq) {
    const uint8_t* record = region.Base() + layout::RecordOffset(0);
    int32_t offset;
    std::memcpy(
        &offset,
        record + layout::SlotFieldOffset(seq % layout::kMaxSlots, layout::kSlotOffsetOffset),
        sizeof offset);
    return record + offset;
  }
  BenchSet region;
  AlignedBytes packet;
  PacketStream* stream;
  StreamBounds bounds;
};

void StreamRead(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  FilledStream f(size);
  AlignedBytes buffer(kMaxPacket);
  PacketInfo info;
  info.data = buffer.data();
  const int32_t oldest = f.stream->Oldest();
  const int32_t newest = f.stream->Newest();
  int32_t seq = oldest;
  for (auto _ : state) {
    if (!f.stream->Read(seq, info, kMaxPacket, f.bounds)) {
      state.SkipWithError("read failed");
      break;
    }
    if (++seq > newest) seq = oldest;
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void MemcpyRead(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  FilledStream f(size);
  AlignedBytes buffer(kMaxPacket);
  std::vector<const uint8_t*> held;
  for (int32_t s = f.stream->Oldest(); s <= f.stream->Newest(); ++s) held.push_back(f.Address(s));
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(buffer.data(), held[i], static_cast<size_t>(size));
    benchmark::ClobberMemory();
    if (++i == held.size()) i = 0;
  }
  state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(StreamWrite)->Apply(SizeArgs);
BENCHMARK(MemcpyWrite)->Apply(SizeArgs);
BENCHMARK(StreamRead)->Apply(SizeArgs);
BENCHMARK(MemcpyRead)->Apply(SizeArgs);

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) {
  return quorl::bench::RunWithBaselines(
      argc, argv, {{"StreamWrite/", "MemcpyWrite/"}, {"StreamRead/", "MemcpyRead/"}});
}

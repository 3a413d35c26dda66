// PacketMuxRoundRobin::GetNextPacket with 1, 12 and 84 sources (84: three
// sets of 28 streams), beside a memcpy of the same packets from the same
// addresses.
//
// Each iteration first writes a batch into the sources (not timed: the
// iteration's time is set by hand to the draining alone), about 128 KiB in
// all (PacketsPerStream), then drains the multiplexer: every call but the
// last returns a packet. The figure is ns per packet ("ns_per_item").
//
// MuxRoundRobin: every source has packets, so a call visits one source.
// MuxSparse: only one of the sources has packets, so a call visits them all.
// MuxInPlace: MuxRoundRobin through TakeNextPacket, as the daemon's pump
// takes packets (a batched packet is left in its place, not copied again).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/baseline_report.h"
#include "bench/bench_region.h"
#include "mux/packet_mux.h"
#include "net/wire_format.h"

namespace quorl::bench {
namespace {

constexpr int32_t kArea = 65536;
constexpr int32_t kMaxLen = static_cast<int32_t>(wire::kMaxPacketSize);

class MuxFixture {
 public:
  MuxFixture(int sources, int active, int32_t size)
      : size_(size), packet_(static_cast<size_t>(size)), buffer_(kMaxLen) {
    for (int left = sources; left > 0; left -= layout::kMaxStreams) {
      sets_.push_back(std::make_unique<BenchSet>(std::min(left, layout::kMaxStreams), kArea));
      BenchSet& set = *sets_.back();
      mux.AddStreamSet(set.Base(), set.Bytes());
      for (int i = 0; i < set.set()->NumStreams(); ++i) {
        streams_.push_back(set.Stream(i));
        writers_.push_back(set.Writer(i));
      }
    }
    streams_.resize(static_cast<size_t>(active));
    perStream = PacketsPerStream(active, size, kArea);
    info.data = buffer_.data();
    // A fresh cursor jumps to the newest packet: read one packet of every
    // stream so that each cursor stands just past its stream's newest.
    Fill(1);
    while (mux.GetNextPacket(info, kMaxLen)) {
    }
  }

  // Writes `count` packets into each active stream.
  void Fill(int count) {
    for (int j = 0; j < count; ++j) {
      for (StreamWriter* w : writers_) w->Write(packet_.data(), size_, ++stamp_);
    }
  }

  // The addresses of the packets of the last Fill(perStream), in the order
  // the round robin takes them.
  std::vector<const uint8_t*> BatchAddresses() {
    std::vector<const uint8_t*> addresses;
    for (int j = perStream - 1; j >= 0; --j) {
      for (PacketStream* s : streams_) {
        const auto* record = reinterpret_cast<const uint8_t*>(s);
        const int32_t slot = (s->Newest() - j) % layout::kMaxSlots;
        int32_t offset;
        std::memcpy(&offset, record + layout::SlotFieldOffset(slot, layout::kSlotOffsetOffset),
                    sizeof offset);
        addresses.push_back(record + offset);
      }
    }
    return addresses;
  }

  int BatchSize() const { return perStream * static_cast<int>(streams_.size()); }
  int32_t size() const { return size_; }
  uint8_t* buffer() { return buffer_.data(); }

  PacketMuxRoundRobin mux;
  PacketInfo info;
  int perStream = 0;

 private:
  int32_t size_;
  std::vector<std::unique_ptr<BenchSet>> sets_;
  std::vector<PacketStream*> streams_;
  std::vector<StreamWriter*> writers_;
  AlignedBytes packet_;
  AlignedBytes buffer_;
  uint32_t stamp_ = 0;
};

void Drain(benchmark::State& state, int active, bool inPlace = false) {
  const int sources = static_cast<int>(state.range(0));
  MuxFixture f(sources, active, static_cast<int32_t>(state.range(1)));
  double totalNs = 0;
  int64_t total = 0;
  for (auto _ : state) {
    f.Fill(f.perStream);
    const auto start = std::chrono::steady_clock::now();
    int got = 0;
    if (inPlace) {
      while (f.mux.TakeNextPacket(f.info, kMaxLen, f.buffer())) {
        benchmark::DoNotOptimize(f.info.data[0]);
        ++got;
      }
    } else {
      while (f.mux.GetNextPacket(f.info, kMaxLen)) ++got;
    }
    const double ns = NanosSince(start);
    state.SetIterationTime(ns * 1e-9);
    if (got != f.BatchSize()) {
      state.SkipWithError("the multiplexer lost packets");
      break;
    }
    totalNs += ns;
    total += got;
  }
  if (total > 0) state.counters["ns_per_item"] = totalNs / static_cast<double>(total);
  state.counters["batch"] = f.BatchSize();
}

void MuxRoundRobin(benchmark::State& state) { Drain(state, static_cast<int>(state.range(0))); }
void MuxSparse(benchmark::State& state) { Drain(state, 1); }
void MuxInPlace(benchmark::State& state) {
  Drain(state, static_cast<int>(state.range(0)), true);
}

void MuxMemcpy(benchmark::State& state) {
  MuxFixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)),
               static_cast<int32_t>(state.range(1)));
  const size_t size = static_cast<size_t>(f.size());
  double totalNs = 0;
  int64_t total = 0;
  for (auto _ : state) {
    f.Fill(f.perStream);
    const std::vector<const uint8_t*> batch = f.BatchAddresses();
    const auto start = std::chrono::steady_clock::now();
    for (const uint8_t* p : batch) {
      std::memcpy(f.buffer(), p, size);
      benchmark::ClobberMemory();
    }
    const double ns = NanosSince(start);
    state.SetIterationTime(ns * 1e-9);
    totalNs += ns;
    total += static_cast<int64_t>(batch.size());
  }
  if (total > 0) state.counters["ns_per_item"] = totalNs / static_cast<double>(total);
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"sources", "size"})->ArgsProduct({{1, 12, 84}, {64, 1024}})->UseManualTime();
}

BENCHMARK(MuxRoundRobin)->Apply(Args);
BENCHMARK(MuxInPlace)->Apply(Args);
BENCHMARK(MuxMemcpy)->Apply(Args);
BENCHMARK(MuxSparse)->ArgNames({"sources", "size"})->ArgsProduct({{12, 84}, {64}})->UseManualTime();

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) {
  return quorl::bench::RunWithBaselines(argc, argv,
                                        {{"MuxRoundRobin/", "MuxMemcpy/"},
                                         {"MuxInPlace/", "MuxRoundRobin/"},
                                         // Flatness: cost per packet with many sources against one.
                                         {"MuxRoundRobin/sources:12/", "MuxRoundRobin/sources:1/"},
                                         {"MuxRoundRobin/sources:84/", "MuxRoundRobin/sources:1/"},
                                         {"MuxSparse/sources:12/", "MuxRoundRobin/sources:1/"},
                                         {"MuxSparse/sources:84/", "MuxRoundRobin/sources:1/"}});
}

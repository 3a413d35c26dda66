// Framing one packet, and the whole pump per packet, beside a memcpy of the
// same bytes.
//
// Framing: BlockFramer::ProcessPacket (and the SendBuffers calls that a
// packet longer than a block needs) with a sink that takes every block; the
// status lines go into a stream laid out as the object's own (32 KiB, 256
// slots), stamped from the monotonic clock, as in the daemon.
//
// Pump: a started Quorl object on the stepped test kernel (with the real
// clock), a host connected, producer streams added to its multiplexer. Each
// iteration writes a batch into the streams (not timed), then runs
// ProcessBuffer and every completion it leads to until the kernel is idle:
// multiplexing, framing, status lines, profile scopes, the copy into the
// connection's buffer and the send request of every block. The stack
// completes each send at once; it keeps nothing (the recording stack would
// keep a copy of every block).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/baseline_report.h"
#include "bench/bench_region.h"
#include "config/settings.h"
#include "core/quorl.h"
#include "net/framer.h"
#include "platform/files.h"
#include "platform/framework.h"
#include "platform/kernel.h"
#include "platform/testing/recording_ipstack.h"
#include "streams/text_output.h"

namespace quorl::bench {
namespace {

constexpr int32_t kArea = 65536;

struct TakeAllSink : BlockSink {
  uint64_t bytes = 0;
  Offer OfferBlock(const uint8_t*, uint32_t length) override {
    bytes += length;
    return Offer::kSent;
  }
};

void SizeArgs(benchmark::internal::Benchmark* b) {
  for (int size : {16, 64, 256, 1024, 4096}) b->Arg(size);
}

void Framing(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  ClockedKernel kernel;
  BenchSet own(1, kOwnStreamSize, kOwnStreamSlots);
  own.Stream(0)->SetId(kOwnStreamId);
  ownStream = own.Writer(0);
  TakeAllSink sink;
  BlockFramer framer(&sink, &ownStream);
  AlignedBytes payload(static_cast<size_t>(size));
  PacketInfo info;
  info.size = size;
  info.data = payload.data();
  info.kind = 1;
  info.streamId = 5;
  for (auto _ : state) {
    ++info.timestamp;
    int r = framer.ProcessPacket(info);
    while (r == 1) r = framer.SendBuffers();
  }
  ownStream = nullptr;
  state.SetBytesProcessed(state.iterations() * size);
}

// The same bytes copied into a block buffer in the pieces the framer cuts
// them into: header and payload, split wherever a block fills up.
void FramingMemcpy(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  AlignedBytes block(wire::kMaxBlockSize);
  AlignedBytes payload(size);
  const uint8_t header[wire::kRecordHeaderSize] = {wire::kRecordMarker, 5};
  uint32_t fill = wire::kBlockHeaderSize;
  auto copy = [&](const uint8_t* p, uint32_t n) {
    while (n > 0) {
      const uint32_t m = std::min<uint32_t>(n, wire::kMaxBlockSize - fill);
      std::memcpy(block.data() + fill, p, m);
      fill += m;
      p += m;
      n -= m;
      if (fill == wire::kMaxBlockSize) {
        benchmark::ClobberMemory();  // the block is handed on
        fill = wire::kBlockHeaderSize;
      }
    }
  };
  for (auto _ : state) {
    copy(header, sizeof header);
    copy(payload.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// A stack that completes every send as soon as it is requested.
class SendCompletingStack : public testing::RecordingIPStack {
 public:
  void Request(IPRequest& request) override {
    if (request.code != kIPSend) {
      RecordingIPStack::Request(request);
      return;
    }
    payloadBytes += request.dataLength - wire::kBlockHeaderSize;
    Message msg;
    msg.target = EntryAddress{request.completionObject, request.completionSelector};
    msg.kind = MessageKind::kIPCompletion;
    msg.ip.code = request.code;
    msg.ip.value = request.completionValue;
    msg.ip.endpoint = request.endpoint;
    PostMessage(msg);
  }
  uint64_t payloadBytes = 0;
};

// Sends standard output to /dev/null for the scope.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

class PumpFixture {
 public:
  PumpFixture(int sources, int32_t size) : size_(size), packet_(static_cast<size_t>(size)) {
    SetCardRoot(QUORL_SOURCE_DIR "/card");
    ResetFramework();
    ownStream = nullptr;
    connected = false;
    OutputOn = 1;
    streamOutputSettings.Reset();
    {
      // Start-up lines (no peer takes the ready signal) are not the figure.
      QuietStdout quiet;
      q_ = std::make_unique<Quorl>();
      kernel_.RegisterObject(q_.get(), Quorl::kEntryTable);
      q_->OnInit(OSystemEvent{});
      q_->OnStart(OSystemEvent{});
      kernel_.RunUntilIdle();
    }
    stack_.CompleteLast(kIPListen);
    kernel_.RunUntilIdle();
    for (int left = sources; left > 0; left -= layout::kMaxStreams) {
      sets_.push_back(std::make_unique<BenchSet>(std::min(left, layout::kMaxStreams), kArea));
      BenchSet& set = *sets_.back();
      q_->mux->AddStreamSet(set.Base(), set.Bytes());
      for (int i = 0; i < set.set()->NumStreams(); ++i) {
        streams_.push_back(set.Stream(i));
        writers_.push_back(set.Writer(i));
      }
    }
    perStream = PacketsPerStream(sources, size, kArea);
    // Fresh cursors jump to the newest packet: drain one packet of each.
    Fill(1);
    Run();
  }
  ~PumpFixture() {
    kernel_.UnregisterObject(q_->oid());
    q_.reset();
    ownStream = nullptr;
    connected = false;
    ResetFramework();
  }

  void Fill(int count) {
    for (int j = 0; j < count; ++j) {
      for (StreamWriter* w : writers_) w->Write(packet_.data(), size_, ++stamp_);
    }
  }
  // One pump run and every completion it leads to.
  void Run() {
    q_->ProcessBuffer();
    while (kernel_.Step()) {
    }
  }
  bool Ready() const { return connected && ownStream != nullptr; }
  uint64_t PayloadBytes() const { return stack_.payloadBytes; }
  int BatchSize() const { return perStream * static_cast<int>(streams_.size()); }

  int perStream = 0;

 private:
  ClockedKernel kernel_;
  SendCompletingStack stack_;
  std::unique_ptr<Quorl> q_;
  int32_t size_;
  AlignedBytes packet_;
  std::vector<std::unique_ptr<BenchSet>> sets_;
  std::vector<PacketStream*> streams_;
  std::vector<StreamWriter*> writers_;
  uint32_t stamp_ = 0;
};

void Pump(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(1));
  PumpFixture f(static_cast<int>(state.range(0)), size);
  if (!f.Ready()) {
    state.SkipWithError("the object did not start or no host connected");
    return;
  }
  double totalNs = 0;
  int64_t total = 0;
  for (auto _ : state) {
    f.Fill(f.perStream);
    const uint64_t before = f.PayloadBytes();
    const auto start = std::chrono::steady_clock::now();
    f.Run();
    const double ns = NanosSince(start);
    state.SetIterationTime(ns * 1e-9);
    const uint64_t expected =
        static_cast<uint64_t>(f.BatchSize()) * (size + wire::kRecordHeaderSize);
    if (f.PayloadBytes() - before != expected) {
      state.SkipWithError("the pump did not send every packet of the batch");
      break;
    }
    totalNs += ns;
    total += f.BatchSize();
  }
  if (total > 0) state.counters["ns_per_item"] = totalNs / static_cast<double>(total);
  state.counters["batch"] = f.BatchSize();
}

// The same number of packets per batch, each copied once.
void PumpMemcpy(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(1));
  const int sources = static_cast<int>(state.range(0));
  const int batch = PacketsPerStream(sources, static_cast<int32_t>(size), kArea) * sources;
  AlignedBytes area(kArea);
  AlignedBytes buffer(size);
  double totalNs = 0;
  int64_t total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    size_t pos = 0;
    for (int i = 0; i < batch; ++i) {
      if (pos + size > kArea) pos = 0;
      std::memcpy(buffer.data(), area.data() + pos, size);
      benchmark::ClobberMemory();
      pos += size;
    }
    const double ns = NanosSince(start);
    state.SetIterationTime(ns * 1e-9);
    totalNs += ns;
    total += batch;
  }
  if (total > 0) state.counters["ns_per_item"] = totalNs / static_cast<double>(total);
}

void PumpArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"sources", "size"})->ArgsProduct({{1, 12, 84}, {64, 1024}})->UseManualTime();
}

BENCHMARK(Framing)->Apply(SizeArgs);
BENCHMARK(FramingMemcpy)->Apply(SizeArgs);
BENCHMARK(Pump)->Apply(PumpArgs);
BENCHMARK(PumpMemcpy)->Apply(PumpArgs);

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) {
  return quorl::bench::RunWithBaselines(argc, argv,
                                        {{"Framing/", "FramingMemcpy/"}, {"Pump/", "PumpMemcpy/"}});
}

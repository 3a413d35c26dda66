// Multiplexers and readers against streams that change under them: an honest
// writer at full speed, and a hostile one that scribbles over the record.
// Each run is bounded to about a second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mux/packet_mux.h"
#include "streams/shared_access.h"
#include "streams/test_packets.h"
#include "streams/stream_writer.h"
#include "streams/test_region.h"

namespace quorl {
namespace {

using namespace layout;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = std::chrono::milliseconds(1000);

// --- An honest writer feeding two streams; each policy must deliver intact
// packets, in order per stream.

constexpr int32_t kMaxPacket = 2000;

TEST(MuxConcurrency, BothPoliciesDeliverOnlyIntactPacketsWhileTheWriterRuns) {
  testing::TestSet set(2, 2 * 12000);
  StreamWriter* writers[2] = {set.AddStream(12000, 32), set.AddStream(12000, 200)};
  ASSERT_TRUE(writers[0] != nullptr && writers[1] != nullptr);
  writers[0]->stream()->SetId(1);
  writers[1]->stream()->SetId(2);
  std::atomic<bool> done{false};
  // The writer goes on past kRunTime until both policies have checked
  // kMinChecked packets (at most 20 s), so that a loaded machine starving a
  // reader cannot fail the test.
  constexpr int64_t kMinChecked = 1000;
  std::atomic<int> satisfied{0};
  std::thread writer([&] {
    std::vector<uint8_t> packet(kMaxPacket);
    const auto until = Clock::now() + kRunTime;
    const auto limit = Clock::now() + std::chrono::seconds(20);
    auto goOn = [&] {
      const auto now = Clock::now();
      return now < limit && (now < until || satisfied.load(std::memory_order_relaxed) < 3);
    };
    for (int32_t seq = 1; seq < 50'000'000 && (seq % 1024 != 0 || goOn()); ++seq) {
      for (int i = 0; i < 2; ++i) {
        const int32_t size = testing::MakePacket(seq, kMaxPacket, packet.data());
        writers[i]->Write(packet.data(), size, testing::PacketStamp(seq));
      }
    }
    done.store(true, std::memory_order_release);
  });

  struct Result {
    int64_t checked = 0;
    std::string error;
  };
  auto drain = [&](PacketMux* mux, Result* r) {
    mux->AddStreamSet(set.bytes(), set.size());
    std::vector<uint8_t> buffer(kMaxPacket);
    PacketInfo info;
    info.data = buffer.data();
    int32_t last[3] = {0, 0, 0};
    for (;;) {
      const bool finished = done.load(std::memory_order_acquire);
      if (!mux->GetNextPacket(info, kMaxPacket)) {
        if (finished) return;
        continue;
      }
      int32_t seq = 0;
      if (info.streamId < 1 || info.streamId > 2 ||
          !testing::VerifyPacket(info, kMaxPacket, &seq) || seq <= last[info.streamId]) {
        r->error = "damaged or out-of-order packet from stream " + std::to_string(info.streamId);
        return;
      }
      last[info.streamId] = seq;
      if (++r->checked == kMinChecked) satisfied.fetch_add(1, std::memory_order_relaxed);
    }
  };
  // Round robin one source at a time, and in batches.
  PacketMuxRoundRobin rr(std::numeric_limits<uint32_t>::max());
  PacketMuxRoundRobin batched;
  PacketMuxFIFO fifo;
  Result rrResult, batchedResult, fifoResult;
  std::thread a(drain, &rr, &rrResult);
  std::thread b(drain, &fifo, &fifoResult);
  std::thread c(drain, &batched, &batchedResult);
  a.join();
  b.join();
  c.join();
  writer.join();
  std::printf("round robin checked %lld packets, in batches %lld, FIFO %lld\n",
              static_cast<long long>(rrResult.checked),
              static_cast<long long>(batchedResult.checked),
              static_cast<long long>(fifoResult.checked));
  EXPECT_EQ(rrResult.error, "");
  EXPECT_EQ(batchedResult.error, "");
  EXPECT_EQ(fifoResult.error, "");
  EXPECT_GE(rrResult.checked, kMinChecked);
  EXPECT_GE(batchedResult.checked, kMinChecked);
  EXPECT_GE(fifoResult.checked, kMinChecked);
}

// --- A hostile owner: one thread stores random, often plausible, values into
// every word of the record while readers read. The data area is all 0xAA and
// the record lies in an exact-size allocation, so a read outside the data
// area shows as a foreign byte (or as an AddressSanitizer report).

constexpr int32_t kData = 4096;
constexpr uint8_t kDataByte = 0xAA;
constexpr int32_t kReadMax = kData;
constexpr size_t kGuard = 64;

class HostileRecord {
 public:
  HostileRecord() : memory_(RecordOffset(1) + kData) {
    uint8_t* base = memory_.data();
    PacketStreamSet* set = PacketStreamSet::At(base);
    set->Init(base + RecordOffset(1), base + RecordOffset(1) + kData);
    set->NewStream(kData, 256);
    std::fill(base + RecordOffset(1), base + RecordOffset(1) + kData, kDataByte);
  }
  uint8_t* bytes() { return memory_.data(); }
  size_t size() const { return memory_.size(); }
  PacketStream* stream() { return PacketStreamSet::At(memory_.data())->GetStream(0); }

  // Scribbles until `done`. Sequence numbers drift upwards, as in a real
  // stream, so that readers' cursors keep meeting "held" packets; huge and
  // negative ones are covered by the unit tests.
  void Scribble(const std::atomic<bool>& done) {
    std::mt19937 rng(12345);
    uint8_t* record = bytes() + RecordOffset(0);
    const int32_t start = stream()->DataStart(), end = stream()->DataEnd();
    auto near = [&](int32_t v, int32_t spread) {
      return v - spread + int32_t(rng() % (2 * spread + 1));
    };
    for (int32_t drift = 100; !done.load(std::memory_order_relaxed); drift += 3) {
      for (size_t off = 0; off < kStreamRecordSize; off += 4) {
        if (off == kStreamKindFlagOffset) {
          shared::Byte(record, off).store(uint8_t(rng()), std::memory_order_relaxed);
          continue;
        }
        int32_t v;
        const uint32_t pick = rng() % 8;
        if (off == kStreamNewestOffset || off == kStreamOldestOffset) {
          v = near(drift, 100);
        } else if (pick == 0) {
          v = int32_t(rng());
        } else if (off == kStreamNumSlotsOffset) {
          v = near(128, 132);
        } else if (off == kStreamDataStartOffset || off == kStreamDataEndOffset) {
          v = near(off == kStreamDataStartOffset ? start : end, 50);
        } else if ((off - kStreamSlotsOffset) % kSlotSize == kSlotOffsetOffset) {
          v = near(start + kData / 2, kData / 2 + 20);
        } else {
          v = near(kData / 4, kData / 4 + 10);  // sizes and stamps
        }
        shared::StoreRelaxed(record, off, v);
      }
    }
  }

 private:
  testing::TestMemory memory_;
};

// Checks one read's effect on the buffer: only bytes of the data area, only
// within maxLen, and exactly `size` of them when the read succeeded.
bool BufferIsClean(const std::vector<uint8_t>& buffer, bool ok, const PacketInfo& info) {
  for (size_t i = 0; i < kReadMax; ++i) {
    if (buffer[i] != 0 && buffer[i] != kDataByte) return false;
    if (ok && int32_t(i) < info.size && buffer[i] != kDataByte) return false;
  }
  for (size_t i = kReadMax; i < buffer.size(); ++i) {
    if (buffer[i] != 0x5C) return false;
  }
  return !ok || (info.size >= 0 && info.size <= kReadMax);
}

TEST(MuxConcurrency, AHostileRecordNeverMakesAReaderLeaveTheDataArea) {
  HostileRecord region;
  // Readers take their bounds before the owner turns hostile.
  PacketMuxRoundRobin rr;
  PacketMuxRoundRobin batched(1);
  PacketMuxFIFO fifo;
  rr.AddStreamSet(region.bytes(), region.size());
  batched.AddStreamSet(region.bytes(), region.size());
  fifo.AddStreamSet(region.bytes(), region.size());
  ASSERT_EQ(rr.NumSources(), 1u);
  StreamBounds bounds;
  ASSERT_TRUE(region.stream()->SnapshotBounds(RecordOffset(0), region.size(), &bounds));

  std::atomic<bool> done{false};
  std::thread scribbler([&] { region.Scribble(done); });

  struct Result {
    int64_t reads = 0, succeeded = 0;
    std::string error;
  };
  // kind 0: PacketStream with both catch-up rules; 1: round robin; 2: FIFO;
  // 3: round robin in batches.
  auto reader = [&](int kind, Result* r) {
    std::vector<uint8_t> buffer(kReadMax + kGuard, 0x5C);
    PacketInfo info;
    info.data = buffer.data();
    const PacketStream* s = region.stream();
    int32_t cursor = 0;
    const auto until = Clock::now() + kRunTime;
    while (Clock::now() < until) {
      std::fill(buffer.begin(), buffer.begin() + kReadMax, 0);
      bool ok = false;
      if (kind == 0) {
        const bool any = (r->reads % 2 == 0) ? s->SeekNewest(cursor) : s->SeekOldest(cursor);
        if (any) {
          PacketInfo described;
          s->GetInfo(cursor, described, bounds);
          ok = s->Read(cursor, info, kReadMax, bounds);
          if (cursor < std::numeric_limits<int32_t>::max()) ++cursor;
        }
      } else {
        PacketMux& mux = kind == 1 ? static_cast<PacketMux&>(rr)
                         : kind == 2 ? static_cast<PacketMux&>(fifo)
                                     : static_cast<PacketMux&>(batched);
        ok = mux.GetNextPacket(info, kReadMax);
      }
      ++r->reads;
      if (ok) ++r->succeeded;
      if (!BufferIsClean(buffer, ok, info)) {
        r->error = "a read left the data area or overran the buffer";
        return;
      }
    }
  };
  Result results[4];
  std::thread readers[4];
  for (int k = 0; k < 4; ++k) readers[k] = std::thread(reader, k, &results[k]);
  for (std::thread& t : readers) t.join();
  done.store(true);
  scribbler.join();
  const char* names[4] = {"stream reader", "round robin", "FIFO", "round robin in batches"};
  for (int k = 0; k < 4; ++k) {
    std::printf("%s: %lld reads, %lld succeeded\n", names[k],
                static_cast<long long>(results[k].reads),
                static_cast<long long>(results[k].succeeded));
    EXPECT_EQ(results[k].error, "") << names[k];
    EXPECT_GT(results[k].succeeded, 0) << names[k];
  }
}

}  // namespace
}  // namespace quorl

// Benchmark fixtures: stream sets in private memory, laid out as a region's
// payload is (set header, 28 records, data area at 86816, 32-byte aligned as
// in the object's own region), and a stepped kernel whose clock is the
// machine's, so that every NowMicros costs what it costs in the daemon.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/testing/fake_kernel.h"
#include "streams/format.h"
#include "streams/packet_stream.h"
#include "streams/stream_set.h"
#include "streams/stream_writer.h"

namespace quorl::bench {

class BenchSet {
 public:
  // `streams` streams (1..28) of `streamBytes` data bytes and `slots` slots;
  // stream i has id i + 1.
  BenchSet(int streams, int32_t streamBytes, int32_t slots = layout::kMaxSlots)
      : bytes_(layout::kSetSize + static_cast<size_t>(streams) * streamBytes),
        memory_(static_cast<uint8_t*>(std::aligned_alloc(64, (bytes_ + 63) / 64 * 64))) {
    std::memset(memory_, 0, bytes_);
    set()->Init(memory_ + layout::kSetSize, memory_ + bytes_);
    writers_.resize(static_cast<size_t>(streams));
    for (int i = 0; i < streams; ++i) {
      PacketStream* stream = set()->GetStream(set()->NewStream(streamBytes, slots));
      stream->SetId(i + 1);
      if (!writers_[i].Attach(stream, memory_, bytes_)) std::abort();
    }
  }
  ~BenchSet() { std::free(memory_); }
  BenchSet(const BenchSet&) = delete;
  BenchSet& operator=(const BenchSet&) = delete;

  PacketStreamSet* set() { return PacketStreamSet::At(memory_); }
  PacketStream* Stream(int i) { return set()->GetStream(i); }
  StreamWriter* Writer(int i) { return &writers_[static_cast<size_t>(i)]; }
  uint8_t* Base() { return memory_; }
  size_t Bytes() const { return bytes_; }

 private:
  size_t bytes_;
  uint8_t* memory_;
  std::vector<StreamWriter> writers_;
};

// 64-byte aligned private bytes.
class AlignedBytes {
 public:
  explicit AlignedBytes(size_t size)
      : p_(static_cast<uint8_t*>(std::aligned_alloc(64, (size + 63) / 64 * 64))) {
    for (size_t i = 0; i < size; ++i) p_[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  ~AlignedBytes() { std::free(p_); }
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  uint8_t* data() { return p_; }

 private:
  uint8_t* p_;
};

// The test kernel, stepped by hand, but reading the monotonic clock as the
// Linux kernel of the daemon does.
class ClockedKernel : public testing::FakeKernel {
 public:
  void ReadClock(ClockTime* time) override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    time->seconds = static_cast<uint32_t>(ts.tv_sec);
    time->useconds = static_cast<uint32_t>(ts.tv_nsec / 1000);
  }
};

// Packets written into each of `streams` streams (data areas of
// `streamBytes`) per batch of a draining benchmark: about 128 KiB in all, so
// that the bytes of a batch stay in the same level of cache whatever the
// number of streams, and at most as many as a stream holds unread (255, and
// what its data area takes) so that none is dropped before it is read.
inline int PacketsPerStream(int streams, int32_t size, int32_t streamBytes) {
  constexpr int32_t kBatchBytes = 128 * 1024;
  int n = kBatchBytes / size / streams;
  if (n < 1) n = 1;
  if (n > layout::kMaxSlots - 1) n = layout::kMaxSlots - 1;
  if (n > streamBytes / size - 1) n = streamBytes / size - 1;
  return n;
}

inline double NanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quorl::bench

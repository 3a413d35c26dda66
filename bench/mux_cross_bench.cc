// The round robin multiplexer drained while writers on other cores keep
// writing, as the daemon's loop drains its producers: every re-check, slot
// and packet the reader loads was just written by another core.
//
//   mux_cross_bench [WRITERS STREAMS SIZE MILLIS]   (default 3 12 64 1000)
//
// WRITERS threads each write SIZE-byte packets round robin into a set of
// STREAMS streams (64 KiB, 256 slots each) as fast as they can; the main
// thread takes packets with TakeNextPacket, as the pump does, for MILLIS ms
// (at most 10 s) and prints one key=value line: packets taken per second
// and ns per packet. Pin it (taskset) and compare builds run after run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_region.h"
#include "mux/packet_mux.h"
#include "net/wire_format.h"

int main(int argc, char** argv) {
  using namespace quorl;
  using namespace quorl::bench;
  const int writers = argc > 1 ? std::atoi(argv[1]) : 3;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 12;
  const int32_t size = argc > 3 ? std::atoi(argv[3]) : 64;
  int millis = argc > 4 ? std::atoi(argv[4]) : 1000;
  if (writers < 1 || writers > 16 || streams < 1 || streams > layout::kMaxStreams || size < 0 ||
      size > 4096 || millis < 1) {
    std::fprintf(stderr, "usage: mux_cross_bench [WRITERS 1-16 STREAMS 1-28 SIZE 0-4096 MILLIS]\n");
    return 2;
  }
  if (millis > 10000) millis = 10000;
  std::vector<std::unique_ptr<BenchSet>> sets;
  PacketMuxRoundRobin mux;
  for (int w = 0; w < writers; ++w) {
    sets.push_back(std::make_unique<BenchSet>(streams, 65536));
    mux.AddStreamSet(sets.back()->Base(), sets.back()->Bytes());
  }
  std::atomic<bool> stop{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis + 2000);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      BenchSet& set = *sets[static_cast<size_t>(w)];
      AlignedBytes packet(static_cast<size_t>(size) + 1);
      uint32_t stamp = 0;
      // The clock is looked at once per 4096 packets; the deadline bounds a
      // writer whose reader died.
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 4096; ++k) {
          set.Writer(k % streams)->Write(packet.data(), size, ++stamp);
        }
        if (std::chrono::steady_clock::now() > deadline) break;
      }
    });
  }
  std::vector<uint8_t> buffer(wire::kMaxPacketSize);
  PacketInfo info;
  // The writers under way first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(millis);
  int64_t taken = 0;
  uint64_t sum = 0;
  for (;;) {
    for (int k = 0; k < 1024; ++k) {
      if (mux.TakeNextPacket(info, static_cast<int32_t>(buffer.size()), buffer.data())) {
        ++taken;
        if (info.size > 0) sum += info.data[0];
      }
    }
    if (std::chrono::steady_clock::now() >= end) break;
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  stop.store(true);
  for (std::thread& t : threads) t.join();
  std::printf("case=mux_cross writers=%d streams=%d size=%d pkts_per_s=%.0f ns_per_packet=%.1f check=%llu\n",
              writers, streams, size, taken * 1e9 / ns, taken > 0 ? ns / taken : 0.0,
              static_cast<unsigned long long>(sum % 10));
  return 0;
}

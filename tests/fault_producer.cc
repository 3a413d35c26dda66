// A producer process for the fault tests and the soak: one region, a few
// streams, packets a host can check, written until the process is killed.
//
//   fault_producer BUS TYPE INCARNATION RATE MAXSIZE ID...
//
// Each stream ID (50..255, see tests/fault_support.h) gets RATE packets a
// second (0: as fast as the rings take them) of 4 to MAXSIZE bytes in the
// payload format of demo/demo_payload.h. The counter a payload carries
// is INCARNATION << 20 | n, n = 1, 2, ...: a host can tell the packets of a
// restarted producer from those of its predecessor, which the daemon may
// still be sending (both regions stay its sources).
//
// Prints "state=N" after the registration (1 published, 0 pending, -1
// refused, with the daemon's reason after it), then writes until SIGTERM
// (exit 0) or SIGKILL, or until n reaches 2^20 - 1 (exit 0).
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demo/demo_payload.h"
#include "quorl/producer.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

constexpr uint32_t kSeqBits = 20;
constexpr uint32_t kLastSeq = (1u << kSeqBits) - 1;

int64_t NowNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s BUS TYPE INCARNATION RATE MAXSIZE ID...\n", argv[0]);
    return 2;
  }
  const std::string bus = argv[1];
  const int32_t type = std::atoi(argv[2]);
  const uint32_t incarnation = static_cast<uint32_t>(std::atoi(argv[3])) & 0xFFF;
  const double rate = std::atof(argv[4]);
  const int32_t maxSize = std::max(4, std::atoi(argv[5]));
  std::vector<int32_t> ids;
  for (int i = 6; i < argc; ++i) ids.push_back(std::atoi(argv[i]));

  struct sigaction sa {};
  sa.sa_handler = [](int) { stopRequested = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  // Rings of at least eight of the largest packets.
  const int32_t ring = std::max(8 * maxSize, 64 * 1024);
  std::unique_ptr<quorl::Producer> producer;
  quorl::Status made = quorl::Producer::Create(
      type, static_cast<uint32_t>(ring) * static_cast<uint32_t>(ids.size()), &producer);
  std::vector<int> streams;
  for (size_t i = 0; made.ok() && i < ids.size(); ++i) {
    streams.push_back(-1);
    made = producer->AddStream(ids[i], ring, &streams.back());
  }
  if (!made.ok()) {
    std::printf("state=-1 %s\n", made.Message().c_str());
    return 1;
  }
  const quorl::Status published = producer->Publish(bus);
  const int state = producer->State();
  std::printf("state=%d %s\n", state, published.Message().c_str());
  std::fflush(stdout);
  if (state == QUORL_REFUSED) return 1;

  // Byte k >= 4 of a payload is (counter + k) & 0xff: the same run of
  // bytes for every packet, started (counter & 0xff) further on. With the
  // run laid out once, a packet costs four stores and the write itself, so
  // a producer killed while busy is nearly always killed inside a write.
  std::vector<uint8_t> run(static_cast<size_t>(maxSize) + 256);
  for (size_t j = 0; j < run.size(); ++j) run[j] = static_cast<uint8_t>(j);
  const int64_t start = NowNanos();
  for (uint32_t n = 1; n <= kLastSeq && !stopRequested; ++n) {
    const uint32_t counter = incarnation << kSeqBits | n;
    uint8_t* packet = run.data() + (counter & 0xff);
    for (size_t i = 0; i < streams.size(); ++i) {
      const size_t size = 4 + (n * 7919u + i * 104729u) % static_cast<uint32_t>(maxSize - 3);
      uint8_t saved[4];
      std::memcpy(saved, packet, 4);
      quorl::demo::FillBinary(packet, 4, counter);
      (void)producer->WriteNow(streams[i], packet, static_cast<int32_t>(size));  // below maxSize
      std::memcpy(packet, saved, 4);
    }
    if (rate > 0) {
      // Paced against the start, so that a slow turn is made up for.
      const int64_t due = start + static_cast<int64_t>(n / rate * 1e9);
      const int64_t wait = due - NowNanos();
      if (wait > 0) {
        timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
        nanosleep(&ts, nullptr);
      }
    }
  }
  return 0;
}

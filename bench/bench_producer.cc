// A producer process for bench/e2e: publishes a region with N streams through
// the producer library and writes packets of S bytes into them, round robin,
// either as fast as the rings take them or paced at R packets per second.
//
//   bench_producer --bus PATH --type T --streams N --size S --millis D
//                  --start-ns T [--rate R] [--id-base B] [--wakeups 0|1]
//                  [--linger-ms L]
//
// Prints "ready=1" once published, waits until CLOCK_MONOTONIC reaches T
// (so that several producers start together), writes for D ms, prints
// "written=COUNT", and stays L ms more so that the daemon can still read its
// last packets. Each payload begins with its stream's sequence counter (u32
// LE), so the host can tell order and loss.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/options.h"
#include "quorl/producer.h"

namespace {

int64_t Nanos() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  quorl::bench::Options opt;
  if (!opt.Parse(argc, argv, 1)) return 2;
  std::string bus = opt.Str("bus", "");
  int32_t type = static_cast<int32_t>(opt.Int("type", 3));
  int streams = static_cast<int>(opt.Int("streams", 1));
  int32_t size = static_cast<int32_t>(opt.Int("size", 64));
  int64_t millis = opt.Int("millis", 2000);
  int64_t rate = opt.Int("rate", 0);
  int32_t idBase = static_cast<int32_t>(opt.Int("id-base", 1));
  bool wakeups = opt.Int("wakeups", 1) != 0;
  int64_t startNs = opt.Int("start-ns", 0);
  int64_t lingerMs = opt.Int("linger-ms", 1000);
  if (!opt.Finish() || streams < 1 || streams > 28 || size < 4) {
    std::fprintf(stderr, "usage: bench_producer --bus PATH --type T --streams N --size S ...\n");
    return 2;
  }
  // Rings of 4 MiB: room for 256 slots of the largest packets.
  const int32_t ring = std::max<int32_t>(4 << 20, size * 256);
  std::unique_ptr<quorl::Producer> p;
  quorl::Status made = quorl::Producer::Create(type, static_cast<uint32_t>(ring) * streams, &p);
  for (int i = 0; made.ok() && i < streams; ++i) {
    int stream = -1;
    made = p->AddStream(idBase + i, ring, &stream);
  }
  if (!made.ok()) {
    std::fprintf(stderr, "bench_producer: %s\n", made.Message().c_str());
    return 1;
  }
  p->SetWakeups(wakeups);
  if (quorl::Status s = p->Publish(bus); !s.ok()) {
    std::fprintf(stderr, "bench_producer: publish: %s\n", s.Message().c_str());
    return 1;
  }
  std::printf("ready=1\n");
  std::fflush(stdout);
  timespec at{static_cast<time_t>(startNs / 1000000000), static_cast<long>(startNs % 1000000000)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);

  std::vector<uint8_t> payload(static_cast<size_t>(size));
  for (int32_t k = 4; k < size; ++k) payload[k] = static_cast<uint8_t>(k);
  std::vector<uint32_t> counters(static_cast<size_t>(streams), 0);
  int64_t written = 0;
  const int64_t start = Nanos();
  const int64_t end = start + millis * 1000000;
  const int64_t period = rate > 0 ? 1000000000 / rate : 0;
  int64_t next = start;
  for (int s = 0;; s = (s + 1) % streams) {
    if (period > 0) {
      next += period;
      timespec t{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
      if (next >= end) break;
    } else if ((written & 1023) == 0 && Nanos() >= end) {
      break;
    }
    uint32_t c = ++counters[static_cast<size_t>(s)];
    std::memcpy(payload.data(), &c, 4);
    written += p->WriteNow(s, payload.data(), size).ok() ? 1 : 0;
  }
  std::printf("written=%lld\n", static_cast<long long>(written));
  std::fflush(stdout);
  usleep(static_cast<useconds_t>(lingerMs * 1000));
  return 0;
}

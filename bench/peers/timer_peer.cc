// The idle baseline: what waking every 100 µs costs on this machine. A loop
// that sleeps on a timerfd re-armed to 100 µs, as an idle daemon with a host
// connected does, for --millis ms; prints its CPU use as cpu_pct=.
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  long millis = 3000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--millis") == 0) millis = std::atol(argv[i + 1]);
  }
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) return 1;
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  rusage r0, r1;
  getrusage(RUSAGE_SELF, &r0);
  long cycles = 0;
  do {
    itimerspec spec{};
    spec.it_value.tv_nsec = 100000;
    timerfd_settime(fd, 0, &spec, nullptr);
    uint64_t expirations;
    if (read(fd, &expirations, sizeof expirations) < 0) return 1;
    ++cycles;
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < millis);
  getrusage(RUSAGE_SELF, &r1);
  double cpu = (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) + (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
               ((r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec)) / 1e6;
  double wall = (now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
  std::printf("cpu_pct=%.1f cycles_per_s=%.0f\n", cpu / wall * 100, cycles / wall);
  return 0;
}

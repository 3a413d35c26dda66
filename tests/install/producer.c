/* A producer built against the installed library: publishes a region of
 * type 3 with one stream on the bus given, then writes one text packet every
 * 20 ms for three seconds. Exit 0 when the daemon took the region and every
 * write went into the ring. */
#define _POSIX_C_SOURCE 200809L /* nanosleep under -std=c11 */
#include <quorl/producer.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: producer BUS STREAM TEXT\n");
    return 2;
  }
  char error[256] = "";
  quorl_producer* p = quorl_producer_create(3, 65536, error, sizeof error);
  if (p == NULL) {
    fprintf(stderr, "create: %s\n", error);
    return 1;
  }
  const int s = quorl_producer_add_stream(p, atoi(argv[2]), 32768, 256, 0);
  if (s < 0 || quorl_producer_publish(p, argv[1], error, sizeof error) != QUORL_PUBLISHED) {
    fprintf(stderr, "publish: %s\n", error);
    return 1;
  }
  const struct timespec gap = {0, 20 * 1000 * 1000};
  int failed = 0;
  for (int i = 0; i < 150; ++i) {
    failed |= quorl_producer_printf(p, s, "%s", argv[3]) <= 0;
    nanosleep(&gap, NULL);
  }
  quorl_producer_destroy(p);
  puts(failed ? "producer: a write failed" : "producer ok");
  return failed;
}

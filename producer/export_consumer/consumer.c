/* Uses the installed library from plain C: a region, a stream, packets, and
 * a publish to a bus where no daemon listens (which leaves it pending).
 * Prints "consumer ok" and exits 0 when every call did what it should. */
#include <quorl/producer.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char error[256];
  const char* bus = argc > 1 ? argv[1] : "/nonexistent/quorl/bus.sock";
  quorl_producer* p = quorl_producer_create(3, 65536, error, sizeof error);
  if (p == NULL) {
    fprintf(stderr, "create: %s\n", error);
    return 1;
  }
  int s = quorl_producer_add_stream(p, 42, 32768, 256, 0);
  int published = quorl_producer_publish(p, bus, error, sizeof error);
  int wrote = quorl_producer_write_now(p, s, "hello", 5);
  int printed = quorl_producer_printf(p, s, "n=%d", 7);
  quorl_producer_destroy(p);
  if (s != 0 || published != QUORL_PENDING || wrote != 1 || printed != 3 || strlen(error) == 0) {
    fprintf(stderr, "unexpected: stream %d publish %d write %d printf %d\n", s, published, wrote,
            printed);
    return 1;
  }
  printf("consumer ok\n");
  return 0;
}

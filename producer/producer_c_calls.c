/* The C API, compiled as C: proves the header is C and drives every call.
 * Each function returns 0 when every call did what it should, else the line
 * of the first call that did not. */
#include <string.h>
#include <time.h>

#include "quorl/producer.h"

#define CHECK(cond)               \
  do {                            \
    if (!(cond)) return __LINE__; \
  } while (0)

static int PrintfV(quorl_producer* p, int stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = quorl_producer_vprintf(p, stream, format, args);
  va_end(args);
  return n;
}

int CApiPublishAndWrite(const char* bus_path) {
  char error[200] = "untouched";
  quorl_producer* p = quorl_producer_create(3, 65536, error, sizeof error);
  CHECK(p != NULL);
  int s = quorl_producer_add_stream(p, 77, 8192, 64, 0);
  CHECK(s == 0);
  CHECK(quorl_producer_add_stream(p, 78, 1 << 20, 64, 0) == -1);
  CHECK(quorl_producer_state(p) == QUORL_PENDING);
  CHECK(quorl_producer_describe(p, s, "c/samples", "struct", "u32 n; x8 y", NULL, error,
                                sizeof error) == 0);
  CHECK(strstr(error, "layout: position 8") != NULL);
  CHECK(quorl_producer_describe(p, s, "c/samples", "struct", "u32 n; u8 y", NULL, error,
                                sizeof error) == 1);
  CHECK(error[0] == '\0');
  /* Publish waits two seconds for the daemon's answer; on a loaded machine
   * the answer may come later, and the producer's service takes it then. */
  int state = quorl_producer_publish(p, bus_path, error, sizeof error);
  CHECK(state == QUORL_PUBLISHED || state == QUORL_PENDING);
  for (int i = 0; i < 60000 && quorl_producer_state(p) == QUORL_PENDING; ++i) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
    quorl_producer_service(p);
  }
  CHECK(quorl_producer_state(p) == QUORL_PUBLISHED);
  CHECK(state == QUORL_PENDING || error[0] == '\0');
  quorl_producer_set_wakeups(p, 0);
  CHECK(quorl_producer_write(p, s, "c-bytes", 7, 99u) == 1);
  CHECK(quorl_producer_write_now(p, s, "now", 3) == 1);
  CHECK(quorl_producer_printf(p, s, "%s=%d", "x", 12) == 4);
  CHECK(PrintfV(p, s, "v%c", '!') == 2);
  CHECK(quorl_producer_write(p, 5, "x", 1, 0) == 0);
  quorl_producer_service(p);
  /* Destroyed here; the daemon keeps its own mapping of the pages. */
  quorl_producer_destroy(p);
  return 0;
}

int CApiFailures(const char* missing_bus, char* error, size_t error_size) {
  CHECK(quorl_producer_create(3, 0xFFFFFFFFu, error, error_size) == NULL);
  CHECK(strstr(error, "1 GiB") != NULL);
  CHECK(quorl_producer_create(3, 0xFFFFFFFFu, NULL, 0) == NULL);
  quorl_producer* p = quorl_producer_create(3, 4096, NULL, 0);
  CHECK(p != NULL);
  CHECK(quorl_producer_publish(p, missing_bus, error, error_size) == QUORL_PENDING);
  CHECK(strstr(error, "no daemon") != NULL);
  quorl_producer_destroy(p);
  return 0;
}

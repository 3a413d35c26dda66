/* The host's C API, compiled as C: proves the header is C and drives the
 * calls a binding makes. Returns 0 when every call did what it should, else
 * the line of the first call that did not. */
#include <stdio.h>
#include <string.h>

#include "host/quorl_host.h"

#define CHECK(cond)               \
  do {                            \
    if (!(cond)) return __LINE__; \
  } while (0)

/* `bytes` hold a catalog naming wire id 77 "imu/accel" (layout "u32 seq")
 * and `packets` packets of it with seq 0, 1, ... */
int CApiDecode(const uint8_t* bytes, size_t size, size_t packets) {
  char err[100];
  quorl_host* h = quorl_host_create(0, QUORL_HOST_FIELDS, err, sizeof err);
  CHECK(h != NULL);
  CHECK(quorl_host_feed(h, bytes, size) == QUORL_HOST_OK);
  CHECK(quorl_host_pending(h) == packets);

  quorl_host_packet out[4];
  uint8_t arena[4096];
  size_t count = 0, seen = 0;
  char want[32];
  while (quorl_host_poll(h, out, 4, arena, sizeof arena, &count) == QUORL_HOST_OK && count > 0) {
    for (size_t i = 0; i < count; ++i, ++seen) {
      CHECK(out[i].stream == 77 && out[i].size == 4 && out[i].has_fields);
      CHECK(arena[out[i].payload_offset] == (uint8_t)seen);
      size_t n = (size_t)snprintf(want, sizeof want, "{\"seq\":%u}", (unsigned)seen);
      CHECK(out[i].fields_size == n);
      CHECK(memcmp(arena + out[i].fields_offset, want, n) == 0);
    }
  }
  CHECK(seen == packets);

  uint8_t wire = 0;
  CHECK(quorl_host_find_stream(h, "imu/accel", &wire) == QUORL_HOST_OK && wire == 77);
  quorl_host_stream s;
  CHECK(quorl_host_stream_of(h, wire, &s) == QUORL_HOST_OK);
  CHECK(strcmp(s.layout, "u32 seq") == 0 && strcmp(s.units, "") == 0);
  quorl_host_counts c;
  CHECK(quorl_host_counts_of(h, 77, &c) == QUORL_HOST_OK && c.received == packets);
  quorl_host_status st;
  CHECK(quorl_host_get_status(h, &st) == QUORL_HOST_OK && st.meta_seen && st.catalogs == 1);
  CHECK(quorl_host_reset(h) == QUORL_HOST_OK);
  CHECK(quorl_host_stream_of(h, 77, &s) == QUORL_HOST_ENOTFOUND);
  quorl_host_destroy(h);
  return 0;
}

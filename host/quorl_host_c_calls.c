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

  /* The last packet polled as the tools' JSON line: too small a buffer says
   * what it needs and writes nothing past it. */
  if (packets > 0) {
    const quorl_host_packet* last = &out[(packets - 1) % 4];
    char line[512];
    size_t length = 0;
    CHECK(quorl_host_json_line(last, arena, "imu/accel", 9, 1000001, line, 10, &length) ==
          QUORL_HOST_ESPACE);
    CHECK(length > 10 && length < sizeof line);
    CHECK(quorl_host_json_line(last, arena, "imu/accel", 9, 1000001, line, sizeof line,
                               &length) == QUORL_HOST_OK);
    line[length] = 0;
    CHECK(strstr(line, "{\"sender\":") == line);
    CHECK(strstr(line, ",\"name\":\"imu/accel\",") != NULL);
    CHECK(strstr(line, ",\"t_recv\":\"1970-01-01T00:00:01.000001Z\",\"fields\":{\"seq\":") != NULL);
    CHECK(line[length - 1] == '\n' && line[length - 2] == '}');
    CHECK(quorl_host_json_line(last, NULL, NULL, 0, 0, line, sizeof line, &length) ==
          QUORL_HOST_EINVAL);
    CHECK(quorl_host_loss_line(77, NULL, 0, 3, 10, line, sizeof line, &length) == QUORL_HOST_OK);
    CHECK(length == 51 &&
          memcmp(line, "{\"stream\":77,\"name\":null,\"lost\":3,\"lost_total\":10}\n", 51) == 0);
  }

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

/* Polls everything `bytes` hold, alternating packets and losses as a binding
 * does, into a trace: "P<stream>:<name> " per packet, "L<lost_since>:<name> "
 * or "G<lost_since>:<name> " per loss event. Returns 0 or the failing line. */
static int Trace(quorl_host* h, char* out, size_t out_size, size_t* used) {
  quorl_host_packet packets[8];
  quorl_host_loss losses[2];
  uint8_t arena[4096];
  for (;;) {
    size_t n = 0, m = 0, i;
    CHECK(quorl_host_poll(h, packets, 8, arena, sizeof arena, &n) == QUORL_HOST_OK);
    for (i = 0; i < n; ++i) {
      *used += (size_t)snprintf(out + *used, out_size - *used, "P%u:%s ", (unsigned)packets[i].stream,
                                quorl_host_name(h, packets[i].name_id));
      CHECK(*used < out_size);
    }
    CHECK(quorl_host_poll_losses(h, losses, 2, &m) == QUORL_HOST_OK);
    for (i = 0; i < m; ++i) {
      *used += (size_t)snprintf(out + *used, out_size - *used, "%c%u:%s ", losses[i].gone ? 'G' : 'L',
                                (unsigned)losses[i].lost_since, quorl_host_name(h, losses[i].name_id));
      CHECK(*used < out_size);
    }
    if (n == 0 && m == 0) break;
  }
  CHECK(quorl_host_pending(h) == 0);
  return 0;
}

int CApiTrace(const uint8_t* bytes, size_t size, int flags, char* out, size_t out_size) {
  size_t used = 0;
  int line;
  quorl_host* h = quorl_host_create(0, flags, NULL, 0);
  CHECK(h != NULL);
  out[0] = '\0';
  CHECK(quorl_host_feed(h, bytes, size) == QUORL_HOST_OK);
  line = Trace(h, out, out_size, &used);
  quorl_host_destroy(h);
  return line;
}

/* Records `bytes` as two connections, made at 1000 and 2000 us, the first
 * in two pieces; then replays the file into a trace as CApiTrace makes,
 * with "C<micros> " at each connection. */
int CApiRecordAndReplay(const char* path, const uint8_t* bytes, size_t size, char* out,
                        size_t out_size) {
  char err[200];
  size_t used = 0;
  int what = -1, line;
  uint64_t micros = 0;
  quorl_host* h;
  quorl_host_recording* r;
  quorl_host_recorder* w = quorl_host_recorder_create(path, "robot:54321", 500, err, sizeof err);
  CHECK(w != NULL);
  CHECK(quorl_host_recorder_write(w, bytes, size) == QUORL_HOST_EINVAL); /* no connection yet */
  CHECK(quorl_host_recorder_begin(w, 1000) == QUORL_HOST_OK);
  CHECK(quorl_host_recorder_write(w, bytes, size / 2) == QUORL_HOST_OK);
  CHECK(quorl_host_recorder_write(w, bytes + size / 2, size - size / 2) == QUORL_HOST_OK);
  CHECK(quorl_host_recorder_begin(w, 2000) == QUORL_HOST_OK);
  CHECK(quorl_host_recorder_write(w, bytes, size) == QUORL_HOST_OK);
  CHECK(quorl_host_recorder_close(w, err, sizeof err) == QUORL_HOST_OK);

  r = quorl_host_recording_open(path, err, sizeof err);
  CHECK(r != NULL);
  CHECK(strcmp(quorl_host_recording_source(r), "robot:54321") == 0);
  CHECK(quorl_host_recording_start(r) == 500);
  h = quorl_host_create(0, QUORL_HOST_LOSSES, NULL, 0);
  CHECK(h != NULL);
  out[0] = '\0';
  while (what != QUORL_HOST_REC_END) {
    CHECK(quorl_host_recording_next(r, h, &what, &micros) == QUORL_HOST_OK);
    if (what == QUORL_HOST_REC_CONNECTION) {
      used += (size_t)snprintf(out + used, out_size - used, "C%u ", (unsigned)micros);
    }
    line = Trace(h, out, out_size, &used);
    if (line != 0) return line;
  }
  quorl_host_destroy(h);
  quorl_host_recording_close(r);
  return 0;
}

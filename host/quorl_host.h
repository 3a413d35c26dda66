/* A C interface to the host's session layer (host/session.h), for programs
 * in C and for other languages' foreign-function interfaces (Python's
 * ctypes): feed the bytes of one connection, then take the decoded packets
 * in bulk into arrays of your own.
 *
 *   char err[200];
 *   quorl_host* h = quorl_host_create(0, QUORL_HOST_FIELDS, err, sizeof err);
 *   quorl_host_packet packets[256];
 *   static uint8_t bytes[1 << 20];
 *   while ((n = read(fd, buf, sizeof buf)) > 0) {
 *     if (quorl_host_feed(h, buf, n) != QUORL_HOST_OK) { puts(quorl_host_error(h)); break; }
 *     size_t count;
 *     while (quorl_host_poll(h, packets, 256, bytes, sizeof bytes, &count) == QUORL_HOST_OK
 *            && count > 0) {
 *       ... packets[i].stream, bytes + packets[i].payload_offset ...
 *     }
 *   }
 *   quorl_host_destroy(h);
 *
 * Every function returns QUORL_HOST_OK or a negative code; the message of
 * the latest failure is quorl_host_error(h). Decoded packets wait inside the
 * handle until polled, so poll after every feed. Strings handed out stay
 * valid until the next feed, reset or destroy of the handle. One handle
 * belongs to one thread at a time.
 */
#ifndef QUORL_HOST_H_
#define QUORL_HOST_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUORL_HOST_OK 0
#define QUORL_HOST_EINVAL (-1)    /* a null handle or pointer, or a bad argument */
#define QUORL_HOST_EWIRE (-2)     /* the bytes broke the wire format; reset to go on */
#define QUORL_HOST_ESPACE (-3)    /* the next packet does not fit the byte array given */
#define QUORL_HOST_ENOTFOUND (-4) /* no such stream in the catalog */
#define QUORL_HOST_EINTERNAL (-5) /* out of memory */

/* Flags of quorl_host_create. */
#define QUORL_HOST_FIELDS 1 /* give each packet its fields as JSON text */

typedef struct quorl_host quorl_host;

/* One decoded packet. Offsets are into the byte array given to poll. */
typedef struct quorl_host_packet {
  uint64_t t_robot_us;     /* the 32-bit stamp on the robot's 64-bit clock */
  int64_t t_utc_ns;        /* valid when has_utc */
  uint32_t timestamp;      /* the stamp as on the wire */
  uint32_t size;           /* payload bytes */
  uint32_t payload_offset;
  uint32_t fields_offset;  /* JSON object text, when has_fields */
  uint32_t fields_size;
  uint8_t sender;
  uint8_t stream;          /* wire id: the low byte of the stream's id */
  uint8_t has_utc;
  uint8_t has_fields;
} quorl_host_packet;

typedef struct quorl_host_counts {
  uint64_t received; /* packets delivered */
  uint64_t written;  /* from the daemon's loss records */
  uint64_t sent;
  uint64_t lost;
} quorl_host_counts;

typedef struct quorl_host_stream {
  int64_t id;
  int64_t type;
  int64_t pid;
  const char* program;  /* "" when absent */
  const char* name;
  const char* encoding;
  const char* layout;
  const char* units;
  uint8_t wire;
} quorl_host_stream;

typedef struct quorl_host_status {
  uint64_t meta_records;
  uint64_t malformed_meta;
  uint64_t unknown_meta;
  uint64_t not_meta_on_191; /* packets of stream 191 without the meta magic */
  uint64_t catalogs;        /* complete catalogs received */
  uint8_t meta_seen;        /* this connection */
  uint8_t has_clock;
  uint8_t no_meta;          /* this connection looks like one without a meta stream */
} quorl_host_status;

/* max_record_size: the largest packet accepted (0: 102400). Returns null on
 * failure, with the reason in err (may be null). */
quorl_host* quorl_host_create(uint32_t max_record_size, int flags, char* err, size_t err_size);
void quorl_host_destroy(quorl_host* h);

/* A new connection; packets not yet polled are dropped. */
int quorl_host_reset(quorl_host* h);
int quorl_host_feed(quorl_host* h, const uint8_t* data, size_t size);

/* Moves up to max_packets waiting packets into packets[], their payloads
 * (and fields) into bytes[0, bytes_size); *count says how many (0: none
 * waiting). QUORL_HOST_ESPACE when not even the next packet fits. */
int quorl_host_poll(quorl_host* h, quorl_host_packet* packets, size_t max_packets, uint8_t* bytes,
                    size_t bytes_size, size_t* count);
/* Packets waiting to be polled. */
size_t quorl_host_pending(const quorl_host* h);

int quorl_host_counts_of(const quorl_host* h, uint8_t wire, quorl_host_counts* out);
int quorl_host_stream_of(const quorl_host* h, uint8_t wire, quorl_host_stream* out);
int quorl_host_find_stream(const quorl_host* h, const char* name, uint8_t* wire);
int quorl_host_get_status(const quorl_host* h, quorl_host_status* out);

const char* quorl_host_error(const quorl_host* h);

#ifdef __cplusplus
}
#endif

#endif /* QUORL_HOST_H_ */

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
 *
 * With QUORL_HOST_LOSSES the handle also keeps the loss events of the meta
 * stream in their place among the packets: poll stops before each, and
 * quorl_host_poll_losses then hands over those whose packets before them
 * have all been polled, so that a caller alternating the two sees packets
 * and losses in the order the daemon sent them.
 *
 * Recordings (host/recording_format.h): quorl_host_recording_next feeds a
 * recording into a handle entry by entry, as the live connections came;
 * quorl_host_recorder_* writes one.
 *
 * A daemon client (quorl_host_client_*) connects to the daemon or to
 * quorl-hub and feeds what it receives into a handle: the resolve, the
 * bounded connect, the "turned away" check, the back-off, the hub's
 * requests (streams, since) and the resume after a cut, as the tools do it.
 * quorl_host_parse_layout reads a struct
 * stream's layout text into its fields, for callers that pack or view
 * payloads themselves. quorl_host_json_line writes a polled packet as the
 * tools' JSON line, so that every program prints the same text.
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
#define QUORL_HOST_EFILE (-6)     /* a recording could not be read or written */
#define QUORL_HOST_EFAILED (-7)   /* a client could not connect, or lost it, without reconnect */
#define QUORL_HOST_ENOHUB (-8)    /* a client asked a daemon (not quorl-hub) for since, compress
                                     or max_hz */

/* Flags of quorl_host_create. */
#define QUORL_HOST_FIELDS 1 /* give each packet its fields as JSON text */
#define QUORL_HOST_LOSSES 2 /* keep loss events for quorl_host_poll_losses */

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
  uint32_t name_id;        /* its stream's name when it arrived: quorl_host_name; 0: none */
} quorl_host_packet;

typedef struct quorl_host_counts {
  uint64_t received; /* packets delivered */
  uint64_t written;  /* from the daemon's loss records */
  uint64_t sent;
  uint64_t lost;
} quorl_host_counts;

/* One stream's entry of a loss record, or of the record of a stream that
 * went (gone). The counts are the record's, cumulative over its connection;
 * lost_since is the rise of lost since the stream's previous record,
 * lost_total the packets of this wire id lost over the handle's life. */
typedef struct quorl_host_loss {
  int64_t id;
  uint64_t lost_since;
  uint64_t written;
  uint64_t sent;
  uint64_t lost;
  uint64_t lost_total;
  uint32_t name_id;
  uint8_t wire;
  uint8_t gone;
  /* Through a hub with rate caps: packets it skipped for them, the rise
   * since the stream's previous record and over the handle's life. */
  uint64_t decimated_since;
  uint64_t decimated_total;
} quorl_host_loss;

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
 * waiting, or with QUORL_HOST_LOSSES a loss event is due before the next
 * one: take it with quorl_host_poll_losses). QUORL_HOST_ESPACE when not even
 * the next packet fits. */
int quorl_host_poll(quorl_host* h, quorl_host_packet* packets, size_t max_packets, uint8_t* bytes,
                    size_t bytes_size, size_t* count);
/* Packets waiting to be polled. */
size_t quorl_host_pending(const quorl_host* h);

/* Moves up to max_losses loss events that are due (every packet before them
 * polled) into losses[]. Needs QUORL_HOST_LOSSES (else *count is always 0). */
int quorl_host_poll_losses(quorl_host* h, quorl_host_loss* losses, size_t max_losses,
                           size_t* count);

/* The name a name_id stands for ("" for 0 or an unknown id). A name keeps its
 * id for the handle's life, across catalogs and connections; the string stays
 * valid until destroy. At most 65535 distinct names get an id; a stream named
 * after that has name_id 0. */
const char* quorl_host_name(const quorl_host* h, uint32_t name_id);

int quorl_host_counts_of(const quorl_host* h, uint8_t wire, quorl_host_counts* out);
int quorl_host_stream_of(const quorl_host* h, uint8_t wire, quorl_host_stream* out);
int quorl_host_find_stream(const quorl_host* h, const char* name, uint8_t* wire);
int quorl_host_get_status(const quorl_host* h, quorl_host_status* out);

const char* quorl_host_error(const quorl_host* h);

/* A polled packet as one JSON line, line end included, in the form
 * quorl-recv --jsonl writes: bytes is the array given to poll, name its
 * stream's name (name_size bytes; null or 0 for none, written null) and
 * recv_micros its "t_recv" (microseconds since the Unix epoch). Written into
 * out[0, out_size) without a NUL, *length its bytes; QUORL_HOST_ESPACE when
 * it does not fit (*length then says how many bytes it needs). */
int quorl_host_json_line(const quorl_host_packet* packet, const uint8_t* bytes, const char* name,
                         size_t name_size, uint64_t recv_micros, char* out, size_t out_size,
                         size_t* length);
/* A loss line of quorl-recv --jsonl: the stream's wire id and name, the
 * packets lost since its previous record and over the handle's life; the
 * same way. */
int quorl_host_loss_line(uint8_t wire, const char* name, size_t name_size, uint64_t lost,
                         uint64_t lost_total, char* out, size_t out_size, size_t* length);

/* Field types of quorl_host_field, in the layout's names u8 ... char. */
enum {
  QUORL_FIELD_U8, QUORL_FIELD_U16, QUORL_FIELD_U32, QUORL_FIELD_U64,
  QUORL_FIELD_I8, QUORL_FIELD_I16, QUORL_FIELD_I32, QUORL_FIELD_I64,
  QUORL_FIELD_F32, QUORL_FIELD_F64, QUORL_FIELD_CHAR
};

typedef struct quorl_host_field {
  char name[65];
  uint8_t type;    /* QUORL_FIELD_... */
  uint8_t array;   /* written NAME[N] (a char field always is) */
  uint32_t count;  /* elements (bytes of a char field) */
  uint32_t offset; /* from the payload's first byte */
} quorl_host_field;

/* Parses a struct layout ("u32 seq; f32 a[3]") into fields[0, max_fields):
 * *count fields, *size bytes in all. QUORL_HOST_EINVAL with the reason in
 * err for a bad layout (naming its position), QUORL_HOST_ESPACE when it has
 * more than max_fields fields (*count then says how many). */
int quorl_host_parse_layout(const char* layout, quorl_host_field* fields, size_t max_fields,
                            size_t* count, uint32_t* size, char* err, size_t err_size);

/* Reading a recording. */
typedef struct quorl_host_recording quorl_host_recording;

#define QUORL_HOST_REC_END 0        /* no more entries */
#define QUORL_HOST_REC_CONNECTION 1 /* a connection began: h was reset */
#define QUORL_HOST_REC_DATA 2       /* bytes of it were fed to h */

/* Opens a recording and checks its file header; null with the reason in err. */
quorl_host_recording* quorl_host_recording_open(const char* path, char* err, size_t err_size);
/* Reads the next entry into h (reset for a connection, fed for data): *what
 * is QUORL_HOST_REC_..., *micros the connection's start (microseconds since
 * the Unix epoch) for a connection. QUORL_HOST_EFILE for a file that is not
 * a recording or ends inside an entry, QUORL_HOST_EWIRE when the bytes break
 * the wire format; the message is quorl_host_recording_error(r). */
int quorl_host_recording_next(quorl_host_recording* r, quorl_host* h, int* what,
                              uint64_t* micros);
const char* quorl_host_recording_source(const quorl_host_recording* r); /* "host:port" */
uint64_t quorl_host_recording_start(const quorl_host_recording* r);     /* epoch micros */
const char* quorl_host_recording_error(const quorl_host_recording* r);
void quorl_host_recording_close(quorl_host_recording* r);

/* Writing one, in the layout quorl-recv --record writes. */
typedef struct quorl_host_recorder quorl_host_recorder;

/* Creates or truncates path; source is the "host:port" text. */
quorl_host_recorder* quorl_host_recorder_create(const char* path, const char* source,
                                                uint64_t start_micros, char* err,
                                                size_t err_size);
/* A connection made at `micros`; the bytes written after it are its own. */
int quorl_host_recorder_begin(quorl_host_recorder* w, uint64_t micros);
/* Appends received bytes (flushed at once). REQUIRES: a connection begun. */
int quorl_host_recorder_write(quorl_host_recorder* w, const uint8_t* data, size_t size);
const char* quorl_host_recorder_error(const quorl_host_recorder* w);
/* Flushes, closes and frees; QUORL_HOST_EFILE with the reason in err when
 * the last bytes could not be written. */
int quorl_host_recorder_close(quorl_host_recorder* w, char* err, size_t err_size);

/* A client of the daemon, or of quorl-hub, that feeds a handle. */
typedef struct quorl_host_client quorl_host_client;

typedef struct quorl_host_client_options {
  const char* host;     /* name or address; null: 127.0.0.1 */
  uint16_t port;        /* 0: 54321, the daemon's */
  uint8_t reconnect;    /* connect again when refused or lost; through a hub, resume
                           after the last packet received, none twice */
  const char* streams;  /* comma-separated names, globs (imu/x) or ids; null: all. A hub
                           sends only these; from a daemon they are chosen here */
  const char* since;    /* through a hub: its backlog from an age (30s, 500ms, 2m) or a
                           robot time in microseconds; null: from now on */
  int recv_buffer;      /* the socket's receive buffer in bytes; 0: the system's */
  quorl_host_recorder* recorder; /* also store the bytes received; may be null */
  const char* compress; /* through a hub: "zstd" to receive the stream compressed (the
                           handle and the recorder get it plain); null: plain. A daemon
                           refuses it (QUORL_HOST_ENOHUB) */
  const char* max_hz;   /* through a hub: comma-separated STREAM=N rate caps (a name, glob
                           or id, N in Hz); the packets skipped count as decimated. A
                           daemon refuses them (QUORL_HOST_ENOHUB); null: none */
  const char* tls_ca;   /* TLS to a hub: the CA file (PEM) that verifies its certificate and
                           the host's name or address against it; null: the system's CAs */
  const char* tls_cert; /* TLS: a client certificate (PEM) with tls_key, for a hub that asks */
  const char* tls_key;  /* TLS is on when any of the three is given; null: plain TCP */
  const char* token;    /* a hub's access token, sent before any request; null: none */
  uint64_t max_kbps;    /* through a hub: its byte budget for this client in kbit/s (at most
                           10000000); what it drops counts as lost. A daemon refuses it
                           (QUORL_HOST_ENOHUB); 0: none */
} quorl_host_client_options;

/* A client feeding h (both must outlive it; h is reset at each new
 * connection). Null on failure (a bad since), with the reason in err. */
quorl_host_client* quorl_host_client_create(quorl_host* h, const quorl_host_client_options* o,
                                            char* err, size_t err_size);
/* Waits at most timeout_ms (a connect may take up to 3 s), connecting when
 * there is no connection, and feeds what came into the handle; *fed says
 * how many bytes. Poll the handle after each step. QUORL_HOST_OK while the
 * run goes on; else QUORL_HOST_EFAILED, QUORL_HOST_ENOHUB, QUORL_HOST_EWIRE
 * or QUORL_HOST_EFILE, the reason in quorl_host_client_error. */
int quorl_host_client_step(quorl_host_client* c, int timeout_ms, size_t* fed);
/* The status lines told since the previous call ("connected to HOST:PORT",
 * "...; trying again", "...; reconnecting"), each ending in a line end; ""
 * for none. Valid until the next call on c. */
const char* quorl_host_client_status(quorl_host_client* c);
const char* quorl_host_client_error(const quorl_host_client* c);
int quorl_host_client_connected(const quorl_host_client* c);
uint64_t quorl_host_client_connections(const quorl_host_client* c);
/* When the latest bytes came, in microseconds since the Unix epoch. */
uint64_t quorl_host_client_recv_micros(const quorl_host_client* c);
/* Whether the latest connection's hello named quorl-hub. */
int quorl_host_client_hub(const quorl_host_client* c);
void quorl_host_client_destroy(quorl_host_client* c);

#ifdef __cplusplus
}
#endif

#endif /* QUORL_HOST_H_ */

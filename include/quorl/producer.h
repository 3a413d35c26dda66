/* The Quorl producer library: put telemetry packets on the wire from any
 * program.
 *
 * A producer owns one shared-memory region (a sealed memfd) of a region type
 * (3, 4 or 6 are the types the daemon sends to its host; 7 is the daemon's
 * own). The region holds up to 28 packet streams, each a ring of up to 256
 * packets with an id (the host sees its low byte) and a kind flag. Publish
 * hands the region to the daemon over its bus socket; from then on every
 * packet written is read by the daemon straight from the shared pages.
 *
 *   C++ (each call returns a quorl::Status)    C
 *   std::unique_ptr<quorl::Producer> p;
 *   quorl::Producer::Create(3, 1 << 20, &p);   quorl_producer_create(3, 1 << 20, err, sizeof err);
 *   int s;
 *   p->AddStream(42, 256 * 1024, &s);          quorl_producer_add_stream(p, 42, 262144, 256, 0);
 *   p->Describe(s, "imu/accel", "struct",      quorl_producer_describe(p, s, "imu/accel", "struct",
 *               "u32 seq; f32 ax");                  "u32 seq; f32 ax", NULL, err, sizeof err);
 *   p->Publish();                              quorl_producer_publish(p, NULL, err, sizeof err);
 *   p->WriteNow(s, data, size);                quorl_producer_write_now(p, s, data, size);
 *   p->Printf(s, "x=%d\n", x);                 quorl_producer_printf(p, s, "x=%d\n", x);
 *
 * Streams are added before Publish: the daemon takes the streams a region
 * holds when the region arrives. Publish before writing, too: until the
 * daemon first looks at a stream it sends only the newest packet it finds.
 *
 * The daemon may start after the producer, or restart: a producer that is
 * not registered tries again from its writes (or Service) at most every
 * 200 ms, and one that is registered notices from its writes that the daemon
 * hung up and registers again. Packets written meanwhile stay in the ring.
 * None of this blocks a write: only Publish waits for the daemon's answer.
 *
 * Wake-ups: after a write to a stream that was idle for 50 us or more, the
 * producer tells the daemon (one small message, at most one per 50 us), so
 * that the packet leaves at once instead of at the daemon's next timer. At
 * high packet rates no wake-up is sent. SetWakeups(false) turns them off
 * and tells the daemon so, which then keeps looking at this producer's
 * streams on its short poll even where it is set to sleep until woken.
 *
 * Descriptions: a stream may be described, so that a host can name it and
 * read its payloads: a name (a topic such as "imu/accel": 1 to 64 bytes of
 * printable ASCII, no spaces), an encoding ("text": one line per packet,
 * "json": one JSON object per packet, "raw": bytes, or "struct"), and for
 * struct streams a layout of packed little-endian fields such as
 * "u32 seq; f32 ax; f32 ay; f32 az" (types u8..u64, i8..i64, f32, f64,
 * char[N]; arrays such as "f32 a[3]") and optional units, one per field
 * separated by ';' ("; m/s^2; m/s^2; m/s^2"). The library checks a
 * description at once (a bad layout is refused with a line naming its
 * position: "layout: position 10: unknown type 'f16'"), keeps it, and sends
 * it to the daemon with the registration, again after every registration
 * with a restarted daemon, or at once when already registered. Streams
 * without a description work as before.
 *
 * Timestamps are microseconds of CLOCK_MONOTONIC (seconds * 1000000 +
 * microseconds, wrapping every 2^32 us), the daemon's time line.
 *
 * Streams last: a ring numbers its packets with 31 bits, and after packet
 * 2^31 - 1 (24.8 days at 1 kHz) the library renews the stream in place,
 * numbering the packets it holds and the ones after them from a few hundred
 * again. Id, kind flag and size stay; the daemon follows the renewal and
 * nothing is lost or sent twice. Writes never fail for a stream's age.
 *
 * Only the producer writes its region: the memfd has mode 0600 and, once
 * the library holds its own mapping, is sealed against every further write
 * (F_SEAL_FUTURE_WRITE), so no descriptor of it that readers get can be made
 * writable. The library keeps where each stream's packets go in its own
 * memory, never in the shared pages.
 *
 * Thread safety: a producer is used from one thread at a time; distinct
 * producers are independent. No call allocates per packet, starts a thread
 * or installs a signal handler (SIGPIPE cannot arise from the bus).
 */
#ifndef QUORL_PRODUCER_H_
#define QUORL_PRODUCER_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define QUORL_PRODUCER_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Results of publish and of the state query. */
#define QUORL_REFUSED (-1) /* the daemon refused the region; the text says why; no retry */
#define QUORL_PENDING 0    /* no daemon reachable yet; retried from writes */
#define QUORL_PUBLISHED 1  /* registered with a daemon */

#define QUORL_MAX_STREAMS 28
#define QUORL_MAX_SLOTS 256
/* The largest packet the daemon sends to its host, in bytes. The writes
 * refuse a larger one, which would stay in the ring and never arrive. */
#define QUORL_MAX_PACKET_SIZE 102400

typedef struct quorl_producer quorl_producer;

/* A region of `type` with `data_bytes` bytes for stream data (the stream
 * records come on top). NULL on failure, with the reason in `error` (which
 * may be NULL) cut to `error_size` bytes. */
QUORL_PRODUCER_API quorl_producer* quorl_producer_create(int32_t type, uint32_t data_bytes,
                                                         char* error, size_t error_size);
/* Unmaps and closes the region; a daemon that holds it keeps reading it. */
QUORL_PRODUCER_API void quorl_producer_destroy(quorl_producer* p);

/* Adds a stream with `data_bytes` of the data area and `slots` slots (1 to
 * 256); kind_flag 0 makes its packets kind 1, else kind 2. Returns the stream
 * index (0, 1, ...) for the write calls, or -1: 28 streams already, not
 * enough room left, slots out of range, or already published. */
QUORL_PRODUCER_API int quorl_producer_add_stream(quorl_producer* p, int32_t id, int32_t data_bytes,
                                                 int32_t slots, uint8_t kind_flag);

/* Registers the region with the daemon at `bus_path` (NULL or "": the default,
 * $XDG_RUNTIME_DIR/quorl/bus.sock, else /tmp/quorl-<uid>/bus.sock). Waits up
 * to two seconds for the answer. QUORL_PUBLISHED, QUORL_PENDING (`error` says
 * why; retried later) or QUORL_REFUSED (`error` has the daemon's reason). */
QUORL_PRODUCER_API int quorl_producer_publish(quorl_producer* p, const char* bus_path, char* error,
                                              size_t error_size);

/* Describes stream `stream` (an index from add_stream); `layout` and `units`
 * may be NULL or "" and belong to "struct" streams only. 1 kept (sent when
 * registered), 0 refused with the reason in `error` (which may be NULL):
 * no such stream, or a description that does not validate, its message
 * naming the byte position in the layout. A later call for the same stream
 * replaces the description. A refusal by the daemon (not expected after
 * the library's own check) shows in the producer's last error. */
QUORL_PRODUCER_API int quorl_producer_describe(quorl_producer* p, int stream, const char* name,
                                               const char* encoding, const char* layout,
                                               const char* units, char* error, size_t error_size);

/* One packet of `size` bytes stamped `timestamp`. 1 written, 0 refused: a bad
 * stream index, a negative size, a size above QUORL_MAX_PACKET_SIZE, or one
 * larger than the stream's data area. A refused packet is not in the ring. */
QUORL_PRODUCER_API int quorl_producer_write(quorl_producer* p, int stream, const void* data,
                                            int32_t size, uint32_t timestamp);
/* The same, stamped now. */
QUORL_PRODUCER_API int quorl_producer_write_now(quorl_producer* p, int stream, const void* data,
                                                int32_t size);
/* printf into one packet stamped now (text cut to 2047 bytes, no terminating
 * zero). Returns vsnprintf's count, as StreamPrintf does; a write the stream
 * refuses is not reported. */
QUORL_PRODUCER_API int quorl_producer_printf(quorl_producer* p, int stream, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
QUORL_PRODUCER_API int quorl_producer_vprintf(quorl_producer* p, int stream, const char* format,
                                              va_list args);

QUORL_PRODUCER_API void quorl_producer_set_wakeups(quorl_producer* p, int on);
/* Retries a pending registration and checks for a hung-up daemon, at most
 * every 200 ms; writes call it too. For producers that are quiet for long. */
QUORL_PRODUCER_API void quorl_producer_service(quorl_producer* p);
/* QUORL_PUBLISHED, QUORL_PENDING or QUORL_REFUSED, as of the last check
 * (QUORL_PENDING before the first publish). */
QUORL_PRODUCER_API int quorl_producer_state(const quorl_producer* p);

/* Microseconds of CLOCK_MONOTONIC, wrapped to 32 bits: the packets' clock. */
QUORL_PRODUCER_API uint32_t quorl_now_micros(void);

#ifdef __cplusplus
}  // extern "C"

#include <memory>
#include <string>

#include "quorl/status.h"

namespace quorl {

// The C++ face of the same library; the calls mean what their C twins mean,
// and each that can fail returns a Status naming what failed and why:
//   Create, AddStream, Describe  kInvalidArgument, kNotFound (no such
//                                stream) or kFailedPrecondition (a stream
//                                added after Publish); Create kIoError
//   Publish                      ok (registered), kUnavailable (no daemon
//                                reachable yet: retried from the writes) or
//                                kRefused (the daemon's reason; no retry)
//   Write, WriteNow              kNotFound or kInvalidArgument; these never
//                                allocate, refused or not
class QUORL_PRODUCER_API Producer {
 public:
  // On success *producer holds the new producer; on failure it is reset.
  static Status Create(int32_t type, uint32_t dataBytes, std::unique_ptr<Producer>* producer);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // On success *stream is the new stream's index (0, 1, ...) for the writes.
  Status AddStream(int32_t id, int32_t dataBytes, int* stream, int32_t slots = QUORL_MAX_SLOTS,
                   uint8_t kindFlag = 0);
  Status Publish(const std::string& busPath = "");
  Status Describe(int stream, const std::string& name, const std::string& encoding,
                  const std::string& layout = "", const std::string& units = "");
  Status Write(int stream, const void* data, int32_t size, uint32_t timestamp);
  Status WriteNow(int stream, const void* data, int32_t size);
  // vsnprintf's count, as printf counts; a write the stream refuses is not
  // reported.
  int Printf(int stream, const char* format, ...) __attribute__((format(printf, 3, 4)));
  int VPrintf(int stream, const char* format, va_list args);
  void SetWakeups(bool on);
  void Service();
  // QUORL_PUBLISHED, QUORL_PENDING or QUORL_REFUSED, as of the last check.
  int State() const;
  // Why the last publish attempt did not succeed (ok after success, or
  // before the first), or a description the daemon refused.
  Status LastStatus() const;

  int32_t Type() const;
  int NumStreams() const;
  // The region's payload (its PacketStreamSet) and its size, for tests and
  // tools that read the streams back in this process.
  const void* Payload() const;
  size_t PayloadSize() const;

  static uint32_t NowMicros();

 private:
  struct Impl;
  explicit Producer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorl
#endif  // __cplusplus

#endif  // QUORL_PRODUCER_H_

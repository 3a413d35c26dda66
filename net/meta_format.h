// The meta stream: what the daemon tells each host, in-band, about the
// streams, its clock and its losses.
//
// It is a stream of the daemon's own, stream id 191 (0xBF) on the wire,
// framed and drained like any producer stream. Every packet is one record:
//
//   +-----+-----+-----+-----+-------------------------------------------+
//   | 'Q' | 'R' | 'M' | '1' | one JSON object, UTF-8, no trailing NUL   |
//   +-----+-----+-----+-----+-------------------------------------------+
//     0     1     2     3     4 ...
//   "QRM1" is the magic and the record format's version. A packet on 191
//   without it is a producer's packet, not a record.
//
// Records, one per kind (readers ignore unknown kinds and unknown fields):
//
//   QRM1{"kind":"hello","version":1,"daemon":"quorl 0.1.0","boot":"9f3c01d2aa4e7b10","conn":3}
//     the first record of every connection; boot is random per daemon start,
//     conn counts the daemon's connections from 1. Through quorl-hub the
//     record also has "hub":"quorl-hub 0.1.0"; boot and conn are then the
//     hub's own (its start, its clients).
//   QRM1{"kind":"catalog","seq":4,"part":0,"parts":1,"streams":[{"wire":77,"id":77,
//        "type":3,"pid":1234,"program":"imu_node","name":"imu/accel",
//        "encoding":"struct","layout":"u32 seq; f32 ax","units":"; m/s^2"}]}
//     every live stream; program, name, encoding, layout and units may be
//     absent. A large catalog is split into `parts` records of at most
//     kMaxCatalogPart bytes, numbered `part` 0 to parts-1, all with one seq;
//     a reader replaces its catalog once it holds every part of a seq.
//   QRM1{"kind":"clock","mono_us":123456789012,"utc_ns":1798000000123456000}
//     the daemon's 64-bit CLOCK_MONOTONIC in microseconds (the low 32 bits
//     of which stamp every packet) and CLOCK_REALTIME in nanoseconds, read at
//     the same instant.
//   QRM1{"kind":"loss","streams":[{"wire":77,"id":77,"written":1000,"sent":990,"lost":10}]}
//     per stream, counts since the connection began: packets its producer
//     wrote, sent to this host, and lost (never to be sent). Through
//     quorl-hub each entry also has "dropped": packets the hub skipped for
//     this client because it fell behind (lost stays the daemon's losses),
//     and, when the client capped the stream's rate ({"max_hz": N}) and
//     packets were skipped for it, "decimated": those packets. Once the
//     producers are quiet and the client has read everything, sent + lost +
//     dropped + decimated = written.
//   QRM1{"kind":"gone","wire":77,"id":77,"written":1000,"sent":995,"lost":5}
//     a stream went; its final counts.
//
// The encoders write one whole record (magic included) into a caller's
// buffer and return its length, or 0 when it does not fit; they allocate
// nothing and throw nothing. Strings (program, names, layouts come from
// producers) are escaped as JSON needs: '"', '\' and control bytes escaped,
// each invalid UTF-8 sequence replaced by U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorl::meta {

constexpr uint8_t kStreamId = 191;
constexpr char kMagic[4] = {'Q', 'R', 'M', '1'};
constexpr size_t kMagicSize = sizeof kMagic;
constexpr uint32_t kVersion = 1;
// The largest catalog record; every other record is far smaller.
constexpr size_t kMaxCatalogPart = 60000;

// True when a payload of stream kStreamId is a meta record.
inline bool IsRecord(const uint8_t* payload, size_t size) {
  if (size < kMagicSize) return false;
  for (size_t i = 0; i < kMagicSize; ++i) {
    if (payload[i] != static_cast<uint8_t>(kMagic[i])) return false;
  }
  return true;
}

struct Hello {
  std::string_view daemon;  // e.g. "quorl 0.1.0"
  uint64_t boot = 0;        // written as 16 hex digits
  uint64_t conn = 0;
  std::string_view hub = {};  // a hub's name and version; empty: left out (the daemon)
};

// One live stream. Empty strings are left out of the record.
struct CatalogEntry {
  uint8_t wire = 0;  // the low byte of id, as on the wire
  int64_t id = 0;
  int64_t type = 0;  // region type
  int64_t pid = 0;
  std::string_view program;
  std::string_view name;
  std::string_view encoding;
  std::string_view layout;
  std::string_view units;
};

struct StreamCounts {
  uint8_t wire = 0;
  int64_t id = 0;
  uint64_t written = 0;
  uint64_t sent = 0;
  uint64_t lost = 0;
  // A hub's entry: "dropped" is written too, and "decimated" when not 0.
  bool hub = false;
  uint64_t dropped = 0;
  uint64_t decimated = 0;
};

size_t EncodeHello(const Hello& hello, uint8_t* out, size_t capacity);
size_t EncodeClock(uint64_t monoUs, int64_t utcNs, uint8_t* out, size_t capacity);
size_t EncodeLoss(const StreamCounts* streams, size_t count, uint8_t* out, size_t capacity);
size_t EncodeGone(const StreamCounts& stream, uint8_t* out, size_t capacity);
// Part `part` (0 to parts-1) of catalog `seq`, holding entries[0, count).
size_t EncodeCatalog(uint64_t seq, uint32_t part, uint32_t parts, const CatalogEntry* entries,
                     size_t count, uint8_t* out, size_t capacity);

// Splitting a catalog. The part that begins at entries[begin] ends before
// the returned index: as many entries as keep the record within `limit`
// bytes, at least one (an entry too large for `limit` goes alone). The
// sizes assume the largest seq, part and parts numbers, so a plan made
// before the seq is chosen still holds.
size_t CatalogPartEnd(const CatalogEntry* entries, size_t count, size_t begin,
                      size_t limit = kMaxCatalogPart);
// The number of parts CatalogPartEnd cuts entries[0, count) into; 1 when
// count is 0 (an empty catalog is one record).
uint32_t CountCatalogParts(const CatalogEntry* entries, size_t count,
                           size_t limit = kMaxCatalogPart);

// Appends `text` as a JSON string (quotes included) at out[0, capacity);
// returns the bytes it takes, or 0 when they do not fit. With out null it
// only counts.
size_t EncodeJsonString(std::string_view text, uint8_t* out, size_t capacity);

// The length of the well-formed UTF-8 sequence at text[at] (1 to 4; no
// overlong form, no surrogate, at most U+10FFFF), or 0 with *bad set to the
// length of its longest invalid prefix (at least 1). at < text.size().
size_t Utf8Sequence(std::string_view text, size_t at, size_t* bad);

}  // namespace quorl::meta

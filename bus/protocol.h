// The bus: how producer processes and readers reach the daemon's region
// collector over a Unix domain socket (SOCK_SEQPACKET: one message per
// datagram, descriptors travel as SCM_RIGHTS).
//
//   request, 16 bytes                       reply, 16 + kReplyTextSize bytes
//   +-------+-----+------+------+------+    +-------+-----+------+--------+------+------+
//   | magic | ver | kind | type | 0    |    | magic | ver | kind | status | size | text |
//   +-------+-----+------+------+------+    +-------+-----+------+--------+------+------+
//     u32     u16   u16    i32    u32         u32     u16   u16    i32      u32    char[200],
//                                                                                  NUL-ended
//
//   kRegister  + one descriptor: a memfd sealed against shrinking, of
//              kMinRegionSize to kMaxRegionSize bytes, whose region header
//              type equals `type`; type kReservedType is refused. Reply:
//              kBusOk with the region's size, or an error status and a line
//              of text saying why. Registering a region that is already
//              registered is answered kBusOk and changes nothing.
//   kRequest   the newest region of `type`. Reply: kBusOk with one read-only
//              descriptor and the region's size, or kBusNoRegion.
//   kWake      a producer wrote after being idle: run the pump now. No reply.
//   kWakes     `type` 1: this connection's regions send kWake after being
//              idle (what a connection is taken to do until it says
//              otherwise); 0: they do not, so the daemon must look at them
//              on its short poll. No reply.
//   kHostState whether the daemon has a host connected now (type 0): it
//              sends packets only to a connected host, so a producer that
//              must not write into the void asks first. Reply: kBusOk with
//              size 1 when a host is connected, 0 when none (a daemon that
//              cannot tell answers kBusBadMessage, as for an unknown kind).
//   kDescribe  the request header (type 0) and then one stream's
//              description, the only message longer than 16 bytes (at most
//              kMaxDescribeSize):
//
//     16      20        22       22+n  24+n      ...           ...      end
//     +-------+---------+--------+-----+---------+-----+-------+-----+-------+
//     | id    | n       | name   | len | encoding| len | layout| len | units |
//     +-------+---------+--------+-----+---------+-----+-------+-----+-------+
//       i32     u16       n bytes  u16  (text, json, raw, struct)  u16
//
//              Every string is a u16 length and that many bytes (no NUL);
//              the four fill the message exactly. Accepted only from a
//              connection that has registered the region holding stream
//              `id`. Reply: kBusOk, or kBusNoRegion (no region of this
//              connection holds the stream) or kBusBadDescription with the
//              validation's line (which names the position in the layout),
//              or kBusLimit past kMaxDescriptionsPerSecond. Sent before the connection's first kRegister (at most
//              kMaxPendingDescriptions of them), descriptions wait and are
//              taken, and answered, right after that registration's reply:
//              so the daemon knows a region's names before it reads a
//              packet of it.
//
//   For example stream 11, "demo/samples", struct, "u32 n", no units:
//     51 52 4c 42 01 00 05 00 00 00 00 00 00 00 00 00   header
//     0b 00 00 00  0c 00 "demo/samples"  06 00 "struct"  05 00 "u32 n"  00 00
//
// Replies carry kind | kReplyFlag. Every number is little-endian; the last
// four bytes of a request are zero. A message of another size, magic or
// version, or of an unknown kind, is answered with kBusBadMessage (kind 0
// when the message could not be decoded). A connection that registered a
// region stays open for as long as the client likes, and its regions are
// registered exactly as long: they go when it ends. One that has registered
// nothing is closed after a few seconds, or sooner when the daemon needs its
// slot for a newcomer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "shm/region_types.h"
#include "streams/stream_description.h"

namespace quorl::bus {

constexpr uint32_t kMagic = 0x424c5251;  // "QRLB"
constexpr uint16_t kVersion = 1;

enum Kind : uint16_t {
  kRegister = 1,
  kRequest = 2,
  kWake = 3,
  kWakes = 4,
  kDescribe = 5,
  kHostState = 6,
};
constexpr uint16_t kReplyFlag = 0x8000;

enum Status : int32_t {
  kBusOk = 0,
  kBusBadMessage = 1,     // size, magic, version or kind unknown
  kBusNoDescriptor = 2,   // a register without exactly one descriptor
  kBusNotSealed = 3,      // not a memfd sealed against shrinking
  kBusTooSmall = 4,       // smaller than its headers
  kBusTooLarge = 5,       // larger than kMaxRegionSize
  kBusWrongType = 6,      // header type differs from the type registered
  kBusNoRegion = 7,       // nothing of that type is registered
  kBusLimit = 8,          // a limit of the daemon's: regions per connection, at once, bytes
  kBusFailed = 9,         // the daemon could not map or reopen the region
  kBusReservedType = 10,  // the type is the daemon's own (kReservedType)
  kBusIdTaken = 11,       // a stream's wire id is another live stream's or reserved
  kBusBadDescription = 12,  // a stream description that does not validate
};

// The daemon's own region (its status stream); no producer may register it.
constexpr int32_t kReservedType = kRegionTypeOwn;

constexpr size_t kRequestSize = 16;
constexpr size_t kReplyTextSize = 200;
constexpr size_t kReplySize = 16 + kReplyTextSize;
static_assert(kRequestSize == 16 && kReplySize == 216);
// A description holds a name of 64 bytes, layout and units of 4096 each:
// 16 + 4 + 4 * 2 + 64 + 6 + 4096 + 4096 = 8290 bytes; the bound leaves room.
constexpr size_t kMaxDescribeSize = 12 * 1024;
constexpr size_t kMaxPendingDescriptions = 64;
// Descriptions taken from one connection within a second (a region holds at
// most 28 streams): more are answered kBusLimit, so that a producer that
// re-describes without end costs the daemon a bounded share of its time.
constexpr uint32_t kMaxDescriptionsPerSecond = 100;
static_assert(kRequestSize + 4 + 4 * 2 + kMaxNameLength + 6 + kMaxLayoutLength +
                  kMaxUnitsLength <= kMaxDescribeSize,
              "every valid description fits in one describe message");
// The longest message the daemon reads.
constexpr size_t kMaxMessageSize = kMaxDescribeSize;

// A region must hold its 8-byte region header and a 16-byte stream-set header.
constexpr uint64_t kMinRegionSize = 8 + 16;
constexpr uint64_t kMaxRegionSize = uint64_t{1} << 30;
// Every registered region costs the daemon a mapping and a descriptor while
// it is registered; the daemon bounds them at once (and their bytes) in its
// settings, and per connection here.
constexpr int kMaxRegionsPerConnection = 32;

struct Request {
  uint16_t kind = 0;
  int32_t type = 0;
};

struct Reply {
  uint16_t kind = 0;  // without kReplyFlag
  int32_t status = 0;
  uint32_t size = 0;
  char text[kReplyTextSize] = {};
};

inline void PutLE(uint8_t* p, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLE(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

inline void EncodeRequest(const Request& r, uint8_t out[kRequestSize]) {
  PutLE(out, kMagic, 4);
  PutLE(out + 4, kVersion, 2);
  PutLE(out + 6, r.kind, 2);
  PutLE(out + 8, static_cast<uint32_t>(r.type), 4);
  PutLE(out + 12, 0, 4);
}

// Null when `in` is a well-formed request (then *r is filled), else what is
// wrong with it.
inline const char* DecodeRequest(const uint8_t* in, size_t size, Request* r) {
  if (size != kRequestSize) return "a bus request is 16 bytes";
  if (GetLE(in, 4) != kMagic) return "not a bus request (bad magic)";
  if (GetLE(in + 4, 2) != kVersion)
    return "unsupported bus protocol version (this daemon speaks 1)";
  if (GetLE(in + 12, 4) != 0) return "reserved request bytes are not zero";
  r->kind = static_cast<uint16_t>(GetLE(in + 6, 2));
  r->type = static_cast<int32_t>(GetLE(in + 8, 4));
  return nullptr;
}

inline void EncodeReply(const Reply& r, uint8_t out[kReplySize]) {
  PutLE(out, kMagic, 4);
  PutLE(out + 4, kVersion, 2);
  PutLE(out + 6, static_cast<uint16_t>(r.kind | kReplyFlag), 2);
  PutLE(out + 8, static_cast<uint32_t>(r.status), 4);
  PutLE(out + 12, r.size, 4);
  std::memcpy(out + 16, r.text, kReplyTextSize);
  out[kReplySize - 1] = 0;
}

inline bool DecodeReply(const uint8_t* in, size_t size, Reply* r) {
  if (size != kReplySize || GetLE(in, 4) != kMagic || GetLE(in + 4, 2) != kVersion) return false;
  uint16_t kind = static_cast<uint16_t>(GetLE(in + 6, 2));
  if ((kind & kReplyFlag) == 0) return false;
  r->kind = static_cast<uint16_t>(kind & ~kReplyFlag);
  r->status = static_cast<int32_t>(GetLE(in + 8, 4));
  r->size = GetLE(in + 12, 4);
  std::memcpy(r->text, in + 16, kReplyTextSize);
  r->text[kReplyTextSize - 1] = 0;
  return true;
}

// A description's four strings as they travel (encoding by its name).
struct Description {
  int32_t streamId = 0;
  std::string_view name;
  std::string_view encoding;
  std::string_view layout;
  std::string_view units;
};

// Encodes a kDescribe message into `out` (room for kMaxDescribeSize bytes);
// 0 when a string is longer than a u16 or the whole would not fit.
inline size_t EncodeDescribe(const Description& d, uint8_t* out) {
  const std::string_view parts[] = {d.name, d.encoding, d.layout, d.units};
  size_t size = kRequestSize + 4;
  for (std::string_view part : parts) {
    if (part.size() > 0xffff) return 0;
    size += 2 + part.size();
  }
  if (size > kMaxDescribeSize) return 0;
  Request header;
  header.kind = kDescribe;
  EncodeRequest(header, out);
  PutLE(out + kRequestSize, static_cast<uint32_t>(d.streamId), 4);
  size_t at = kRequestSize + 4;
  for (std::string_view part : parts) {
    PutLE(out + at, static_cast<uint32_t>(part.size()), 2);
    if (!part.empty()) std::memcpy(out + at + 2, part.data(), part.size());
    at += 2 + part.size();
  }
  return size;
}

// Null when `in` is a well-formed kDescribe message (then *d points into
// `in`), else what is wrong with it. Every length is checked against the
// bytes received before it is used.
inline const char* DecodeDescribe(const uint8_t* in, size_t size, Description* d) {
  if (size < kRequestSize + 4) return "a describe message is too short";
  if (size > kMaxDescribeSize) return "a describe message is at most 12288 bytes";
  if (GetLE(in, 4) != kMagic) return "not a bus request (bad magic)";
  if (GetLE(in + 4, 2) != kVersion)
    return "unsupported bus protocol version (this daemon speaks 1)";
  if (GetLE(in + 6, 2) != kDescribe) return "not a describe message";
  if (GetLE(in + 8, 4) != 0 || GetLE(in + 12, 4) != 0) return "reserved request bytes are not zero";
  d->streamId = static_cast<int32_t>(GetLE(in + kRequestSize, 4));
  std::string_view* parts[] = {&d->name, &d->encoding, &d->layout, &d->units};
  size_t at = kRequestSize + 4;
  for (std::string_view* part : parts) {
    if (size - at < 2) return "a describe message ends inside a string's length";
    const size_t n = GetLE(in + at, 2);
    at += 2;
    if (size - at < n) return "a describe message ends inside a string";
    *part = std::string_view(reinterpret_cast<const char*>(in + at), n);
    at += n;
  }
  if (at != size) return "a describe message has bytes after its units";
  return nullptr;
}

}  // namespace quorl::bus

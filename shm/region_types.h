// Region type codes and the RequestInfo record of the region exchange.
//
//   RequestInfo, 12 bytes, little-endian words
//   +------------+-------------------+------------------------+
//   | type (i32) | notify OID (u32)  | notify selector (u32)  |
//   +------------+-------------------+------------------------+
//   0            4                   8                        12
//
// Example: a request for type 4 from object 0x1234 to be delivered to its
// selector 11 is 04 00 00 00 34 12 00 00 0B 00 00 00.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace quorl {

// The `type` word of an exchanged region's header (streams/format.h).
constexpr int32_t kRegionTypeStreams3 = 3;  // packet stream regions of other modules
constexpr int32_t kRegionTypeStreams4 = 4;
constexpr int32_t kRegionTypeStreams6 = 6;
constexpr int32_t kRegionTypeOwn = 7;  // Quorl's own region (its status stream)

// True for the types whose stream sets Quorl drains: 3, 4 and 6.
constexpr bool IsDrainedRegionType(int32_t type) {
  return type == kRegionTypeStreams3 || type == kRegionTypeStreams4 || type == kRegionTypeStreams6;
}

// A request for the newest region of `type`, to be delivered at `notifyEntry`.
struct RequestInfo {
  int32_t type = 0;
  EntryAddress notifyEntry;
};

constexpr size_t kRequestInfoSize = 12;
constexpr size_t kRequestTypeOffset = 0;
constexpr size_t kRequestOidOffset = 4;
constexpr size_t kRequestSelectorOffset = 8;

static_assert(sizeof(RequestInfo) == kRequestInfoSize);
static_assert(offsetof(RequestInfo, notifyEntry) == kRequestOidOffset);
static_assert(sizeof(EntryAddress) == 8 && offsetof(EntryAddress, selector) == 4);

// The record's 12 bytes, little-endian whatever the machine's order.
inline void EncodeRequestInfo(const RequestInfo& r, uint8_t out[kRequestInfoSize]) {
  const uint32_t words[3] = {static_cast<uint32_t>(r.type), r.notifyEntry.oid,
                             r.notifyEntry.selector};
  for (int w = 0; w < 3; ++w) {
    for (int i = 0; i < 4; ++i) out[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  }
}

inline RequestInfo DecodeRequestInfo(const uint8_t in[kRequestInfoSize]) {
  uint32_t words[3];
  for (int w = 0; w < 3; ++w) {
    words[w] = static_cast<uint32_t>(in[4 * w]) | static_cast<uint32_t>(in[4 * w + 1]) << 8 |
               static_cast<uint32_t>(in[4 * w + 2]) << 16 |
               static_cast<uint32_t>(in[4 * w + 3]) << 24;
  }
  RequestInfo r;
  r.type = static_cast<int32_t>(words[0]);
  r.notifyEntry = EntryAddress{words[1], words[2]};
  return r;
}

}  // namespace quorl

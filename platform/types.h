// Records shared by every platform interface: object ids, entry addresses,
// clock readings and the status convention.
#pragma once

#include <cstdint>

namespace quorl {

// Object id. Every object that the kernel can run has one; 0 is never used.
using OID = uint32_t;
using Selector = uint32_t;

// Names one entry of one object: the kernel delivers a message here.
struct EntryAddress {
  OID oid = 0;
  Selector selector = 0;
  friend bool operator==(const EntryAddress&, const EntryAddress&) = default;
};

// A reading of the platform clock. Callers combine it as
// seconds * 1000000 + useconds in unsigned 32-bit arithmetic.
struct ClockTime {
  uint32_t seconds = 0;
  uint32_t useconds = 0;
};

// Status results of the life-cycle, framework and connection operations.
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusFail = 2;

// Ready codes of an observer's ready signal.
constexpr int32_t kReady = 3;
constexpr int32_t kNotReady = 4;

// The system's event record handed to the life-cycle operations. The module
// does not read it.
struct OSystemEvent {
  int32_t reserved = 0;
};

}  // namespace quorl

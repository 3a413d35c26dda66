// The one message record that the kernel queues and delivers to entries.
//
// A message is addressed to an EntryAddress. What else it carries depends on
// its kind; unused fields are zero. Messages are copied by value into the
// kernel's FIFO, so they hold no owning pointers: a framework message points
// at a Channel, which the framework keeps alive for the life of the process.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace quorl {

struct Channel;  // platform/framework.h

enum class MessageKind : uint8_t {
  kPlain,          // an entry with no payload (life cycle, tests)
  kConnect,        // a subject-observer connection was made (code 1) or broken (code 0)
  kReady,          // an observer's ready signal reached a subject (code: kReady/kNotReady)
  kNotify,         // a subject delivered items to an observer
  kTimer,          // a timer requested with RequestTimerMessage expired
  kIPCompletion,   // the TCP/IP stack completed an asynchronous request
};

// Endpoint handle of the TCP/IP stack: two words, zero before one exists.
struct Endpoint {
  uint32_t w0 = 0;
  uint32_t w1 = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// What a completed TCP/IP stack request carries back to its completion entry.
struct IPCompletion {
  int32_t code = 0;   // request code (see platform/ipstack.h)
  int32_t value = 0;  // the completion value given with the request
  int32_t error = 0;  // 0 means success
  Endpoint endpoint;
};

struct Message {
  EntryAddress target;
  MessageKind kind = MessageKind::kPlain;
  OID sender = 0;              // object that caused the message (the peer's OID for kConnect)
  Channel* channel = nullptr;  // kConnect, kReady, kNotify
  int32_t code = 0;            // kConnect: 1 connect, 0 disconnect; kReady: ready code
  uint32_t eventId = 0;        // kTimer: the id RequestTimerMessage returned
  IPCompletion ip;             // kIPCompletion
};

}  // namespace quorl

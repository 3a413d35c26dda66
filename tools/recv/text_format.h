// How quorl-recv writes a packet as text: JSON lines and escaped text lines.
// Every function appends to *out, so a caller that reuses one string
// allocates nothing once it has grown to its working size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/decoder.h"

namespace quorl::recv {

// Standard base64 (RFC 4648) with padding.
void AppendBase64(const uint8_t* data, size_t size, std::string* out);

// Printable ASCII stays as it is; a backslash becomes "\\"; tab, line feed
// and carriage return become "\t", "\n", "\r"; every other byte "\xHH".
void AppendEscaped(const uint8_t* data, size_t size, std::string* out);

// One JSON object and a line end, keys always in this order:
// {"sender":1,"stream":190,"size":5,"timestamp":123,"payload":"aGVsbG8="}
void AppendJsonLine(const host::Packet& packet, std::string* out);

}  // namespace quorl::recv

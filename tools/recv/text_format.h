// How quorl-recv writes a packet as text: JSON lines and escaped text lines.
// Every function appends to *out, so a caller that reuses one string
// allocates nothing once it has grown to its working size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/decoder.h"
#include "host/json_schema.h"
#include "host/json_text.h"
#include "host/session.h"
#include "tools/common/text_escape.h"

namespace quorl::recv {

// Standard base64 (RFC 4648) with padding, as the JSON messages use it.
using host::AppendBase64;

// A packet's bytes as one line (tools/common/text_escape.h).
using cli::AppendEscaped;

// A producer's string (a stream name, a layout, units) for a terminal:
// well-formed UTF-8 of printable characters stays as it is; a backslash
// becomes "\\", and each control character (C0, DEL, C1) or byte of an
// invalid sequence "\xHH", so that no escape sequence reaches the terminal.
void AppendPrintable(std::string_view text, std::string* out);
// The same, as a new string.
std::string Printable(std::string_view text);

// One JSON object and a line end, keys always in this order:
// {"sender":1,"stream":190,"size":5,"timestamp":123,"payload":"aGVsbG8="}
void AppendJsonLine(const host::Packet& packet, std::string* out);

// The same keys, then what the session knows of the packet, as
// host::AppendJsonLine writes them (host/json_text.h): "name", "t_robot_us",
// "t_utc", "t_recv" (`recvMicros`) and "fields" when its encoding gives
// them.
void AppendJsonLine(const host::SessionPacket& packet, uint64_t recvMicros, std::string* out);

// The JSON text every tool writes.
using host::AppendJsonString;
using host::AppendUtcMicros;
using host::AppendUtcNanos;
inline void AppendLossLine(uint8_t stream, std::string_view name, uint64_t lost,
                           uint64_t lostTotal, std::string* out, uint64_t decimated = 0,
                           uint64_t decimatedTotal = 0) {
  host::AppendJsonLossLine(stream, name, lost, lostTotal, out, decimated, decimatedTotal);
}

}  // namespace quorl::recv

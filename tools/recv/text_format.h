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
#include "host/session.h"

namespace quorl::recv {

// Standard base64 (RFC 4648) with padding, as the JSON messages use it.
using host::AppendBase64;

// Printable ASCII stays as it is; a backslash becomes "\\"; tab, line feed
// and carriage return become "\t", "\n", "\r"; every other byte "\xHH".
void AppendEscaped(const uint8_t* data, size_t size, std::string* out);

// One JSON object and a line end, keys always in this order:
// {"sender":1,"stream":190,"size":5,"timestamp":123,"payload":"aGVsbG8="}
void AppendJsonLine(const host::Packet& packet, std::string* out);

// The same keys, then what the session knows of the packet:
//   "name": the stream's name, or null without one;
//   "t_robot_us": the stamp unwrapped to the robot's 64-bit microseconds;
//   "t_utc": that time on UTC, or null before the daemon's clock is known;
//   "t_recv": `recv_micros` (microseconds since the Unix epoch);
//   "fields": the decoded payload, only when its encoding gives fields.
void AppendJsonLine(const host::SessionPacket& packet, uint64_t recv_micros, std::string* out);

// A loss line: {"stream":77,"name":"imu/accel","lost":3,"lost_total":10}
// ("name" null without one).
void AppendLossLine(uint8_t stream, std::string_view name, uint64_t lost, uint64_t lost_total,
                    std::string* out);

// `text` as a JSON string, quotes included.
void AppendJsonString(std::string_view text, std::string* out);

// RFC 3339 on UTC with microseconds, e.g. "2026-12-23T16:01:10.123456Z",
// for nanoseconds or microseconds since the Unix epoch (earlier times too).
void AppendUtcNanos(int64_t nanos, std::string* out);
void AppendUtcMicros(int64_t micros, std::string* out);

}  // namespace quorl::recv

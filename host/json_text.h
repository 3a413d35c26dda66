// The JSON text every host output writes: strings a producer named, json
// payloads passed on, numbers of decoded fields, UTC times, and the packet
// line of quorl-recv --jsonl and `python3 -m quorl tail`. Every tool writes
// through these, so that no output escapes a producer's bytes differently
// from another.
//
// Invariant: nothing appended here holds a raw byte below 0x20 or an invalid
// UTF-8 sequence, so one appended value never ends a JSON line early or
// forges another.
//
// Thread safety: all functions are pure. Each appends to a string the caller
// keeps and reuses, so none allocates per packet once that string has grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorl::host {

// `text` as a JSON string, quotes included: '"', '\' and control bytes
// escaped, each invalid UTF-8 sequence replaced by U+FFFD.
void AppendJsonString(std::string_view text, std::string* out);

// The length of the well-formed UTF-8 sequence that text[0, size) begins
// with (1 for ASCII; no overlong form, no surrogate, at most U+10FFFF), or
// 0 when it begins with none.
size_t Utf8Length(const uint8_t* text, size_t size);

// Deepest nesting of arrays and objects AppendCompactJsonObject passes on.
constexpr size_t kMaxJsonDepth = 128;

// Appends data[0, size) without the whitespace between its tokens when it is
// exactly one JSON object (RFC 8259, whitespace around it allowed): strings
// valid UTF-8 without raw control bytes and without lone surrogate escapes,
// nesting at most kMaxJsonDepth. Every byte of the range is read, a NUL
// included (it is invalid JSON), and nothing past it. Otherwise appends
// nothing and returns false.
bool AppendCompactJsonObject(const uint8_t* data, size_t size, std::string* out);

// A decoded floating-point field: the shortest text that reads back as the
// same value (of a float when `single`), always with a fraction or an
// exponent so that a reader takes it for a number with a fraction ("0.0",
// "1e+20"); "null" when it is not finite.
void AppendJsonFloat(double value, bool single, std::string* out);

// RFC 3339 on UTC with microseconds, e.g. "2026-12-23T16:01:10.123456Z",
// for nanoseconds or microseconds since the Unix epoch (earlier times too).
void AppendUtcNanos(int64_t nanos, std::string* out);
void AppendUtcMicros(int64_t micros, std::string* out);

// One packet as a JSON line, keys in this order:
//   {"sender":1,"stream":190,"size":5,"timestamp":123,"payload":"aGVsbG8=",
//    "name":"demo/log","t_robot_us":123,"t_utc":"...Z","t_recv":"...Z",
//    "fields":{...}}
// "name" null without one, "t_utc" null before the daemon's clock is known,
// "t_host" (after "t_utc") the robot time on the host's clock, only when an
// estimate exists (host/session.h), "t_recv" the receive time in
// microseconds since the Unix epoch, "fields" only when the packet has them
// (already JSON text).
struct JsonLinePacket {
  uint8_t sender = 0;
  uint8_t stream = 0;
  uint32_t timestamp = 0;
  const uint8_t* payload = nullptr;
  uint32_t size = 0;
  std::string_view name;
  uint64_t robotUs = 0;
  bool hasUtc = false;
  int64_t utcNs = 0;
  bool hasHost = false;  // "t_host" follows "t_utc" only when set
  int64_t hostUs = 0;
  uint64_t recvMicros = 0;
};
// Everything up to "t_recv"'s value; the caller then appends `,"fields":...`
// if it has them and AppendJsonLineEnd.
void AppendJsonLineHead(const JsonLinePacket& packet, std::string* out);
void AppendJsonLineEnd(std::string* out);
// The whole line; `fields` empty when the packet has none.
void AppendJsonLine(const JsonLinePacket& packet, std::string_view fields, std::string* out);

// A loss line: {"stream":77,"name":"imu/accel","lost":3,"lost_total":10}
// ("name" null without one), line end included. Packets a hub skipped for
// a rate cap since the last line, when there were any, follow as
// ,"decimated":60,"decimated_total":100; without them the line is as above.
void AppendJsonLossLine(uint8_t stream, std::string_view name, uint64_t lost, uint64_t lostTotal,
                        std::string* out, uint64_t decimated = 0, uint64_t decimatedTotal = 0);

}  // namespace quorl::host

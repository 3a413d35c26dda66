/*
 * Turns packets, loss counts and times into text appended to the caller's string. Both
 * AppendJsonLine overloads start with AppendPacketKeys, which leaves the object open so that each
 * can add its own keys before the closing brace. Names go through AppendName to AppendJsonString,
 * and nanoseconds are floored to microseconds before AppendUtcMicros formats them.
 */
#include "tools/recv/text_format.h"

#include <cstdio>
#include <ctime>

#include "net/meta_format.h"

namespace quorl::recv {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void AppendEscaped(const uint8_t* data, size_t size, std::string* out) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t c = data[i];
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out->push_back(static_cast<char>(c));
        } else {
          out->append("\\x");
          // High half first: 0xe9 gives index 14, then 9, so "\xe9".
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        }
    }
  }
}

namespace {

void AppendPacketKeys(const host::Packet& packet, std::string* out) {
  out->append("{\"sender\":").append(std::to_string(packet.sender));
  out->append(",\"stream\":").append(std::to_string(packet.stream));
  out->append(",\"size\":").append(std::to_string(packet.size));
  out->append(",\"timestamp\":").append(std::to_string(packet.timestamp));
  out->append(",\"payload\":\"");
  // Base64 has no quote or backslash, so it needs no escaping between the quotes.
  AppendBase64(packet.payload, packet.size, out);
  out->push_back('"');
}

void AppendName(std::string_view name, std::string* out) {
  if (name.empty()) {
    out->append("null");
  } else {
    AppendJsonString(name, out);
  }
}

}  // namespace

void AppendJsonLine(const host::Packet& packet, std::string* out) {
  AppendPacketKeys(packet, out);
  out->append("}\n");
}

void AppendJsonLine(const host::SessionPacket& packet, uint64_t recv_micros, std::string* out) {
  AppendPacketKeys(packet.packet, out);
  out->append(",\"name\":");
  AppendName(packet.name, out);
  out->append(",\"t_robot_us\":").append(std::to_string(packet.robotUs));
  out->append(",\"t_utc\":");
  if (packet.hasUtc) {
    out->push_back('"');
    AppendUtcNanos(packet.utcNs, out);
    out->push_back('"');
  } else {
    out->append("null");
  }
  out->append(",\"t_recv\":\"");
  AppendUtcMicros(static_cast<int64_t>(recv_micros), out);
  out->push_back('"');
  // Remembers the length so that, when AppendJson returns false, the key and anything appended
  // after it are removed and the object stays well formed.
  const size_t before = out->size();
  out->append(",\"fields\":");
  if (!packet.fields.AppendJson(out)) out->resize(before);
  out->append("}\n");
}

void AppendLossLine(uint8_t stream, std::string_view name, uint64_t lost, uint64_t lost_total,
                    std::string* out) {
  // The uint8_t is promoted to int, so stream 77 prints as 77, not as a character.
  out->append("{\"stream\":").append(std::to_string(stream));
  out->append(",\"name\":");
  AppendName(name, out);
  out->append(",\"lost\":").append(std::to_string(lost));
  out->append(",\"lost_total\":").append(std::to_string(lost_total));
  out->append("}\n");
}

void AppendJsonString(std::string_view text, std::string* out) {
  // The first pass only measures; the second fills the room made for it. resize may move the
  // storage, so `text` must not point into *out.
  const size_t need = meta::EncodeJsonString(text, nullptr, 0);
  const size_t at = out->size();
  out->resize(at + need);
  meta::EncodeJsonString(text, reinterpret_cast<uint8_t*>(out->data() + at), need);
}

void AppendUtcMicros(int64_t micros, std::string* out) {
  // Floor division, so that a time before 1970 still has its fraction in
  // [0, 1 s).
  int64_t seconds = micros / 1'000'000;
  int64_t fraction = micros % 1'000'000;
  // Division truncates toward zero: -1 gives second 0 and fraction -1, which become second -1 and
  // fraction 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // A four-digit year takes 27 characters; the widest year an int64_t of microseconds can reach
  // adds only three.
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<int>(fraction));
  if (n > 0) out->append(text, static_cast<size_t>(n));
}

void AppendUtcNanos(int64_t nanos, std::string* out) {
  int64_t micros = nanos / 1000;
  // -1001 divides to -1 with remainder -1 and steps down to -2; -1000 has no remainder and stays
  // at -1.
  if (nanos % 1000 < 0) --micros;
  AppendUtcMicros(micros, out);
}

}  // namespace quorl::recv

#include "tools/recv/text_format.h"

namespace quorl::recv {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

void AppendBase64(const uint8_t* data, size_t size, std::string* out) {
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out->push_back(kBase64[(v >> shift) & 63]);
  }
  if (i == size) return;
  const uint32_t v = (uint32_t{data[i]} << 16) | (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0);
  out->push_back(kBase64[(v >> 18) & 63]);
  out->push_back(kBase64[(v >> 12) & 63]);
  out->push_back(i + 1 < size ? kBase64[(v >> 6) & 63] : '=');
  out->push_back('=');
}

void AppendEscaped(const uint8_t* data, size_t size, std::string* out) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t c = data[i];
    switch (c) {
      case '\\': out->append("\\\\"); break;
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out->push_back(static_cast<char>(c));
        } else {
          out->append("\\x");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        }
    }
  }
}

void AppendJsonLine(const host::Packet& packet, std::string* out) {
  out->append("{\"sender\":").append(std::to_string(packet.sender));
  out->append(",\"stream\":").append(std::to_string(packet.stream));
  out->append(",\"size\":").append(std::to_string(packet.size));
  out->append(",\"timestamp\":").append(std::to_string(packet.timestamp));
  out->append(",\"payload\":\"");
  AppendBase64(packet.payload, packet.size, out);
  out->append("\"}\n");
}

}  // namespace quorl::recv

/*
 * Appends packets as JSON lines and producers' strings as printable text, growing the caller's
 * string in both cases. AppendPrintable walks its input one UTF-8 sequence at a time, and a JSON
 * line is the packet's keys with the closing brace put after them.
 */
#include "tools/recv/text_format.h"


namespace quorl::recv {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void AppendPrintable(std::string_view text, std::string* out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    const size_t n = host::Utf8Length(bytes + at, text.size() - at);
    const uint8_t c = bytes[at];
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
    const bool control =
        n == 1 ? (c < 0x20 || c == 0x7f) : n == 2 && c == 0xC2 && bytes[at + 1] < 0xA0;
    if (n == 0 || control) {
      // An invalid byte is escaped alone and decoding resumes at the next one, so ff c3 28 gives
      // \xff\xc3( and keeps the parenthesis. A C1 control has both its bytes escaped.
      const size_t bad = n == 0 ? 1 : n;
      for (size_t i = 0; i < bad; ++i) {
        out->append("\\x");
        out->push_back(kHex[bytes[at + i] >> 4]);
        out->push_back(kHex[bytes[at + i] & 15]);
      }
      at += bad;
    } else if (c == '\\') {
      out->append("\\\\");
      ++at;
    } else {
      out->append(text.substr(at, n));
      at += n;
    }
  }
}

std::string Printable(std::string_view text) {
  std::string out;
  AppendPrintable(text, &out);
  return out;
}

namespace {

// Leaves the object open: the caller adds the closing brace.
void AppendPacketKeys(const host::Packet& packet, std::string* out) {
  out->append("{\"sender\":").append(std::to_string(packet.sender));
  out->append(",\"stream\":").append(std::to_string(packet.stream));
  out->append(",\"size\":").append(std::to_string(packet.size));
  out->append(",\"timestamp\":").append(std::to_string(packet.timestamp));
  out->append(",\"payload\":\"");
  AppendBase64(packet.payload, packet.size, out);
  out->push_back('"');
}

}  // namespace

void AppendJsonLine(const host::Packet& packet, std::string* out) {
  AppendPacketKeys(packet, out);
  out->append("}\n");
}


}  // namespace quorl::recv

#include "tools/recv/text_format.h"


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
  AppendBase64(packet.payload, packet.size, out);
  out->push_back('"');
}

}  // namespace

void AppendJsonLine(const host::Packet& packet, std::string* out) {
  AppendPacketKeys(packet, out);
  out->append("}\n");
}

void AppendJsonLine(const host::SessionPacket& packet, uint64_t recv_micros, std::string* out) {
  host::JsonLinePacket line;
  line.sender = packet.packet.sender;
  line.stream = packet.packet.stream;
  line.timestamp = packet.packet.timestamp;
  line.payload = packet.packet.payload;
  line.size = packet.packet.size;
  line.name = packet.name;
  line.robotUs = packet.robotUs;
  line.hasUtc = packet.hasUtc;
  line.utcNs = packet.utcNs;
  line.recvMicros = recv_micros;
  host::AppendJsonLineHead(line, out);
  const size_t before = out->size();
  out->append(",\"fields\":");
  if (!packet.fields.AppendJson(out)) out->resize(before);
  host::AppendJsonLineEnd(out);
}

}  // namespace quorl::recv

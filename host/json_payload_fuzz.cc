// libFuzzer target: a json stream's payload and its stream's name, through
// every output that passes them on: the packet's fields (the session), the
// JSON message of MCAP files and the bridge, the JSON line of quorl-recv
// --jsonl and of the C interface (the Python package). Whatever the bytes,
// each output must be JSON that a strict parser reads whole, hold no raw
// control byte, and pass the payload on only when it is one JSON object,
// reading back as that object; otherwise the payload goes as bytes.
//
// Input: byte 0 says how many of the following bytes are the name; the rest
// is the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/json_schema.h"
#include "host/json_text.h"
#include "host/quorl_host.h"
#include "host/session.h"

namespace {

using Json = nlohmann::json;

void Require(bool ok) {
  if (!ok) std::abort();
}

// Parses `text` strictly (the whole of it); aborts when it is not JSON.
Json Parse(std::string_view text) {
  Require(text.find('\0') == std::string_view::npos);
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  Require(!j.is_discarded());
  return j;
}

void RequireNoControlBytes(std::string_view text, bool lineEnd) {
  for (size_t i = 0; i < text.size(); ++i) {
    const bool end = lineEnd && i + 1 == text.size() && text[i] == '\n';
    Require(end || static_cast<unsigned char>(text[i]) >= 0x20);
  }
}

size_t Depth(const Json& j) {
  size_t deepest = 0;
  if (j.is_structured()) {
    for (const Json& e : j) deepest = std::max(deepest, Depth(e));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t nameSize = std::min<size_t>(data[0] % 32, size - 1);
  const std::string name(reinterpret_cast<const char*>(data + 1), nameSize);
  const uint8_t* payload = data + 1 + nameSize;
  const size_t payloadSize = size - 1 - nameSize;
  const std::string_view input(reinterpret_cast<const char*>(payload), payloadSize);

  quorl::host::StreamInfo info;
  info.wire = 55;
  info.id = 55;
  info.name = name;
  info.encodingName = "json";
  info.encoding = quorl::Encoding::kJson;
  quorl::host::SessionPacket p;
  p.packet = {1, 55, static_cast<uint32_t>(payloadSize), 123, payload};
  p.info = &info;
  p.name = info.name;
  p.robotUs = 123;
  p.fields = quorl::host::Fields(quorl::host::Fields::Kind::kJson, nullptr, payload, payloadSize);

  // The fields: passed on only as the same object, compact.
  std::string fields;
  const bool passed = p.fields.AppendJson(&fields);
  if (passed) {
    RequireNoControlBytes(fields, false);
    // JSON has no range for numbers, but this oracle's parser refuses those
    // a double cannot hold (1e400) even when only asked whether the text is
    // JSON: such an object is passed on as written, and nothing below can be
    // checked against that parser.
    if (Json::parse(input.begin(), input.end(), nullptr, false).is_discarded()) return 0;
    const Json out = Parse(fields);
    Require(out.is_object());
    Require(out == Parse(input));
    Require(fields.size() <= input.size());  // only whitespace is left out
  } else {
    Require(fields.empty());
    // A strict parser's object is refused only for its depth.
    if (input.find('\0') == std::string_view::npos) {
      const Json j = Json::parse(input.begin(), input.end(), nullptr, false);
      if (!j.is_discarded() && j.is_object()) Require(Depth(j) > quorl::host::kMaxJsonDepth);
    }
  }

  // MCAP and the bridge: one object, the payload's or its bytes.
  std::string message;
  quorl::host::AppendMessageJson(p, &message);
  RequireNoControlBytes(message, false);
  const Json m = Parse(message);
  Require(m.is_object());
  if (passed) {
    Require(message == fields);
  } else {
    std::string bytes;
    quorl::host::AppendBase64(payload, payloadSize, &bytes);
    Require(m == Json({{"_bytes", bytes}}));
  }

  // quorl-recv --jsonl's line, and the same through the C interface.
  quorl::host::JsonLinePacket line;
  line.sender = 1;
  line.stream = 55;
  line.timestamp = 123;
  line.payload = payload;
  line.size = static_cast<uint32_t>(payloadSize);
  line.name = name;
  line.robotUs = 123;
  std::string text;
  quorl::host::AppendJsonLine(line, fields, &text);
  RequireNoControlBytes(text, true);
  Require(!text.empty() && text.back() == '\n');
  const Json l = Parse(std::string_view(text).substr(0, text.size() - 1));
  Require(l.is_object() && l.contains("payload") && l.contains("name"));
  Require(l.contains("fields") == passed);
  Require(name.empty() ? l["name"].is_null() : l["name"].is_string());

  std::string arena(reinterpret_cast<const char*>(payload), payloadSize);
  arena += fields;
  quorl_host_packet c{};
  c.t_robot_us = 123;
  c.timestamp = 123;
  c.size = static_cast<uint32_t>(payloadSize);
  c.fields_offset = static_cast<uint32_t>(payloadSize);
  c.fields_size = static_cast<uint32_t>(fields.size());
  c.sender = 1;
  c.stream = 55;
  c.has_fields = passed ? 1 : 0;
  std::string viaC(text.size(), '\0');
  size_t length = 0;
  Require(quorl_host_json_line(&c, reinterpret_cast<const uint8_t*>(arena.data()), name.data(),
                               name.size(), 0, viaC.data(), viaC.size(), &length) == QUORL_HOST_OK);
  Require(length == text.size() && viaC == text);
  return 0;
}

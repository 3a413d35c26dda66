/*
 * Turns a stream's catalog entry into a JSON Schema and its packets into the JSON messages that
 * schema describes. ShapeOf makes the choice between fields, log line and bytes, and both
 * SchemaFor and AppendMessageJson switch on its answer, so the two agree for the same entry. The
 * keys themselves are written twice, once in the schema text and once in the message code, and
 * have to be changed together. Schemas come back as new strings, while messages are appended to
 * the caller's string.
 */
#include "host/json_schema.h"

#include <string_view>

#include "host/json_text.h"

namespace quorl::host {

namespace {

void AppendString(std::string_view text, std::string* out) { AppendJsonString(text, out); }

void AppendNumber(uint64_t value, std::string* out) { out->append(std::to_string(value)); }

// The schema of one element of a numeric field.
std::string_view ElementSchema(FieldType type) {
  // Each result is a run of members without braces, so AppendFieldSchema can place it inside an
  // array's items or directly in a field's own object and still add a description after it.
  switch (type) {
    case FieldType::kU8:
      return R"("type":"integer","minimum":0,"maximum":255)";
    case FieldType::kU16:
      return R"("type":"integer","minimum":0,"maximum":65535)";
    case FieldType::kU32:
      return R"("type":"integer","minimum":0,"maximum":4294967295)";
    case FieldType::kU64:
      return R"("type":"integer","minimum":0,"maximum":18446744073709551615)";
    case FieldType::kI8:
      return R"("type":"integer","minimum":-128,"maximum":127)";
    case FieldType::kI16:
      return R"("type":"integer","minimum":-32768,"maximum":32767)";
    case FieldType::kI32:
      return R"("type":"integer","minimum":-2147483648,"maximum":2147483647)";
    case FieldType::kI64:
      return R"("type":"integer","minimum":-9223372036854775808,"maximum":9223372036854775807)";
    // Viewers read "number" and not every one reads a list of types, so a
    // non-finite value (written as null) is said in prose only.
    case FieldType::kF32:
    case FieldType::kF64:
      return R"("type":"number")";
    case FieldType::kChar:
      break;
  }
  return R"("type":"string")";
}

void AppendFieldSchema(const LayoutField& field, std::string* out) {
  out->push_back('{');
  const bool real = field.type == FieldType::kF32 || field.type == FieldType::kF64;
  // The char test comes before the array test, so text is described as one string of limited
  // length and not as an array of single characters.
  if (field.type == FieldType::kChar) {
    out->append(R"("type":"string","maxLength":)");
    AppendNumber(field.count, out);
  } else if (field.array) {
    out->append(R"("type":"array","items":{)").append(ElementSchema(field.type));
    // Equal bounds fix the length: a count of 3 gives minItems 3 and maxItems 3.
    out->append(R"(},"minItems":)");
    AppendNumber(field.count, out);
    out->append(R"(,"maxItems":)");
    AppendNumber(field.count, out);
  } else {
    out->append(ElementSchema(field.type));
  }
  // The description is the type name, then the optional parts in order: an array of 3 floats with
  // the unit m/s ends in "[3], m/s; null when not finite".
  std::string description(FieldTypeName(field.type));
  if (field.array) description.append("[").append(std::to_string(field.count)).append("]");
  if (!field.unit.empty()) description.append(", ").append(field.unit);
  if (real) description.append("; null when not finite");
  out->append(R"(,"description":)");
  AppendString(description, out);
  out->push_back('}');
}

// Both schema builders below put this property last, so it has no trailing comma. Its key has to
// stay the one AppendMessageJson writes when the fields cannot be appended.
constexpr std::string_view kBytesProperty =
    R"("_bytes":{"type":"string","contentEncoding":"base64",)"
    R"("description":"the payload, when it does not hold the fields"})";

std::string StructSchema(const std::string& title, const Layout& layout) {
  std::string out = R"({"title":)";
  AppendString(title, &out);
  out.append(R"(,"type":"object","properties":{)");
  for (const LayoutField& field : layout.fields) {
    AppendString(field.name, &out);
    out.push_back(':');
    AppendFieldSchema(field, &out);
    // A comma may follow the last field too, because kBytesProperty comes next. A layout without
    // fields also gives valid JSON this way.
    out.push_back(',');
  }
  out.append(kBytesProperty).append(R"(},"additionalProperties":false})");
  return out;
}

// The keys of a json payload are not known from the catalog entry, so only _bytes is declared and,
// unlike in StructSchema, additional properties stay allowed.
std::string JsonSchema(const std::string& title) {
  std::string out = R"({"title":)";
  AppendString(title, &out);
  out.append(R"(,"type":"object","properties":{)").append(kBytesProperty).append("}}");
  return out;
}

// The required keys are the ones AppendLog writes into each message; dropping one there would make
// its messages fail this schema.
constexpr std::string_view kLogSchema =
    R"({"title":"foxglove.Log","description":"A text line of the stream","type":"object",)"
    R"("properties":{)"
    R"("timestamp":{"type":"object","title":"time","properties":{)"
    R"("sec":{"type":"integer","minimum":0},)"
    R"("nsec":{"type":"integer","minimum":0,"maximum":999999999}}},)"
    R"("level":{"title":"foxglove.LogLevel","oneOf":[)"
    R"({"title":"UNKNOWN","const":0},{"title":"DEBUG","const":1},{"title":"INFO","const":2},)"
    R"({"title":"WARNING","const":3},{"title":"ERROR","const":4},{"title":"FATAL","const":5}]},)"
    R"("message":{"type":"string"},"name":{"type":"string"},"file":{"type":"string"},)"
    R"("line":{"type":"integer","minimum":0}},"additionalProperties":false,)"
    R"("required":["timestamp","level","message","name","file","line"]})";

constexpr std::string_view kBytesSchema =
    R"({"title":"quorl.Bytes","description":"A packet's bytes","type":"object","properties":{)"
    R"("size":{"type":"integer","minimum":0},)"
    R"("data":{"type":"string","contentEncoding":"base64"}},"required":["size","data"],)"
    R"("additionalProperties":false})";

// AppendLog gives each line this level; the value has to match the INFO constant in kLogSchema.
constexpr uint8_t kLevelInfo = 2;

void AppendLog(const SessionPacket& sp, std::string* out) {
  // The robot's clock before the daemon's UTC is known; floor division keeps
  // nsec in [0, 1 s) for a time before 1970.
  const int64_t ns = sp.hasUtc ? sp.utcNs : static_cast<int64_t>(sp.robotUs * 1000);
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  // Division truncates toward zero, so -1'500'000'000 ns first gives sec -1 and nsec -500'000'000;
  // this step turns them into -2 and 500'000'000.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  // This has to follow the floor step: -1 ns has sec 0 before it and -1 only after it, so an
  // earlier test would let a negative time through.
  if (sec < 0) sec = nsec = 0;  // the schema's time has no sign
  size_t size = sp.packet.size;
  // The size test keeps an empty payload from being read at index -1. A single newline is removed,
  // so "a\n\n" keeps its first one.
  if (size > 0 && sp.packet.payload[size - 1] == '\n') --size;
  out->append(R"({"timestamp":{"sec":)").append(std::to_string(sec));
  out->append(R"(,"nsec":)").append(std::to_string(nsec));
  out->append(R"(},"level":)").append(std::to_string(kLevelInfo));
  out->append(R"(,"message":)");
  AppendString(std::string_view(reinterpret_cast<const char*>(sp.packet.payload), size), out);
  out->append(R"(,"name":)");
  if (sp.info != nullptr && !sp.info->name.empty()) {
    AppendString(sp.info->name, out);
  } else {
    // Passing null selects the numbered form, for example "stream/77" for wire id 77.
    AppendString(TopicOf(nullptr, sp.packet.stream), out);
  }
  out->append(R"(,"file":"","line":0})");
}

}  // namespace

MessageShape ShapeOf(const StreamInfo* info) {
  if (info == nullptr) return MessageShape::kBytes;
  switch (info->encoding) {
    case Encoding::kStruct:
      // Without a usable layout the fields cannot be located in the payload, so the packet is
      // shown as bytes.
      return info->HasLayout() ? MessageShape::kFields : MessageShape::kBytes;
    case Encoding::kJson:
      return MessageShape::kFields;
    case Encoding::kText:
      return MessageShape::kLog;
    case Encoding::kRaw:
    case Encoding::kNone:
      break;
  }
  return MessageShape::kBytes;
}

std::string TopicOf(const StreamInfo* info, uint8_t wire) {
  if (info != nullptr && !info->name.empty()) return info->name;
  return "stream/" + std::to_string(wire);
}

MessageSchema SchemaFor(const StreamInfo* info, uint8_t wire) {
  MessageSchema schema;
  schema.shape = ShapeOf(info);
  switch (schema.shape) {
    case MessageShape::kFields:
      schema.name = TopicOf(info, wire);
      // Reading info needs no null test here, because ShapeOf answers kBytes for a null entry and
      // never kFields.
      schema.text = info->encoding == Encoding::kStruct ? StructSchema(schema.name, info->layout)
                                                        : JsonSchema(schema.name);
      break;
    case MessageShape::kLog:
      schema.name = "foxglove.Log";
      schema.text = kLogSchema;
      break;
    case MessageShape::kBytes:
      schema.name = "quorl.Bytes";
      schema.text = kBytesSchema;
      break;
  }
  return schema;
}

void AppendMessageJson(const SessionPacket& packet, std::string* out) {
  const Packet& p = packet.packet;
  switch (ShapeOf(packet.info)) {
    case MessageShape::kFields:
      // The fallback below writes a complete object of its own, so it depends on AppendJson
      // leaving nothing behind in out when it returns false.
      if (packet.fields.AppendJson(out)) return;
      out->append(R"({"_bytes":")");
      AppendBase64(p.payload, p.size, out);
      out->append("\"}");
      return;
    case MessageShape::kLog:
      AppendLog(packet, out);
      return;
    case MessageShape::kBytes:
      out->append(R"({"size":)").append(std::to_string(p.size));
      out->append(R"(,"data":")");
      AppendBase64(p.payload, p.size, out);
      out->append("\"}");
      return;
  }
}

}  // namespace quorl::host

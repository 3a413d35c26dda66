/*
 * Checks that messages and schemas agree, by parsing both and running a small schema validator,
 * ExpectValid, over each pair. MakeStream builds a catalog entry with a payload, Stream::Packet
 * wraps it as a session packet, and Message turns that into parsed JSON. The tests cover type
 * limits and key order, a table of encodings with their fallbacks, and streams lacking a UTC time,
 * a name or a catalog entry. Expected messages are compared as parsed values, so whitespace and
 * key order matter only where a test reads the keys in order.
 */
#include "host/json_schema.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorl::host {
namespace {

using Json = nlohmann::json;

// The part of JSON Schema that our schemas use, checked strictly: a message
// that breaks its schema fails here as a validator would fail it.
void ExpectValid(const Json& schema, const Json& value, const std::string& path) {
  // Handled before the type lookup, because the log level's schema has oneOf and no "type", and
  // at() throws on a missing key.
  if (schema.contains("oneOf")) {
    bool any = false;
    for (const Json& s : schema["oneOf"]) any = any || (s.contains("const") && s["const"] == value);
    EXPECT_TRUE(any) << path << ": " << value << " is none of " << schema["oneOf"];
    return;
  }
  const std::string type = schema.at("type");
  if (type == "object") {
    // ASSERT leaves only this call, not the test: the caller goes on with the next property. It
    // also stops the code below from treating a non-object as one.
    ASSERT_TRUE(value.is_object()) << path << ": " << value;
    for (const auto& name : schema.value("required", Json::array())) {
      EXPECT_TRUE(value.contains(name)) << path << ": lacks " << name;
    }
    // An absent additionalProperties means open, as in JSON Schema; the schemas of json streams
    // rely on this.
    const bool closed = schema.value("additionalProperties", true) == false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // This check has to precede the lookup below: operator[] on a const Json must not be given a
      // missing key.
      if (!schema["properties"].contains(it.key())) {
        EXPECT_FALSE(closed) << path << ": " << it.key() << " is not in the schema";
        continue;
      }
      ExpectValid(schema["properties"][it.key()], it.value(), path + "." + it.key());
    }
  } else if (type == "array") {
    ASSERT_TRUE(value.is_array()) << path;
    // An array field has a fixed length, so both bounds must equal the size, which is stricter
    // than a range check.
    EXPECT_EQ(value.size(), schema.at("minItems").get<size_t>()) << path;
    EXPECT_EQ(value.size(), schema.at("maxItems").get<size_t>()) << path;
    for (size_t i = 0; i < value.size(); ++i) ExpectValid(schema["items"], value[i], path);
  } else if (type == "integer") {
    ASSERT_TRUE(value.is_number_integer()) << path << ": " << value;
    // Every integer of ours has a lower bound; the upper one is left out
    // only where the type has none of its own (a time's seconds).
    ASSERT_TRUE(schema.contains("minimum")) << path;
    const Json& low = schema["minimum"];
    // The parser stores non-negative integers as unsigned and negative ones as signed, and each is
    // compared in its own type: 18446744073709551615 does not fit int64_t. An unsigned value needs
    // no check against a negative minimum, as it is above it anyway.
    if (value.is_number_unsigned()) {
      if (low.is_number_unsigned()) {
        EXPECT_GE(value.get<uint64_t>(), low.get<uint64_t>()) << path;
      }
      if (schema.contains("maximum")) {
        const Json& high = schema["maximum"];
        EXPECT_TRUE(high.is_number_unsigned() && value.get<uint64_t>() <= high.get<uint64_t>())
            << path << ": " << value << " above " << high;
      }
    } else {
      // The value is negative here, so the minimum must be negative as well: -1 against a minimum
      // of 0 fails because 0 was parsed as unsigned.
      EXPECT_TRUE(low.is_number_integer() && !low.is_number_unsigned() &&
                  value.get<int64_t>() >= low.get<int64_t>())
          << path << ": " << value << " below " << low;
      if (schema.contains("maximum")) {
        EXPECT_LE(value.get<int64_t>(), schema["maximum"].get<int64_t>()) << path;
      }
    }
  } else if (type == "number") {
    // Null passes too, although the schema says only "number", because non-finite values are
    // written that way.
    EXPECT_TRUE(value.is_number() || value.is_null()) << path << ": " << value;
  } else if (type == "string") {
    ASSERT_TRUE(value.is_string()) << path;
    if (schema.contains("maxLength")) {
      // size() counts UTF-8 bytes, never fewer than the characters maxLength speaks of, so a pass
      // here implies a pass in a validator.
      EXPECT_LE(value.get<std::string>().size(), schema["maxLength"].get<size_t>()) << path;
    }
  } else {
    ADD_FAILURE() << path << ": unknown type " << type;
  }
}

// Owns the catalog entry and the payload that Packet's result points into, so a Stream must
// outlive its packets and stay unchanged while they are used.
struct Stream {
  StreamInfo info;
  std::vector<uint8_t> payload;

  SessionPacket Packet(bool hasUtc = true) const {
    SessionPacket sp;
    sp.packet.stream = info.wire;
    sp.packet.size = static_cast<uint32_t>(payload.size());
    sp.packet.payload = payload.data();
    sp.info = &info;
    sp.name = info.name;
    sp.robotUs = 5'000'123;
    sp.hasUtc = hasUtc;
    // Set even when hasUtc is false, so code that ignored the flag would show this time instead of
    // the robot's 5.000123 s.
    sp.utcNs = 1'766'000'000'123'456'789;
    // Other encodings keep a default Fields, as AppendMessageJson reads fields only for the
    // kFields shape.
    if (info.HasLayout()) {
      sp.fields = Fields(Fields::Kind::kStruct, &info.layout, payload.data(), payload.size());
    } else if (info.encoding == Encoding::kJson) {
      sp.fields = Fields(Fields::Kind::kJson, nullptr, payload.data(), payload.size());
    }
    return sp;
  }
};

Stream MakeStream(Encoding encoding, const std::string& name, std::vector<uint8_t> payload,
                  const std::string& layout = "", const std::string& units = "") {
  Stream s;
  s.info.wire = 42;
  s.info.name = name;
  s.info.encoding = encoding;
  s.info.layoutText = layout;
  if (encoding == Encoding::kStruct) {
    // Units are applied only to a layout that parsed. A failure is stored and not asserted, since
    // one case below wants a bad layout.
    DescriptionStatus st = ParseLayout(layout, &s.info.layout);
    if (st.ok()) st = ApplyUnits(units, &s.info.layout);
    s.info.layoutError = st.message;
  }
  s.payload = std::move(payload);
  return s;
}

Json Message(const SessionPacket& sp) {
  // The text already in the string shows up any code that clears or overwrites it. Parsing starts
  // after its five bytes, and malformed JSON throws, which fails the test.
  std::string out = "keep:";
  AppendMessageJson(sp, &out);
  EXPECT_EQ(out.substr(0, 5), "keep:") << "appends, never replaces";
  return Json::parse(out.substr(5));
}

// Each pair is a value and its width in bytes, written low byte first: {0x8000, 2} becomes 00 80.
std::vector<uint8_t> Le(std::initializer_list<std::pair<uint64_t, int>> values) {
  std::vector<uint8_t> out;
  for (auto [v, n] : values) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

TEST(JsonSchemaTest, StructMessagesHoldEveryTypeAtItsLimitsAndMatchTheSchema) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  uint32_t nan_bits;
  std::memcpy(&nan_bits, &nan, 4);
  double half = -0.5;
  uint64_t half_bits;
  std::memcpy(&half_bits, &half, 8);
  // Unsigned fields get all bits set, their maximum; signed ones only the top bit, their minimum,
  // so 0x80 reads as -128 in an i8. Fields follow one another without padding, 50 bytes in all.
  // The 'x' after the zero byte in tag must not show up: the expected string is "ok".
  std::vector<uint8_t> payload = Le({{255, 1}, {65535, 2}, {4294967295u, 4},
                                     {std::numeric_limits<uint64_t>::max(), 8}, {0x80, 1},
                                     {0x8000, 2}, {0x80000000u, 4}, {uint64_t{1} << 63, 8},
                                     {nan_bits, 4}, {half_bits, 8}, {1, 2}, {2, 2}, {'o', 1},
                                     {'k', 1}, {0, 1}, {'x', 1}});
  // Units match fields by position: nine empty entries skip a to nan, and the tenth belongs to
  // real.
  const Stream s = MakeStream(Encoding::kStruct, "imu/all", payload,
                              "u8 a; u16 b; u32 c; u64 d; i8 e; i16 f; i32 g; i64 h; f32 nan; "
                              "f64 real; u16 pair[2]; char tag[4]",
                              "; ; ; ; ; ; ; ; ; m/s^2");
  ASSERT_TRUE(s.info.HasLayout()) << s.info.layoutError;
  const MessageSchema schema = SchemaFor(&s.info, s.info.wire);
  EXPECT_EQ(schema.shape, MessageShape::kFields);
  EXPECT_EQ(schema.name, "imu/all");
  const Json js = Json::parse(schema.text);
  const Json msg = Message(s.Packet());
  ExpectValid(js, msg, "$");
  EXPECT_EQ(msg["d"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(msg["h"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(msg["nan"].is_null());
  EXPECT_EQ(msg["real"], -0.5);
  EXPECT_EQ(msg["pair"], Json::array({1, 2}));
  EXPECT_EQ(msg["tag"], "ok");
  EXPECT_EQ(js["properties"]["real"]["description"], "f64, m/s^2; null when not finite");
  // Keys in layout order in both, so a viewer lists them as the producer
  // wrote them.
  std::string text;
  AppendMessageJson(s.Packet(), &text);
  std::vector<std::string> schema_keys, message_keys;
  // ordered_json keeps keys in document order, while the plain Json type sorts them and would hide
  // a wrong order.
  const auto ordered_schema = nlohmann::ordered_json::parse(schema.text);
  for (const auto& [key, v] : ordered_schema["properties"].items()) schema_keys.push_back(key);
  const auto ordered_message = nlohmann::ordered_json::parse(text);
  for (const auto& [key, v] : ordered_message.items()) message_keys.push_back(key);
  const std::vector<std::string> layout_order = {"a", "b", "c", "d", "e", "f", "g", "h",
                                                 "nan", "real", "pair", "tag"};
  // Equality also proves that the message has no "_bytes" key, so the fallback was not taken.
  EXPECT_EQ(message_keys, layout_order);
  schema_keys.pop_back();  // "_bytes", the fallback, comes last
  EXPECT_EQ(schema_keys, layout_order);
}

TEST(JsonSchemaTest, EveryEncodingHasAShapeASchemaAndValidMessages) {
  struct Case {
    const char* what;
    Stream stream;
    MessageShape shape;
    const char* schema_name;
    const char* message;  // the whole message, as JSON
  };
  // One byte that is not UTF-8, one quote that needs escaping and one line end to strip, all in a
  // single payload.
  const std::vector<uint8_t> text = {'h', 'i', 0xff, '"', '\n'};
  // The two "_bytes" cases keep the shape kFields, because the shape comes from the catalog entry
  // and not the payload. "[1]" is the bytes 5B 31 5D, hence "WzFd"; the short struct has 3 of the
  // 4 bytes a u32 needs.
  const Case cases[] = {
      {"json object, compacted", MakeStream(Encoding::kJson, "cfg", {'{', ' ', '"', 'a', '"', ':', '1', '}'}),
       MessageShape::kFields, "cfg", R"({"a":1})"},
      {"json that is no object keeps its bytes", MakeStream(Encoding::kJson, "cfg", {'[', '1', ']'}),
       MessageShape::kFields, "cfg", R"({"_bytes":"WzFd"})"},
      {"short struct keeps its bytes", MakeStream(Encoding::kStruct, "s", {1, 2, 3}, "u32 seq"),
       MessageShape::kFields, "s", R"({"_bytes":"AQID"})"},
      {"struct with a bad layout is bytes", MakeStream(Encoding::kStruct, "s", {1}, "f16 x"),
       MessageShape::kBytes, "quorl.Bytes", R"({"size":1,"data":"AQ=="})"},
      {"raw", MakeStream(Encoding::kRaw, "cam", {0, 1, 2, 3}), MessageShape::kBytes, "quorl.Bytes",
       R"({"size":4,"data":"AAECAw=="})"},
      {"no encoding", MakeStream(Encoding::kNone, "", {}), MessageShape::kBytes, "quorl.Bytes",
       R"({"size":0,"data":""})"},
      {"text: one line end off, bad UTF-8 replaced", MakeStream(Encoding::kText, "demo/log", text),
       MessageShape::kLog, "foxglove.Log",
       R"({"timestamp":{"sec":1766000000,"nsec":123456789},"level":2,"message":"hi\ufffd\"",
           "name":"demo/log","file":"","line":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MessageSchema schema = SchemaFor(&c.stream.info, c.stream.info.wire);
    EXPECT_EQ(schema.shape, c.shape);
    EXPECT_EQ(ShapeOf(&c.stream.info), c.shape);
    EXPECT_EQ(schema.name, c.schema_name);
    const Json msg = Message(c.stream.Packet());
    EXPECT_EQ(msg, Json::parse(c.message));
    ExpectValid(Json::parse(schema.text), msg, "$");
  }
}

TEST(JsonSchemaTest, TextBeforeTheDaemonsUtcIsOnTheRobotClockAndUnnamedStreamsGetTopics) {
  Stream s = MakeStream(Encoding::kText, "", {'x'});
  // Must come before Packet, which copies the wire id into the packet; the log's name is built
  // from that copy.
  s.info.wire = 7;
  const Json msg = Message(s.Packet(/*hasUtc=*/false));
  // 5,000,123 us is 5,000,123,000 ns, which splits into 5 s and 123,000 ns.
  EXPECT_EQ(msg["timestamp"], Json::parse(R"({"sec":5,"nsec":123000})"));
  EXPECT_EQ(msg["name"], "stream/7");
  EXPECT_EQ(TopicOf(&s.info, 7), "stream/7");
  EXPECT_EQ(TopicOf(nullptr, 200), "stream/200");

  // A packet whose stream the catalog does not name is bytes.
  SessionPacket bare = s.Packet();
  // Only the catalog entry is removed; payload and size stay, and without an entry even a text
  // stream's 'x' (0x78) comes out as base64, "eA==".
  bare.info = nullptr;
  EXPECT_EQ(Message(bare), Json::parse(R"({"size":1,"data":"eA=="})"));
  EXPECT_EQ(SchemaFor(nullptr, 7).name, "quorl.Bytes");
}

}  // namespace
}  // namespace quorl::host

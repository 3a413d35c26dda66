/*
 * Tests the JSON appenders through their output text. Compact wraps AppendCompactJsonObject so
 * that acceptance, refusal and leftover output all show up as one string to compare, and the
 * object tests are built on it. The float and object tests also parse the output with
 * nlohmann::json, as an independent check that it reads back to the same value. The last test
 * compares two whole packet lines byte for byte, which fixes key order as well as content.
 */
#include "host/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace quorl::host {
namespace {

// What AppendCompactJsonObject makes of `in`: its output, or "-" when it
// refused (then it must have appended nothing).
std::string Compact(const std::string& in) {
  // The text already in the string shows whether a refusal restores it; on success its 4
  // characters are cut off before the comparison. Accepted output starts with '{', so "-" cannot
  // be mistaken for it.
  std::string out = "keep";
  const bool ok =
      AppendCompactJsonObject(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &out);
  if (!ok) return out == "keep" ? "-" : "appended on failure: " + out;
  return out.substr(4);
}

TEST(JsonTextTest, CompactObjectPassesValidObjectsWithoutTheirWhitespace) {
  // Escapes and number spellings are expected back unchanged, for example "\/" and "-2.5E-3":
  // whitespace between tokens is the only thing removed, and spaces inside strings stay.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {" {\n}\r\n", "{}"},
      {R"({"a": [1, 2 ,{ }], "s": "x y\" z\\"})", R"({"a":[1,2,{}],"s":"x y\" z\\"})"},
      {R"({"n":[-0,0.5,1e9,-2.5E-3,1E+2,true,false,null]})",
       R"({"n":[-0,0.5,1e9,-2.5E-3,1E+2,true,false,null]})"},
      {R"({"e":"\u0000\n\t\/\ud83d\ude00"})", R"({"e":"\u0000\n\t\/\ud83d\ude00"})"},
      {"{\"u\":\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8\"}",
       "{\"u\":\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8\"}"},
      {"{\"a\":[[[[1]]]]}", "{\"a\":[[[[1]]]]}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Compact(in), want) << in;
}

// Everything that is not exactly one valid UTF-8 JSON object is refused;
// above all a NUL, which a parser that stops at it would take for the end
// while the rest of the bytes still followed.
TEST(JsonTextTest, CompactObjectRefusesEverythingElse) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes, where a plain literal converted to a string would
  // end at the first one. The byte cases near the end are, in order, a byte that is never valid,
  // an overlong '/', an encoded surrogate, a code point above U+10FFFF, a sequence cut short and a
  // byte order mark.
  const std::string cases[] = {
      "{\"a\":1}\0\"\n{\"forged\":true}\n{\"x\":\""s,
      "{\"a\":\"x\0y\"}"s,
      "{\"a\":1}\0"s,
      "",
      "   ",
      "[1,2]",
      "\"text\"",
      "42",
      "{\"a\":1} {}",
      "{\"a\":1}}",
      "{\"a\":",
      "{\"a\" 1}",
      "{a:1}",
      "{\"a\":1,}",
      "{\"a\":[1,]}",
      "{,}",
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":1e}",
      "{\"a\":-}",
      "{\"a\":+1}",
      "{\"a\":NaN}",
      "{\"a\":tru}",
      "{\"a\":nul}",
      "{\"a\":\"unterminated}",
      "{\"a\":\"raw\nline\"}",
      "{\"a\":\"raw\ttab\"}",
      "{\"a\":\"\\x41\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\\udc00\"}",
      "{\"a\":\"\\ud800\\u0041\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xc0\xaf\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xf4\x90\x80\x80\"}",
      "{\"a\":\"\xe2\x82\"}",
      "\xef\xbb\xbf{}",
      "{\"a\":[}",
      "{\"a\":{]}",
  };
  for (const std::string& in : cases) EXPECT_EQ(Compact(in), "-") << nlohmann::json(in).dump();
}

TEST(JsonTextTest, CompactObjectBoundsItsNesting) {
  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  // One bracket is taken off each end, leaving 127 arrays inside the object, which makes exactly
  // the allowed 128 levels. The next case keeps all 128 arrays, and the object makes it 129.
  const std::string inside = "{\"a\":" + deepest.substr(1, deepest.size() - 2) + "}";
  EXPECT_EQ(Compact(inside), inside);
  const std::string deeper = "{\"a\":" + deepest + "}";
  EXPECT_EQ(Compact(deeper), "-");
  // Far deeper than a recursive parser's stack would take.
  EXPECT_EQ(Compact("{\"a\":" + std::string(1 << 20, '[')), "-");
}

// Whatever a producer's bytes, the output is JSON that reads back to the
// same value and holds no raw control byte.
TEST(JsonTextTest, CompactObjectOutputReadsBackAsTheInput) {
  const std::string in = R"({"k": {"x": [1.5, "\n", {"y": null}]}, "z": "é"})";
  const std::string out = Compact(in);
  // Stops the test on a refusal, since "-" is not JSON and parsing it below would throw.
  ASSERT_NE(out, "-");
  EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(in));
  // The "\n" in the raw literal is a backslash and a letter, so no byte below 0x20 is expected in
  // the output.
  for (char c : out) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

TEST(JsonTextTest, FloatsStayFloatsInTheirShortestText) {
  struct Case {
    double value;
    bool single;
    const char* want;
  };
  // The cases cover the sign of zero, whole numbers that need ".0", a float whose widened double
  // has a longer text, exponents, the smallest positive double, and values that are not finite.
  const Case cases[] = {
      {0.0, false, "0.0"},
      {-0.0, true, "-0.0"},
      {1.0, true, "1.0"},
      {-42.0, false, "-42.0"},
      {0.1, false, "0.1"},
      {static_cast<double>(0.1f), true, "0.1"},
      {1e20, false, "1e+20"},
      {1e20, true, "1e+20"},
      {123456789.0, false, "123456789.0"},
      {16777216.0, true, "16777216.0"},
      {5e-324, false, "5e-324"},
      {std::numeric_limits<double>::infinity(), false, "null"},
      {-std::numeric_limits<float>::infinity(), true, "null"},
      {std::nan(""), false, "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonFloat(c.value, c.single, &out);
    EXPECT_EQ(out, c.want) << c.value;
    if (std::isfinite(c.value)) {
      const nlohmann::json back = nlohmann::json::parse(out);
      // The parser takes a number without fraction or exponent for an integer, so this fails if
      // ".0" is missing.
      EXPECT_TRUE(back.is_number_float()) << out;
      if (c.single) {
        // Compared as floats because "0.1" read as a double differs from 0.1f widened to double.
        EXPECT_EQ(static_cast<float>(back.get<double>()), static_cast<float>(c.value)) << out;
      } else {
        EXPECT_EQ(back.get<double>(), c.value) << out;
      }
    }
  }
}

TEST(JsonTextTest, LineHasItsKeysInAFixedOrderAndEscapesTheName) {
  const uint8_t hello[] = {'h', 'i'};
  JsonLinePacket p;
  p.sender = 1;
  p.stream = 190;
  p.timestamp = 123;
  p.payload = hello;
  p.size = 2;
  p.name = "a\"b\n\x01";
  // This is 2^32 + 123, so it shows that the robot time is written with its full 64 bits.
  p.robotUs = 4294967419;
  p.hasUtc = true;
  // The last three digits, 789, have to disappear in the output, which ends in .123456Z.
  p.utcNs = 1'798'000'000'123'456'789;
  p.recvMicros = 1'798'000'000'200'000;
  std::string out;
  AppendJsonLine(p, R"({"x":1.0})", &out);
  // The second line goes into the same string with no name, UTC or fields: the first two are
  // expected as null, while the fields key is left out.
  p.name = {};
  p.hasUtc = false;
  AppendJsonLine(p, {}, &out);
  EXPECT_EQ(out, R"({"sender":1,"stream":190,"size":2,"timestamp":123,"payload":"aGk=",)"
                 R"("name":"a\"b\n\u0001","t_robot_us":4294967419,)"
                 R"("t_utc":"2026-12-23T04:26:40.123456Z","t_recv":"2026-12-23T04:26:40.200000Z",)"
                 R"("fields":{"x":1.0}})"
                 "\n"
                 R"({"sender":1,"stream":190,"size":2,"timestamp":123,"payload":"aGk=",)"
                 R"("name":null,"t_robot_us":4294967419,"t_utc":null,)"
                 R"("t_recv":"2026-12-23T04:26:40.200000Z"})"
                 "\n");
}

}  // namespace
}  // namespace quorl::host

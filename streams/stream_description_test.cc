/*
 * Checks the layout parser, the description validator and the payload readers against literal
 * inputs and expected results. Parsing cases reduce a layout to a comparable shape, and failing
 * cases compare the complete message, so wording and reported position are both fixed here. The
 * payload tests follow the order the readers require: parse the layout, have CheckPayload accept
 * the size, then read fields.
 */
#include "streams/stream_description.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace quorl {
namespace {

// The part of a field that the parsing table compares. The defaulted == works member by member and
// lets EXPECT_EQ compare whole vectors, so a missing, extra or reordered field fails too.
struct FieldShape {
  std::string name;
  FieldType type;
  uint32_t count;
  uint32_t offset;
  bool operator==(const FieldShape&) const = default;
};

std::vector<FieldShape> Shapes(const Layout& layout) {
  std::vector<FieldShape> out;
  for (const LayoutField& f : layout.fields) out.push_back({f.name, f.type, f.count, f.offset});
  return out;
}

// Offsets are running sums of the field sizes before them. In the second case b starts at 1,
// straight after the one-byte a, and k at 42 with 3 bytes, which gives 45; alignment padding would
// shift these numbers. In the third, v takes 3 * 4 = 12 bytes before _x1. The last one sits
// exactly on the size limit.
TEST(StreamDescriptionTest, ParsesLayoutsIntoPackedFields) {
  struct Case {
    const char* text;
    uint32_t size;
    std::vector<FieldShape> fields;
  };
  const Case cases[] = {
      {"u32 seq; f32 ax; f32 ay; f32 az", 16,
       {{"seq", FieldType::kU32, 1, 0}, {"ax", FieldType::kF32, 1, 4},
        {"ay", FieldType::kF32, 1, 8}, {"az", FieldType::kF32, 1, 12}}},
      {"u8 a;u16 b;u32 c;u64 d;i8 e;i16 f;i32 g;i64 h;f32 i;f64 j;char k[3]", 45,
       {{"a", FieldType::kU8, 1, 0}, {"b", FieldType::kU16, 1, 1}, {"c", FieldType::kU32, 1, 3},
        {"d", FieldType::kU64, 1, 7}, {"e", FieldType::kI8, 1, 15}, {"f", FieldType::kI16, 1, 16},
        {"g", FieldType::kI32, 1, 18}, {"h", FieldType::kI64, 1, 22},
        {"i", FieldType::kF32, 1, 30}, {"j", FieldType::kF64, 1, 34},
        {"k", FieldType::kChar, 3, 42}}},
      {"\tf32  v [ 3 ] ;  u8 _x1 ;", 13,
       {{"v", FieldType::kF32, 3, 0}, {"_x1", FieldType::kU8, 1, 12}}},
      {"u8 big[102400]", 102400, {{"big", FieldType::kU8, 102400, 0}}},
  };
  for (const Case& c : cases) {
    Layout layout;
    const DescriptionStatus s = ParseLayout(c.text, &layout);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.message;
    EXPECT_EQ(layout.size, c.size) << c.text;
    EXPECT_EQ(Shapes(layout), c.fields) << c.text;
  }
}

// Positions point at the offending token or the place where one is missing. In "u8 a[102400]; u8
// b" the second field would push the size to 102401, and the error names its type at position 15.
// The twenty-digit length is more than 64 bits can hold, yet must give the same message as 102401
// rather than wrap to a small number.
TEST(StreamDescriptionTest, RefusesBadLayoutsNamingThePosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"u32 seq; f16 x", "layout: position 10: unknown type 'f16'"},
      {"", "layout: position 1: expected a type"},
      {"u32 a;; u8 b", "layout: position 7: expected a type"},
      {";", "layout: position 1: expected a type"},
      {"u32", "layout: position 4: expected a field name after 'u32'"},
      {"u32 9a", "layout: position 5: a field name begins with a letter or '_'"},
      {"u32 a b", "layout: position 7: unexpected 'b'"},
      {"char s", "layout: position 1: char needs a length: char s[N]"},
      {"u8 a[0]", "layout: position 6: array length 0"},
      {"u8 a[]", "layout: position 6: expected an array length"},
      {"u8 a[3", "layout: position 7: expected ']'"},
      {"u8 a[102401]", "layout: position 6: array length above 102400"},
      {"u8 a[99999999999999999999]", "layout: position 6: array length above 102400"},
      {"u8 a; u16 a", "layout: position 7: field name 'a' used twice"},
      {"u8 a[102400]; u8 b", "layout: position 15: the layout grows above 102400 bytes"},
      {"u8 a\n", "layout: position 5: control byte"},
      {"u8 \xc3\xa9", "layout: position 4: byte outside ASCII"},
      {"u8 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "layout: position 4: field name longer than 64 bytes"},
  };
  for (const Case& c : cases) {
    Layout layout;
    // A stale size shows that a failed parse resets the layout instead of leaving the caller's old
    // value.
    layout.size = 99;
    const DescriptionStatus s = ParseLayout(c.text, &layout);
    EXPECT_EQ(s.message, c.message) << "layout '" << c.text << "'";
    EXPECT_TRUE(layout.fields.empty()) << c.text;
    EXPECT_EQ(layout.size, 0u) << c.text;
  }
  // Spaces alone would otherwise fail for want of a type, so this message shows that the length is
  // checked first.
  Layout layout;
  EXPECT_EQ(ParseLayout(std::string(kMaxLayoutLength + 1, ' '), &layout).message,
            "layout: longer than 4096 bytes");
}

TEST(StreamDescriptionTest, ValidatesWholeDescriptions) {
  struct Case {
    StreamDescription d;
    const char* message;  // "" for ok
  };
  const Case cases[] = {
      {{"imu/accel", Encoding::kStruct, "u32 seq; f32 ax", "; m/s^2"}, ""},
      {{"log", Encoding::kText, "", ""}, ""},
      {{std::string(64, 'n'), Encoding::kRaw, "", ""}, ""},
      {{"", Encoding::kText, "", ""}, "name: 1 to 64 bytes, not 0"},
      {{std::string(65, 'n'), Encoding::kText, "", ""}, "name: 1 to 64 bytes, not 65"},
      {{"imu accel", Encoding::kText, "", ""}, "name: position 4: only printable ASCII without spaces"},
      {{"a\x01", Encoding::kText, "", ""}, "name: position 2: only printable ASCII without spaces"},
      {{"x", Encoding::kNone, "", ""}, "encoding: one of text, json, raw, struct"},
      {{"x", Encoding::kJson, "u8 a", ""}, "layout: only a struct stream has a layout"},
      {{"x", Encoding::kText, "", "m"}, "units: only a struct stream has units"},
      {{"x", Encoding::kStruct, "", ""}, "layout: a struct stream needs one"},
      {{"x", Encoding::kStruct, "u8 a; x8 b", ""}, "layout: position 7: unknown type 'x8'"},
      {{"x", Encoding::kStruct, "u8 a", "m; s"}, "units: more units than the 1 fields of the layout"},
      {{"x", Encoding::kStruct, "u8 a", "m\ts"}, "units: position 2: control byte"},
  };
  for (const Case& c : cases) {
    Layout layout;
    const DescriptionStatus s = ValidateDescription(c.d, &layout);
    EXPECT_EQ(s.message, c.message) << "name '" << c.d.name << "' layout '" << c.d.layout << "'";
    // The last two cases have a layout that parses on its own, so this also requires that a units
    // error leaves no parsed fields behind.
    if (!s.ok()) {
      EXPECT_TRUE(layout.fields.empty());
    }
  }
  // Two items for three fields: the first is blank and trims to no unit, the second loses its
  // outer spaces, and t, past the end of the list, has none.
  Layout layout;
  ASSERT_TRUE(ValidateDescription({"imu", Encoding::kStruct, "u32 seq; f32 a[3]; u8 t",
                                   " ; m/s^2 "}, &layout).ok());
  ASSERT_EQ(layout.fields.size(), 3u);
  EXPECT_EQ(layout.fields[0].unit, "");
  EXPECT_EQ(layout.fields[1].unit, "m/s^2");
  EXPECT_EQ(layout.fields[2].unit, "");
}

TEST(StreamDescriptionTest, EncodingNamesRoundTrip) {
  for (Encoding e : {Encoding::kText, Encoding::kJson, Encoding::kRaw, Encoding::kStruct}) {
    EXPECT_EQ(EncodingFromName(EncodingName(e)), e);
  }
  EXPECT_EQ(EncodingFromName("Struct"), Encoding::kNone);
  EXPECT_EQ(EncodingFromName(""), Encoding::kNone);
}

// Little-endian bytes of every type, read back element by element.
TEST(StreamDescriptionTest, ReadsEveryTypeLittleEndian) {
  Layout layout;
  // Packing leaves b at offset 1 and d at 7, so the readers also face values that are not aligned
  // for their type.
  ASSERT_TRUE(ParseLayout("u8 a; u16 b; u32 c; u64 d; i8 e; i16 f; i32 g; i64 h; f32 i; "
                          "f64 j; char k[4]; i16 arr[2]", &layout).ok());
  std::vector<uint8_t> p;
  // Emits the lowest byte first by shifting, so the payload is the same whatever the byte order of
  // the host: put(0xbeef, 2) appends 0xef, then 0xbe.
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(0xfe, 1);
  put(0xbeef, 2);
  put(0xdeadbeef, 4);
  put(0x0123456789abcdefull, 8);
  put(0x80, 1);                  // -128
  put(0x8000, 2);                // -32768
  put(0xfffffffe, 4);            // -2
  put(0x8000000000000000ull, 8); // INT64_MIN
  // put takes an integer, so the bit pattern is copied out with memcpy; a cast would convert the
  // value instead.
  float f = -1.5f;
  uint32_t fbits;
  std::memcpy(&fbits, &f, 4);
  put(fbits, 4);
  double d = 6.02214076e23;
  uint64_t dbits;
  std::memcpy(&dbits, &d, 8);
  put(dbits, 8);
  for (char c : {'a', 'b', '\0', 'z'}) p.push_back(static_cast<uint8_t>(c));
  put(0x0001, 2);
  put(0xffff, 2);
  ASSERT_EQ(p.size(), layout.size);
  ASSERT_TRUE(CheckPayload(layout, p.size()).ok());

  const auto& F = layout.fields;
  EXPECT_EQ(ReadElement(F[0], p.data(), 0).u, 0xfeu);
  EXPECT_EQ(ReadElement(F[1], p.data(), 0).u, 0xbeefu);
  EXPECT_EQ(ReadElement(F[2], p.data(), 0).u, 0xdeadbeefu);
  EXPECT_EQ(ReadElement(F[3], p.data(), 0).u, 0x0123456789abcdefull);
  // Negative values must be sign-extended to 64 bits: the single byte 0x80 becomes -128, not 128.
  EXPECT_EQ(ReadElement(F[4], p.data(), 0).i, -128);
  EXPECT_EQ(ReadElement(F[5], p.data(), 0).i, -32768);
  EXPECT_EQ(ReadElement(F[6], p.data(), 0).i, -2);
  EXPECT_EQ(ReadElement(F[7], p.data(), 0).i, INT64_MIN);
  // -1.5 is exact in an f32, so widening to double loses nothing and plain equality holds.
  EXPECT_EQ(ReadElement(F[8], p.data(), 0).f, -1.5);
  EXPECT_EQ(ReadElement(F[9], p.data(), 0).f, 6.02214076e23);
  EXPECT_EQ(ReadChars(F[10], p.data()), "ab");
  EXPECT_EQ(ReadElement(F[11], p.data(), 0).i, 1);
  EXPECT_EQ(ReadElement(F[11], p.data(), 1).i, -1);
}

TEST(StreamDescriptionTest, ShortPayloadIsAnErrorLongerOneDecodesItsPrefix) {
  Layout layout;
  ASSERT_TRUE(ParseLayout("u32 seq; char tag[4]", &layout).ok());
  EXPECT_EQ(CheckPayload(layout, 7).message, "payload: 7 bytes, the layout needs 8");
  EXPECT_EQ(CheckPayload(layout, 0).message, "payload: 0 bytes, the layout needs 8");
  // Ten bytes for an eight-byte layout: 'e' and 'f' must neither cause an error nor run into tag.
  const uint8_t longer[] = {7, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f'};
  ASSERT_TRUE(CheckPayload(layout, sizeof longer).ok());
  EXPECT_EQ(ReadElement(layout.fields[0], longer, 0).u, 7u);
  EXPECT_EQ(ReadChars(layout.fields[1], longer), "abcd");  // no NUL: all N bytes
}

}  // namespace
}  // namespace quorl

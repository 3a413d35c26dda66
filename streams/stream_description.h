// Stream descriptions: what a producer says about one of its streams so that
// a host can name it and interpret its payloads.
//
//   name      imu/accel                       1..64 bytes 0x21..0x7E (no spaces)
//   encoding  struct                          text | json | raw | struct
//   layout    u32 seq; f32 ax; f32 a[2]       only with struct
//   units     ; m/s^2; m/s^2                  only with struct, one per field
//
// A description has a name and one of the four encodings; a layout and
// units belong to struct streams only.
//
// Layout grammar: fields separated by ';' (one trailing ';' allowed), each
// `TYPE NAME` or `TYPE NAME[N]`, spaces and tabs anywhere between tokens.
// TYPE is one of u8 u16 u32 u64 i8 i16 i32 i64 f32 f64 char; char only as
// char[N], a fixed string of N bytes that ends at its first NUL. NAME is
// [A-Za-z_][A-Za-z0-9_]*, at most 64 bytes, unique within the layout; N is
// 1 to 102400. Fields are packed in order, little-endian, with no padding;
// the whole layout is at most 102400 bytes (the largest packet).
//
// For example "u32 seq; f32 ax; char tag[4]" is 12 bytes: seq at 0, ax at 4,
// tag at 8. Errors name the 1-based byte position in the layout text:
// "layout: position 10: unknown type 'f16'".
//
// Units: the same number of ';'-separated items as fields or fewer (the rest
// have none), each trimmed of spaces, empty for a field without a unit, no
// control bytes.
//
// Payloads: a payload shorter than the layout is an error result; a longer
// one decodes its first Layout::size bytes and the rest is ignored, so a
// layout may grow by appending fields and older readers still decode it.
//
// Standard library only, no exceptions. Parsing allocates (a description is
// read once per stream); reading fields from a payload does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "streams/packet_size.h"

namespace quorl {

enum class Encoding : uint8_t { kNone, kText, kJson, kRaw, kStruct };

// "text", "json", "raw", "struct"; "" for kNone.
std::string_view EncodingName(Encoding encoding);
// kNone for anything but the four names.
Encoding EncodingFromName(std::string_view name);

enum class FieldType : uint8_t { kU8, kU16, kU32, kU64, kI8, kI16, kI32, kI64, kF32, kF64, kChar };

// "u8" ... "char".
std::string_view FieldTypeName(FieldType type);
// Bytes of one element.
uint32_t FieldTypeSize(FieldType type);

struct LayoutField {
  std::string name;
  FieldType type = FieldType::kU8;
  uint32_t count = 1;    // elements; 1 for a scalar
  bool array = false;    // written NAME[N] (a char field always is)
  uint32_t offset = 0;   // from the payload's first byte
  std::string unit;      // empty when none
  uint32_t Size() const { return count * FieldTypeSize(type); }
};

struct Layout {
  std::vector<LayoutField> fields;
  uint32_t size = 0;  // bytes of all fields
};

// The result of a check: ok, or one line saying what is wrong.
struct [[nodiscard]] DescriptionStatus {
  std::string message;  // empty when ok
  bool ok() const { return message.empty(); }
};

constexpr size_t kMaxNameLength = 64;
constexpr size_t kMaxLayoutLength = 4096;
constexpr size_t kMaxUnitsLength = 4096;
// A layout describes one packet.
constexpr uint32_t kMaxLayoutSize = kMaxPacketSize;

struct StreamDescription {
  std::string name;
  Encoding encoding = Encoding::kNone;
  std::string layout;
  std::string units;
};

// Parses `text` into *layout (replaced whole, also on error).
DescriptionStatus ParseLayout(std::string_view text, Layout* layout);

// Sets the units of layout's fields from `units`.
DescriptionStatus ApplyUnits(std::string_view units, Layout* layout);

// Checks every part of a description; *layout (may be null) receives the
// parsed layout with units of a struct stream.
DescriptionStatus ValidateDescription(const StreamDescription& description,
                                      Layout* layout = nullptr);

// Ok when `size` payload bytes hold the layout.
DescriptionStatus CheckPayload(const Layout& layout, size_t size);

// One element of a numeric field. REQUIRES: CheckPayload(layout, size) was
// ok for this payload, `field` is one of its fields, element < field.count,
// field.type is not kChar.
struct FieldValue {
  FieldType type = FieldType::kU8;
  uint64_t u = 0;   // unsigned types
  int64_t i = 0;    // signed types
  double f = 0;     // f32, f64
};
FieldValue ReadElement(const LayoutField& field, const uint8_t* payload, uint32_t element);

// A char field's text: its bytes up to the first NUL. Same requirements.
std::string_view ReadChars(const LayoutField& field, const uint8_t* payload);

}  // namespace quorl

/*
 * Turns the text description of a stream into a table of typed fields and decodes payload bytes
 * with it. ValidateDescription drives the checks: for a struct stream it has ParseLayout split the
 * layout at ';' and pass each piece to ParseField, then ApplyUnits attaches units to the fields by
 * position. The first problem found ends the work and comes back as a message in the status. The
 * element readers check no bounds, so CheckPayload has to accept a payload's size before they are
 * used on it.
 */
#include "streams/stream_description.h"

#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

namespace quorl {
namespace {

struct TypeEntry {
  std::string_view name;
  FieldType type;
  uint32_t size;
};
// FieldTypeName and FieldTypeSize index this table with the enum's value, so the rows must stand
// in the order of FieldType; ParseField searches it by name instead.
constexpr TypeEntry kTypes[] = {
    {"u8", FieldType::kU8, 1},   {"u16", FieldType::kU16, 2}, {"u32", FieldType::kU32, 4},
    {"u64", FieldType::kU64, 8}, {"i8", FieldType::kI8, 1},   {"i16", FieldType::kI16, 2},
    {"i32", FieldType::kI32, 4}, {"i64", FieldType::kI64, 8}, {"f32", FieldType::kF32, 4},
    {"f64", FieldType::kF64, 8}, {"char", FieldType::kChar, 1},
};

// Indexed by the value of Encoding, so the order must match the enum. The search by name starts at
// 1 and never yields slot 0.
constexpr std::string_view kEncodings[] = {"", "text", "json", "raw", "struct"};

bool IsSpace(char c) { return c == ' ' || c == '\t'; }
bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
// Brackets end a type word too, so "char[8]" is read as the type "char" and then refused for the
// missing space, not as an unknown type.
bool IsWordChar(char c) { return c != ';' && c != '[' && c != ']' && !IsSpace(c); }

// A short quotation of untrusted text for a message: printable ASCII kept,
// everything else as '?', at most 24 bytes.
std::string Quote(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 24)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > 24) out += "...";
  return out;
}

// Messages count from 1: index 0 is reported as position 1.
DescriptionStatus At(size_t index, const std::string& what) {
  return {"layout: position " + std::to_string(index + 1) + ": " + what};
}

// Reads one field's text, [begin, end) of `text`, into *field.
DescriptionStatus ParseField(std::string_view text, size_t begin, size_t end, LayoutField* field) {
  size_t at = begin;
  auto skip = [&] { while (at < end && IsSpace(text[at])) ++at; };
  skip();
  const size_t type_at = at;
  while (at < end && IsWordChar(text[at])) ++at;
  const std::string_view type = text.substr(type_at, at - type_at);
  if (type.empty()) return At(type_at, "expected a type");
  const TypeEntry* entry = nullptr;
  for (const TypeEntry& t : kTypes) {
    if (t.name == type) entry = &t;
  }
  if (entry == nullptr) return At(type_at, "unknown type '" + Quote(type) + "'");
  field->type = entry->type;

  const size_t gap_at = at;
  skip();
  const size_t name_at = at;
  // Must come before the tests that read text[at], which at the end of the piece would see the
  // next ';' or run past the text.
  if (at == end) return At(at, "expected a field name after '" + std::string(type) + "'");
  if (name_at == gap_at) return At(at, "expected a space after the type");
  if (!IsNameStart(text[at])) return At(at, "a field name begins with a letter or '_'");
  while (at < end && IsNameChar(text[at])) ++at;
  if (at - name_at > kMaxNameLength) {
    return At(name_at, "field name longer than " + std::to_string(kMaxNameLength) + " bytes");
  }
  field->name.assign(text.substr(name_at, at - name_at));

  skip();
  field->count = 1;
  field->array = false;
  if (at < end && text[at] == '[') {
    ++at;
    skip();
    const size_t number_at = at;
    uint64_t count = 0;
    while (at < end && text[at] >= '0' && text[at] <= '9') {
      count = count * 10 + static_cast<uint64_t>(text[at] - '0');
      // Tested after every digit, so `count` is within the limit whenever it is multiplied by 10
      // and no run of digits can overflow it.
      if (count > kMaxLayoutSize) return At(number_at, "array length above 102400");
      ++at;
    }
    if (at == number_at) return At(at, "expected an array length");
    if (count == 0) return At(number_at, "array length 0");
    skip();
    if (at == end || text[at] != ']') return At(at, "expected ']'");
    ++at;
    skip();
    field->count = static_cast<uint32_t>(count);
    field->array = true;
  }
  if (at != end) return At(at, "unexpected '" + Quote(text.substr(at, end - at)) + "'");
  // char tag[1] passes although its count is 1 as well: `array` records that brackets were
  // written.
  if (field->type == FieldType::kChar && !field->array) {
    return At(type_at, "char needs a length: char " + field->name + "[N]");
  }
  return {};
}

// Builds the value from little-endian bytes, so `p` needs no alignment and the host's byte order
// does not matter: bytes 34 12 (hex) give 0x1234. The bits are then copied into T, which serves
// signed and floating types alike.
template <typename T>
T Load(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  if constexpr (sizeof(T) == 8) {
    T out;
    std::memcpy(&out, &v, 8);
    return out;
  } else {
    using U = std::conditional_t<sizeof(T) == 1, uint8_t,
                                 std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>>;
    // Narrowed before the copy, because on a big-endian host the first bytes of the 64-bit `v`
    // would be its high ones.
    const U narrow = static_cast<U>(v);
    T out;
    std::memcpy(&out, &narrow, sizeof(T));
    return out;
  }
}

}  // namespace

std::string_view EncodingName(Encoding encoding) {
  return kEncodings[static_cast<size_t>(encoding)];
}

// An unknown name gives kNone, which ValidateDescription refuses.
Encoding EncodingFromName(std::string_view name) {
  for (size_t i = 1; i < std::size(kEncodings); ++i) {
    if (kEncodings[i] == name) return static_cast<Encoding>(i);
  }
  return Encoding::kNone;
}

std::string_view FieldTypeName(FieldType type) { return kTypes[static_cast<size_t>(type)].name; }
uint32_t FieldTypeSize(FieldType type) { return kTypes[static_cast<size_t>(type)].size; }

// Fields are packed: each starts where the one before it ends, with no padding. On any failure the
// layout is left with no fields and size 0, since `size` is set only at the end.
DescriptionStatus ParseLayout(std::string_view text, Layout* layout) {
  layout->fields.clear();
  layout->size = 0;
  if (text.size() > kMaxLayoutLength) {
    return {"layout: longer than " + std::to_string(kMaxLayoutLength) + " bytes"};
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t') return At(i, "control byte");
    if (c >= 0x7f) return At(i, "byte outside ASCII");
  }
  size_t begin = 0;
  uint64_t offset = 0;
  // `<=` gives empty text one round, which ends in "expected a type", and gives text ending in ';'
  // a last blank round, which the break below accepts.
  while (begin <= text.size()) {
    size_t end = text.find(';', begin);
    if (end == std::string_view::npos) end = text.size();
    const bool last = end == text.size();
    // The search may stop at the ';' itself or find nothing (npos); both are >= end. A blank piece
    // in the middle is still parsed and refused: "u8 a;;u8 b" fails at position 6.
    const bool blank = text.find_first_not_of(" \t", begin) >= end;
    if (blank && last && !layout->fields.empty()) break;  // a trailing ';'
    LayoutField field;
    if (DescriptionStatus s = ParseField(text, begin, end, &field); !s.ok()) {
      layout->fields.clear();
      return s;
    }
    for (const LayoutField& other : layout->fields) {
      if (other.name == field.name) {
        layout->fields.clear();
        return At(text.find_first_not_of(" \t", begin),
                  "field name '" + field.name + "' used twice");
      }
    }
    // The cast loses nothing: the check below kept the sum of the earlier fields within the limit.
    field.offset = static_cast<uint32_t>(offset);
    offset += field.Size();
    if (offset > kMaxLayoutSize) {
      layout->fields.clear();
      return At(text.find_first_not_of(" \t", begin), "the layout grows above 102400 bytes");
    }
    layout->fields.push_back(std::move(field));
    begin = end + 1;
  }
  layout->size = static_cast<uint32_t>(offset);
  return {};
}

// The n-th unit goes to the n-th field; fields beyond the last unit keep none, and "m;;s" skips
// the second. Unlike in a layout, a trailing ';' begins another unit, so "m;s;" is too many for
// two fields.
DescriptionStatus ApplyUnits(std::string_view units, Layout* layout) {
  if (units.size() > kMaxUnitsLength) {
    return {"units: longer than " + std::to_string(kMaxUnitsLength) + " bytes"};
  }
  for (size_t i = 0; i < units.size(); ++i) {
    const auto c = static_cast<unsigned char>(units[i]);
    // Bytes from 0x80 up pass, so a unit may hold UTF-8 text. Tabs are refused here, which is why
    // the trimming below looks for spaces only.
    if (c < 0x20 || c == 0x7f) return {"units: position " + std::to_string(i + 1) + ": control byte"};
  }
  for (LayoutField& f : layout->fields) f.unit.clear();
  if (units.empty()) return {};
  size_t count = 0;
  size_t begin = 0;
  while (begin <= units.size()) {
    size_t end = units.find(';', begin);
    if (end == std::string_view::npos) end = units.size();
    if (count == layout->fields.size()) {
      for (LayoutField& f : layout->fields) f.unit.clear();
      return {"units: more units than the " + std::to_string(layout->fields.size()) +
              " fields of the layout"};
    }
    std::string_view unit = units.substr(begin, end - begin);
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    while (!unit.empty() && unit.back() == ' ') unit.remove_suffix(1);
    layout->fields[count++].unit.assign(unit);
    begin = end + 1;
  }
  return {};
}

// `layout` may be null when only the verdict matters. It is emptied first, so it holds fields only
// after a struct description has passed every check.
DescriptionStatus ValidateDescription(const StreamDescription& d, Layout* layout) {
  Layout local;
  Layout* out = layout != nullptr ? layout : &local;
  out->fields.clear();
  out->size = 0;
  if (d.name.empty() || d.name.size() > kMaxNameLength) {
    return {"name: 1 to " + std::to_string(kMaxNameLength) + " bytes, not " +
            std::to_string(d.name.size())};
  }
  for (size_t i = 0; i < d.name.size(); ++i) {
    const auto c = static_cast<unsigned char>(d.name[i]);
    if (c <= 0x20 || c >= 0x7f) {
      return {"name: position " + std::to_string(i + 1) +
              ": only printable ASCII without spaces"};
    }
  }
  if (d.encoding == Encoding::kNone) return {"encoding: one of text, json, raw, struct"};
  if (d.encoding != Encoding::kStruct) {
    if (!d.layout.empty()) return {"layout: only a struct stream has a layout"};
    if (!d.units.empty()) return {"units: only a struct stream has units"};
    return {};
  }
  if (d.layout.empty()) return {"layout: a struct stream needs one"};
  if (DescriptionStatus s = ParseLayout(d.layout, out); !s.ok()) return s;
  // A failed ApplyUnits clears the units but keeps the fields, so the parsed layout has to be
  // emptied here.
  if (DescriptionStatus s = ApplyUnits(d.units, out); !s.ok()) {
    out->fields.clear();
    out->size = 0;
    return s;
  }
  return {};
}

// A longer payload is accepted; the bytes after the layout belong to no field.
DescriptionStatus CheckPayload(const Layout& layout, size_t size) {
  if (size >= layout.size) return {};
  return {"payload: " + std::to_string(size) + " bytes, the layout needs " +
          std::to_string(layout.size)};
}

// REQUIRES: element < field.count and a payload that passed CheckPayload. The type goes into the
// result because it decides which member holds the value: unsigned and char share one, signed
// integers and floats have their own.
FieldValue ReadElement(const LayoutField& field, const uint8_t* payload, uint32_t element) {
  FieldValue v;
  v.type = field.type;
  // For a u16 field at offset 3, element 2 begins at 3 + 2 * 2 = 7.
  const uint8_t* p = payload + field.offset + element * FieldTypeSize(field.type);
  switch (field.type) {
    case FieldType::kU8: v.u = p[0]; break;
    case FieldType::kU16: v.u = Load<uint16_t>(p); break;
    case FieldType::kU32: v.u = Load<uint32_t>(p); break;
    case FieldType::kU64: v.u = Load<uint64_t>(p); break;
    case FieldType::kI8: v.i = Load<int8_t>(p); break;
    case FieldType::kI16: v.i = Load<int16_t>(p); break;
    case FieldType::kI32: v.i = Load<int32_t>(p); break;
    case FieldType::kI64: v.i = Load<int64_t>(p); break;
    case FieldType::kF32: v.f = Load<float>(p); break;
    case FieldType::kF64: v.f = Load<double>(p); break;
    case FieldType::kChar: v.u = p[0]; break;
  }
  return v;
}

// The view points into `payload` and lives no longer than it. It ends before the first NUL, or
// after field.count bytes if there is none, so it need not be terminated: with count 4, "ab" and a
// NUL give length 2, "abcd" gives 4.
std::string_view ReadChars(const LayoutField& field, const uint8_t* payload) {
  const char* p = reinterpret_cast<const char*>(payload + field.offset);
  const void* nul = std::memchr(p, 0, field.count);
  const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - p)
                                  : field.count;
  return {p, n};
}

}  // namespace quorl

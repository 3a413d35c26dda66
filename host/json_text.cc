/*
 * Appends JSON text to a string the caller owns: encoded strings, checked and compacted objects,
 * floats, UTC times, base64, and whole packet or loss lines. The line writers are put together
 * from the smaller appenders, and AppendJsonLineHead leaves its object open so that fields can
 * still be added before AppendJsonLineEnd closes it. CompactCopier copies while it checks, so it
 * can refuse an object after part of it was written; AppendCompactJsonObject then cuts the string
 * back to its former length. No state is kept between calls.
 */
#include "host/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "net/meta_format.h"

namespace quorl::host {

void AppendJsonString(std::string_view text, std::string* out) {
  // The start is kept as an offset, not a pointer, because resize may move the string's buffer.
  const size_t at = out->size();
  // The first call has no buffer and only measures; the second writes exactly that many bytes into
  // the space just added.
  const size_t n = meta::EncodeJsonString(text, nullptr, 0);
  out->resize(at + n);
  meta::EncodeJsonString(text, reinterpret_cast<uint8_t*>(out->data() + at), n);
}

size_t Utf8Length(const uint8_t* text, size_t size) {
  if (size == 0) return 0;
  // The call needs somewhere to report a bad sequence; here the returned length alone answers the
  // question.
  size_t bad = 0;
  return meta::Utf8Sequence(std::string_view(reinterpret_cast<const char*>(text), size), 0, &bad);
}

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one JSON text and copies its tokens; every read is checked against
// end_, so a payload is taken by its length alone.
class CompactCopier {
 public:
  CompactCopier(const uint8_t* data, size_t size, std::string* out)
      : at_(data), end_(data + size), out_(out) {}

  bool Object() {
    SkipSpace();
    if (at_ == end_ || *at_ != '{') return false;
    // Nesting is tracked with this counter and the array below instead of recursion, so deep input
    // cannot use up the stack.
    size_t depth = 0;
    // Whether each open container is an object; the state says what the
    // grammar allows next.
    std::array<bool, kMaxJsonDepth> isObject{};
    enum class Next { kValue, kKey, kAfterValue } next = Next::kValue;
    for (;;) {
      SkipSpace();
      if (at_ == end_) return false;
      const uint8_t c = *at_;
      switch (next) {
        case Next::kValue:
          if (c == '{' || c == '[') {
            // Tested before the write to isObject, which has exactly kMaxJsonDepth entries.
            if (depth == kMaxJsonDepth) return false;
            isObject[depth++] = c == '{';
            Put(c);
            SkipSpace();
            // An empty container is closed only here, right after it opens. After a comma the
            // state asks for a key or a value, so "[1,]" and {"a":1,} are refused.
            if (at_ != end_ && *at_ == (c == '{' ? '}' : ']')) {
              Put(*at_);
              if (--depth == 0) return AtEnd();
              next = Next::kAfterValue;
            } else {
              next = c == '{' ? Next::kKey : Next::kValue;
            }
            break;
          }
          if (!Scalar()) return false;
          next = Next::kAfterValue;
          break;
        case Next::kKey:
          // Keys go through the same String check as values, so escapes and UTF-8 are held to the
          // same rules in both.
          if (c != '"' || !String()) return false;
          SkipSpace();
          if (at_ == end_ || *at_ != ':') return false;
          Put(':');
          next = Next::kValue;
          break;
        case Next::kAfterValue:
          if (c == ',') {
            Put(',');
            // Depth is at least 1 in this state: the text starts with '{', and the function
            // returns as soon as depth falls to 0. The index depth - 1 is therefore valid.
            next = isObject[depth - 1] ? Next::kKey : Next::kValue;
          } else if (c == (isObject[depth - 1] ? '}' : ']')) {
            Put(c);
            if (--depth == 0) return AtEnd();
          } else {
            return false;
          }
          break;
      }
    }
  }

 private:
  // The object ended: only whitespace may follow it.
  bool AtEnd() {
    SkipSpace();
    return at_ == end_;
  }
  void SkipSpace() {
    while (at_ != end_ && IsSpace(*at_)) ++at_;
  }
  // Copies the byte at at_ and moves past it.
  void Put(uint8_t c) {
    out_->push_back(static_cast<char>(c));
    ++at_;
  }

  // The caller has checked that a byte is left, so at_ may be read. A byte that starts no string
  // or literal goes to Number, which refuses it unless it is '-' or a digit.
  bool Scalar() {
    switch (*at_) {
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool Literal(std::string_view word) {
    // With the length checked once here, the loop can read without testing end_. Text that runs
    // on, as in "truex", is refused by the kAfterValue state and not here.
    if (static_cast<size_t>(end_ - at_) < word.size()) return false;
    for (char w : word) {
      if (*at_ != static_cast<uint8_t>(w)) return false;
      Put(*at_);
    }
    return true;
  }

  bool Digits() {
    if (at_ == end_ || !IsDigit(*at_)) return false;
    while (at_ != end_ && IsDigit(*at_)) Put(*at_);
    return true;
  }

  // -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
  bool Number() {
    if (*at_ == '-') Put('-');
    if (at_ == end_ || !IsDigit(*at_)) return false;
    // A leading zero ends the integer part, so for "01" only the 0 is copied, and the 1 is then
    // refused as neither a comma nor a closing bracket.
    if (*at_ == '0') {
      Put('0');
    } else {
      Digits();
    }
    if (at_ != end_ && *at_ == '.') {
      Put('.');
      if (!Digits()) return false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      Put(*at_);
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) Put(*at_);
      if (!Digits()) return false;
    }
    return true;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int32_t Hex4() {
    if (end_ - at_ < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(*at_);
      if (h < 0) return -1;
      // Each digit shifts the value by four bits: "0041" runs through 0, 0, 4 and ends at 65.
      v = v * 16 + h;
      Put(*at_);
    }
    return v;
  }

  bool Utf8() {
    const size_t length = Utf8Length(at_, static_cast<size_t>(end_ - at_));
    // String calls this only for bytes from 0x80 up, which cannot be a one-byte sequence, so a
    // length below 2 means invalid UTF-8.
    if (length < 2) return false;
    for (size_t i = 0; i < length; ++i) Put(*at_);
    return true;
  }

  bool String() {
    Put('"');
    while (at_ != end_) {
      const uint8_t c = *at_;
      if (c == '"') {
        Put(c);
        return true;
      }
      // Raw control bytes, NUL included, must be escaped in JSON; passing one on could also break
      // an output line in two.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!Utf8()) return false;
        continue;
      }
      if (c != '\\') {
        Put(c);
        continue;
      }
      Put(c);
      if (at_ == end_) return false;
      switch (*at_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          Put(*at_);
          break;
        case 'u': {
          Put('u');
          const int32_t unit = Hex4();
          // Covers malformed hex digits (-1) and a low surrogate with no high one before it.
          // Escapes are checked but copied as written, not decoded.
          if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate stands only before a low one.
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
            Put('\\');
            Put('u');
            const int32_t second = Hex4();
            // Hex4's -1 is also below 0xDC00, so this one test refuses malformed digits as well as
            // a value that is no low surrogate.
            if (second < 0xDC00 || second > 0xDFFF) return false;
          }
          break;
        }
        default:
          return false;
      }
    }
    // The bytes ran out before the closing quote.
    return false;
  }

  // The next unread byte; it only moves forward, up to end_. The input and the output string both
  // belong to the caller.
  const uint8_t* at_;
  const uint8_t* end_;
  std::string* out_;
};

}  // namespace

bool AppendCompactJsonObject(const uint8_t* data, size_t size, std::string* out) {
  if (size == 0) return false;
  // The length to return to on failure, so that text already in the caller's string survives a
  // refusal.
  const size_t before = out->size();
  if (CompactCopier(data, size, out).Object()) return true;
  out->resize(before);
  return false;
}

void AppendJsonFloat(double value, bool single, std::string* out) {
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  char text[48];
  // Narrowing first matters: 0.1f widened to double would print as 0.10000000149011612, while as a
  // float it prints as 0.1. The longest shortest form of a double has 24 characters, so the buffer
  // is large enough.
  const auto r = single ? std::to_chars(text, text + sizeof text, static_cast<float>(value))
                        : std::to_chars(text, text + sizeof text, value);
  const std::string_view digits(text, static_cast<size_t>(r.ptr - text));
  out->append(digits);
  // A whole number such as 42 comes out as "42" and gets ".0"; "1e+20" already has an exponent and
  // stays as it is.
  if (digits.find_first_of(".e") == std::string_view::npos) out->append(".0");
}

void AppendUtcMicros(int64_t micros, std::string* out) {
  // Floor division, so that a time before 1970 still has its fraction in
  // [0, 1 s).
  int64_t seconds = micros / 1'000'000;
  int64_t fraction = micros % 1'000'000;
  // For -1 microsecond the division gives 0 seconds and -1; this makes it -1 second and 999999,
  // printed as 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<int>(fraction));
  if (n > 0) out->append(text, static_cast<size_t>(n));
}

void AppendUtcNanos(int64_t nanos, std::string* out) {
  int64_t micros = nanos / 1000;
  // Rounds down for negative times too: -1 ns becomes -1 microsecond, not 0. Digits below a
  // microsecond are cut, not rounded.
  if (nanos % 1000 < 0) --micros;
  AppendUtcMicros(micros, out);
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <typename T>
void AppendInteger(T value, std::string* out) {
  // Room for the longest 64-bit value, 20 characters with its sign. A uint8_t is written as a
  // number here, not as a character.
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, value);
  out->append(text, r.ptr);
}

void AppendName(std::string_view name, std::string* out) {
  if (name.empty()) {
    out->append("null");
  } else {
    AppendJsonString(name, out);
  }
}

}  // namespace

void AppendBase64(const uint8_t* data, size_t size, std::string* out) {
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Three bytes form 24 bits, which are then taken six at a time from the top, giving four
    // characters.
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out->push_back(kBase64[(v >> shift) & 63]);
  }
  if (i == size) return;
  // One or two bytes are left, and missing ones count as zero bits. For "hi" the indexes are 26, 6
  // and 36, which with one '=' gives "aGk=".
  const uint32_t v = (uint32_t{data[i]} << 16) | (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0);
  out->push_back(kBase64[(v >> 18) & 63]);
  out->push_back(kBase64[(v >> 12) & 63]);
  out->push_back(i + 1 < size ? kBase64[(v >> 6) & 63] : '=');
  out->push_back('=');
}

void AppendJsonLineHead(const JsonLinePacket& p, std::string* out) {
  out->append("{\"sender\":");
  AppendInteger(p.sender, out);
  out->append(",\"stream\":");
  AppendInteger(p.stream, out);
  out->append(",\"size\":");
  AppendInteger(p.size, out);
  out->append(",\"timestamp\":");
  AppendInteger(p.timestamp, out);
  out->append(",\"payload\":\"");
  // Base64 has no quote, backslash or control byte, so the payload can stand between quotes
  // without escaping.
  AppendBase64(p.payload, p.size, out);
  out->append("\",\"name\":");
  AppendName(p.name, out);
  out->append(",\"t_robot_us\":");
  AppendInteger(p.robotUs, out);
  out->append(",\"t_utc\":");
  if (p.hasUtc) {
    out->push_back('"');
    AppendUtcNanos(p.utcNs, out);
    out->push_back('"');
  } else {
    out->append("null");
  }
  if (p.hasHost) {
    out->append(",\"t_host\":\"");
    AppendUtcMicros(p.hostUs, out);
    out->push_back('"');
  }
  out->append(",\"t_recv\":\"");
  AppendUtcMicros(static_cast<int64_t>(p.recvMicros), out);
  out->push_back('"');
}

void AppendJsonLineEnd(std::string* out) { out->append("}\n"); }

void AppendJsonLine(const JsonLinePacket& packet, std::string_view fields, std::string* out) {
  AppendJsonLineHead(packet, out);
  // The fields text is copied without any check, so it has to be complete JSON already; an empty
  // view leaves the key out.
  if (!fields.empty()) out->append(",\"fields\":").append(fields);
  AppendJsonLineEnd(out);
}

void AppendJsonLossLine(uint8_t stream, std::string_view name, uint64_t lost, uint64_t lostTotal,
                        std::string* out, uint64_t decimated, uint64_t decimatedTotal) {
  out->append("{\"stream\":");
  AppendInteger(stream, out);
  out->append(",\"name\":");
  AppendName(name, out);
  out->append(",\"lost\":");
  AppendInteger(lost, out);
  out->append(",\"lost_total\":");
  AppendInteger(lostTotal, out);
  // The interval's count decides for both keys: with decimated 0 the total is left out too, even
  // when it is not zero.
  if (decimated != 0) {
    out->append(",\"decimated\":");
    AppendInteger(decimated, out);
    out->append(",\"decimated_total\":");
    AppendInteger(decimatedTotal, out);
  }
  out->append("}\n");
}

}  // namespace quorl::host

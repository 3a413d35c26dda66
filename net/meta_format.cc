#include "net/meta_format.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace quorl::meta {

// The length of the valid UTF-8 sequence at text[at] (1 to 4), or 0 with
// *bad set to the length of its maximal invalid prefix (at least 1).
size_t Utf8Sequence(std::string_view text, size_t at, size_t* bad) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // Only the second byte has a narrower range for some leads; later bytes use the full 0x80 to
  // 0xBF.
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the invalid case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;  // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;  // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    // The bounds test comes first, so a sequence cut off at the end of the text is not read past
    // it.
    const bool fits = at + i < text.size() &&
                      byte(at + i) >= (i == 1 ? low : 0x80) &&
                      byte(at + i) <= (i == 1 ? high : 0xBF);
    // The i bytes before the misfit form the bad prefix. E2 82 'z' gives 2, and 'z' is then read
    // afresh; E0 80 80 fails at its second byte and gives 1, so the two 80s are judged separately.
    if (!fits) {
      *bad = i;
      return 0;
    }
  }
  return length;
}

namespace {

// Appends to out[0, capacity); with out null it only counts. Once anything
// does not fit, the whole record is void.
class Out {
 public:
  // A null buffer lifts the limit to SIZE_MAX, so counting does not fail and the capacity argument
  // is ignored.
  Out(uint8_t* out, size_t capacity) : out_(out), capacity_(out ? capacity : SIZE_MAX) {}

  void Put(std::string_view text) {
    // A piece is written whole or not at all. After a refusal size_ stands still, and a later,
    // shorter piece may still be copied in, so the buffer's content means nothing once over_ is
    // set. Nothing resets over_.
    if (size_ + text.size() > capacity_) {
      over_ = true;
      return;
    }
    if (out_ != nullptr) std::memcpy(out_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void Put(char c) { Put(std::string_view(&c, 1)); }
  template <typename T>
  void Number(T value) {
    // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20
    // characters, so to_chars has room and its error code needs no check. A uint8_t is printed as
    // a number too: 77 gives "77", not a letter.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    Put(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  }
  void Hex64(uint64_t value) {
    char digits[16];
    // Fills from the right, lowest four bits first, and keeps leading zeros: 1 becomes fifteen
    // zeros and a 1.
    for (int i = 15; i >= 0; --i, value >>= 4) digits[i] = "0123456789abcdef"[value & 15];
    Put(std::string_view(digits, 16));
  }
  void String(std::string_view text);

  // `,"key":` (without the comma when `first`).
  void Key(std::string_view key, bool first = false) {
    // The key is copied without escaping, so it must be plain text; the callers here pass
    // literals.
    if (!first) Put(',');
    Put('"');
    Put(key);
    Put("\":");
  }
  // Leaves the object open with one member in it, so the next Key needs its comma.
  void Begin(std::string_view kind) {
    Put(std::string_view(kMagic, kMagicSize));
    Put("{\"kind\":\"");
    Put(kind);
    Put('"');
  }
  size_t Finish() {
    Put('}');
    return over_ ? 0 : size_;
  }
  size_t size() const { return size_; }
  bool over() const { return over_; }

 private:
  uint8_t* out_;
  size_t capacity_;
  size_t size_ = 0;
  bool over_ = false;
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void Out::String(std::string_view text) {
  Put('"');
  size_t at = 0;
  // Stops early after an overflow, since the result is void anyway.
  while (at < text.size() && !over_) {
    const auto c = static_cast<uint8_t>(text[at]);
    if (c == '"' || c == '\\') {
      Put('\\');
      Put(static_cast<char>(c));
      ++at;
    } else if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\b': Put("\\b"); break;
        case '\f': Put("\\f"); break;
        case '\n': Put("\\n"); break;
        case '\r': Put("\\r"); break;
        case '\t': Put("\\t"); break;
        default: {
          const char escape[] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4],
                                 "0123456789abcdef"[c & 15]};
          Put(std::string_view(escape, sizeof escape));
        }
      }
      ++at;
    } else {
      size_t bad = 0;
      const size_t n = Utf8Sequence(text, at, &bad);
      if (n == 0) {
        Put(kReplacement);
        at += bad;
      } else {
        Put(text.substr(at, n));
        at += n;
      }
    }
  }
  Put('"');
}

void PutCounts(Out& out, const StreamCounts& s, bool first) {
  out.Key("wire", first);
  out.Number(s.wire);
  out.Key("id");
  out.Number(s.id);
  out.Key("written");
  out.Number(s.written);
  out.Key("sent");
  out.Number(s.sent);
  out.Key("lost");
  out.Number(s.lost);
  if (s.hub) {
    out.Key("dropped");
    out.Number(s.dropped);
    if (s.decimated != 0) {
      out.Key("decimated");
      out.Number(s.decimated);
    }
  }
}

void PutOptional(Out& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out.Key(key);
  out.String(value);
}

void PutEntry(Out& out, const CatalogEntry& e) {
  out.Put('{');
  out.Key("wire", true);
  out.Number(e.wire);
  out.Key("id");
  out.Number(e.id);
  out.Key("type");
  out.Number(e.type);
  out.Key("pid");
  out.Number(e.pid);
  PutOptional(out, "program", e.program);
  PutOptional(out, "name", e.name);
  PutOptional(out, "encoding", e.encoding);
  PutOptional(out, "layout", e.layout);
  PutOptional(out, "units", e.units);
  out.Put('}');
}

// Ends inside the open "streams" array; the caller supplies "]}". CatalogPartEnd measures this
// same text, so a field added here is counted there too.
void PutCatalogHead(Out& out, uint64_t seq, uint32_t part, uint32_t parts) {
  out.Begin("catalog");
  out.Key("seq");
  out.Number(seq);
  out.Key("part");
  out.Number(part);
  out.Key("parts");
  out.Number(parts);
  out.Key("streams");
  out.Put('[');
}

// Runs the real entry writer in counting mode, so the measured size matches what EncodeCatalog
// will write.
size_t EntrySize(const CatalogEntry& e) {
  Out out(nullptr, 0);
  PutEntry(out, e);
  return out.size();
}

}  // namespace

size_t EncodeJsonString(std::string_view text, uint8_t* out, size_t capacity) {
  Out o(out, capacity);
  o.String(text);
  // Even an empty text takes two bytes for its quotes, so 0 can only mean that it did not fit.
  return o.over() ? 0 : o.size();
}

size_t EncodeHello(const Hello& hello, uint8_t* buffer, size_t capacity) {
  Out out(buffer, capacity);
  out.Begin("hello");
  out.Key("version");
  out.Number(kVersion);
  out.Key("daemon");
  out.String(hello.daemon);
  out.Key("boot");
  out.Put('"');
  out.Hex64(hello.boot);
  out.Put('"');
  out.Key("conn");
  out.Number(hello.conn);
  PutOptional(out, "hub", hello.hub);
  return out.Finish();
}

size_t EncodeClock(uint64_t monoUs, int64_t utcNs, uint8_t* buffer, size_t capacity) {
  Out out(buffer, capacity);
  out.Begin("clock");
  out.Key("mono_us");
  out.Number(monoUs);
  out.Key("utc_ns");
  out.Number(utcNs);
  return out.Finish();
}

size_t EncodeLoss(const StreamCounts* streams, size_t count, uint8_t* buffer, size_t capacity) {
  Out out(buffer, capacity);
  out.Begin("loss");
  out.Key("streams");
  out.Put('[');
  for (size_t i = 0; i < count && !out.over(); ++i) {
    if (i > 0) out.Put(',');
    out.Put('{');
    PutCounts(out, streams[i], true);
    out.Put('}');
  }
  out.Put(']');
  return out.Finish();
}

size_t EncodeGone(const StreamCounts& stream, uint8_t* buffer, size_t capacity) {
  Out out(buffer, capacity);
  out.Begin("gone");
  PutCounts(out, stream, false);
  return out.Finish();
}

size_t EncodeCatalog(uint64_t seq, uint32_t part, uint32_t parts, const CatalogEntry* entries,
                     size_t count, uint8_t* buffer, size_t capacity) {
  Out out(buffer, capacity);
  PutCatalogHead(out, seq, part, parts);
  for (size_t i = 0; i < count && !out.over(); ++i) {
    if (i > 0) out.Put(',');
    PutEntry(out, entries[i]);
  }
  out.Put(']');
  return out.Finish();
}

size_t CatalogPartEnd(const CatalogEntry* entries, size_t count, size_t begin, size_t limit) {
  Out head(nullptr, 0);
  // The widest numbers reserve 20 digits for seq and 10 each for part and parts, which makes the
  // head 97 bytes, or 99 with the closing "]}".
  PutCatalogHead(head, std::numeric_limits<uint64_t>::max(),
                 std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max());
  size_t size = head.size() + 2;  // "]}"
  size_t end = begin;
  while (end < count) {
    // The comma belongs to an entry that follows another one in the same part.
    const size_t add = EntrySize(entries[end]) + (end > begin ? 1 : 0);
    // The first entry is taken without a size check. Otherwise one oversized entry would return
    // `begin` unchanged and CountCatalogParts would loop forever.
    if (end > begin && size + add > limit) break;
    size += add;
    ++end;
  }
  return end;
}

uint32_t CountCatalogParts(const CatalogEntry* entries, size_t count, size_t limit) {
  uint32_t parts = 0;
  size_t begin = 0;
  // The body runs once even for count 0, which yields the single empty part.
  do {
    begin = CatalogPartEnd(entries, count, begin, limit);
    ++parts;
  } while (begin < count);
  return parts;
}

}  // namespace quorl::meta

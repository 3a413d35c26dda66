#include "streams/text_output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/kernel.h"
#include "platform/types.h"

namespace quorl {

// Global by design: every layer of the module prints its status lines with
// StreamPrintf, and there is one status stream per process, in the Quorl
// object's own region, which appears at Start and goes with the object.
// Those that hold it for long are handed its address instead (the block
// framer and the profile records), so that they follow it as it comes and
// goes. Kernel's thread only.
StreamWriter* ownStream = nullptr;

namespace {

char printfBuffer[kPrintfBufferSize];

// The stamp of the innermost StampHold, when one is in place.
bool stampHeld = false;
uint32_t heldStamp = 0;

uint32_t LineStamp() { return stampHeld ? heldStamp : NowMicros(); }

// Status lines are written for every packet the pump frames, so their
// formatting is on the hot path. The module's own formats are literal text
// with %d, %i, %u, %ld, %li, %lu, %s and %% (no flags, width, precision or
// other length), and for those the bytes vsnprintf produces are fixed by the
// C standard alone (the locale does not enter into them): this formats them
// directly. Everything else goes to vsnprintf, and so does text that would
// not fit the buffer whole (vsnprintf cuts it) and a null %s (whose text is
// the C library's business).
constexpr int kNotSimple = -1;

// The digits of `magnitude`, after a '-' when `negative`, ending at `end`.
const char* Decimal(unsigned long magnitude, bool negative, char* end) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  return p;
}

const char* SignedDecimal(long v, char* end) {
  // 0 - v in unsigned arithmetic is the magnitude of every v, LONG_MIN too.
  return Decimal(v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v), v < 0,
                 end);
}

// Formats `format` into `out`, which has room for `room` characters and the
// terminating zero, and points *text at the result: `format` itself when it
// has no conversion (nothing to copy), else `out`. Returns the length, which
// the text holds whole and without a zero byte, or kNotSimple when vsnprintf
// must do it (having used up some of `args`).
int FormatSimple(char* out, size_t room, const char* format, va_list args, const char** text) {
  // strlen and memchr rather than strcspn: the two are the C library's
  // fastest scans, strcspn one of its slowest on short text.
  const char* const formatEnd = format + std::strlen(format);
  auto nextPercent = [formatEnd](const char* from) {
    const void* at = std::memchr(from, '%', static_cast<size_t>(formatEnd - from));
    return at != nullptr ? static_cast<const char*>(at) : formatEnd;
  };
  const char* percent = nextPercent(format);
  if (percent == formatEnd) {
    if (static_cast<size_t>(formatEnd - format) > room) return kNotSimple;
    *text = format;
    return static_cast<int>(formatEnd - format);
  }
  size_t n = 0;
  const char* f = format;
  for (;;) {
    const auto literal = static_cast<size_t>(percent - f);
    if (literal > room - n) return kNotSimple;
    std::memcpy(out + n, f, literal);
    n += literal;
    f += literal;
    if (*f == '\0') break;
    ++f;              // the '%'
    char digits[24];  // the 20 digits of 2^64 - 1, a sign, and to spare
    char* const end = digits + sizeof digits;
    const char* piece;
    const char c = *f++;
    if (c == 'd' || c == 'i') {
      piece = SignedDecimal(va_arg(args, int), end);
    } else if (c == 'u') {
      piece = Decimal(va_arg(args, unsigned int), false, end);
    } else if (c == 'l' && (*f == 'd' || *f == 'i')) {
      ++f;
      piece = SignedDecimal(va_arg(args, long), end);
    } else if (c == 'l' && *f == 'u') {
      ++f;
      piece = Decimal(va_arg(args, unsigned long), false, end);
    } else if (c == '%') {
      digits[sizeof digits - 1] = '%';
      piece = end - 1;
    } else if (c == 's') {
      piece = va_arg(args, const char*);
      if (piece == nullptr) return kNotSimple;
    } else {
      return kNotSimple;  // anything else, including a '%' that ends the format
    }
    const size_t length = c == 's' ? std::strlen(piece) : static_cast<size_t>(end - piece);
    if (length > room - n) return kNotSimple;
    std::memcpy(out + n, piece, length);
    n += length;
    percent = nextPercent(f);
  }
  out[n] = '\0';
  *text = out;
  return static_cast<int>(n);
}

}  // namespace

uint32_t NowMicros() {
  // A reading of its own per call (not one shared record), so that producers
  // may stamp packets from several threads.
  ClockTime now;
  ReadClock(&now);
  return now.seconds * 1000000u + now.useconds;
}

StampHold::StampHold(uint32_t now) : hadHold_(stampHeld), previous_(heldStamp) {
  stampHeld = true;
  heldStamp = now;
}

StampHold::StampHold() : StampHold(LineStamp()) {}

StampHold::~StampHold() {
  stampHeld = hadHold_;
  heldStamp = previous_;
}

void StampHold::Refresh() { heldStamp = NowMicros(); }

int WriteNow(StreamWriter* stream, const void* data, int32_t size) {
  if (stream == nullptr) return 0;
  return stream->Write(data, size, NowMicros());
}

int WriteString(StreamWriter* stream, const char* text, uint32_t timestamp) {
  if (stream == nullptr || text == nullptr) return 0;
  return stream->Write(text, static_cast<int32_t>(std::strlen(text)), timestamp);
}

int WriteStringNow(StreamWriter* stream, const char* text) {
  if (stream == nullptr || text == nullptr) return 0;
  return stream->Write(text, static_cast<int32_t>(std::strlen(text)), NowMicros());
}

int StreamPrintf(StreamWriter* stream, const char* format, ...) {
  const char* text = printfBuffer;
  va_list args;
  va_start(args, format);
  int length = FormatSimple(printfBuffer, sizeof printfBuffer - 1, format, args, &text);
  va_end(args);
  // The exact byte count is known only for simple text; vsnprintf's text may
  // be cut, or hold a zero byte (%c), and is written up to its first zero.
  const bool exact = length != kNotSimple;
  if (!exact) {
    // The arguments again from the first: a second va_start rather than a
    // va_copy kept beside the first, whose copying stalls every call.
    va_start(args, format);
    // vsnprintf never writes past the buffer and always ends the text with a
    // zero, so longer text is cut to kPrintfBufferSize - 1 characters.
    length = std::vsnprintf(printfBuffer, sizeof printfBuffer, format, args);
    va_end(args);
  }
  if (length < 0) return length;
  if (stream == nullptr) {
    std::fputs(text, stdout);
  } else {
    const auto size = static_cast<int32_t>(exact ? length : std::strlen(text));
    stream->Write(text, size, LineStamp());
  }
  return length;
}

int StreamPrintLiteral(StreamWriter* stream, LiteralLine line) {
  // Longer text would be cut; only StreamPrintf knows how.
  if (line.length() > kPrintfBufferSize - 1) return StreamPrintf(stream, "%s", line.text());
  if (stream == nullptr) {
    std::fputs(line.text(), stdout);
  } else {
    // A literal's bytes are there for good: gathered, the line is kept as
    // their address.
    stream->WriteLasting(line.text(), line.length(), LineStamp());
  }
  return line.length();
}

void StatusLine::Append(const char* text, int length) {
  const int room = kStatusLineSize - 1 - length_;
  const int n = length < room ? length : room;
  std::memcpy(text_ + length_, text, static_cast<size_t>(n));
  length_ += n;
  total_ += length;
}

void StatusLine::AppendDecimal(unsigned long magnitude, bool negative) {
  // The length first, by comparisons, so that the digits go straight into
  // the line (a scratch copy moved as a block would stall on the bytes just
  // stored one at a time).
  static_assert(sizeof(unsigned long) == 8);
  int digits = 1;
  for (unsigned long power = 10; digits < 20 && magnitude >= power; power *= 10) ++digits;
  const int length = digits + (negative ? 1 : 0);
  if (length > kStatusLineSize - 1 - length_) {
    char buffer[24];
    char* const end = buffer + sizeof buffer;
    const char* first = Decimal(magnitude, negative, end);
    Append(first, static_cast<int>(end - first));
    return;
  }
  Decimal(magnitude, negative, text_ + length_ + length);  // from the last digit back
  length_ += length;
  total_ += length;
}

StatusLine& StatusLine::Signed(long value) {
  // 0 - v in unsigned arithmetic is the magnitude of every v, LONG_MIN too.
  AppendDecimal(value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value),
                value < 0);
  return *this;
}

StatusLine& StatusLine::Unsigned(unsigned long value) {
  AppendDecimal(value, false);
  return *this;
}

int StatusLine::Write(StreamWriter* stream) {
  if (stream == nullptr) {
    std::fwrite(text_, 1, static_cast<size_t>(length_), stdout);
  } else {
    stream->Write(text_, length_, LineStamp());
  }
  return total_;
}

}  // namespace quorl

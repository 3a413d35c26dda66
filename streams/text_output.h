// Writing bytes and text into a stream, stamped with the current time.
//
// Thread safety: StreamPrintf formats into one static buffer, so it is not
// reentrant; call it from one thread (the object's entries). NowMicros reads
// the current kernel's clock (platform/kernel.h) and may be called anywhere a
// kernel is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "streams/stream_writer.h"

namespace quorl {

// The writer of the process's own status stream; null until the object has
// created the stream. StreamPrintf(ownStream, ...) prints on standard output
// while it is null.
extern StreamWriter* ownStream;

// Size of StreamPrintf's buffer; longer text is cut to kPrintfBufferSize - 1
// characters.
constexpr int kPrintfBufferSize = 2048;

// Platform clock as seconds * 1000000 + microseconds, wrapping every 2^32 us.
uint32_t NowMicros();

// StreamWriter::Write of the bytes, stamped NowMicros(). 1 written, 0 refused
// (also for a null stream).
int WriteNow(StreamWriter* stream, const void* data, int32_t size);
// Writes `text` without its terminating zero.
int WriteString(StreamWriter* stream, const char* text, uint32_t timestamp);
int WriteStringNow(StreamWriter* stream, const char* text);

// Status lines come in bursts: framing one packet writes four of them within
// a fraction of a microsecond, and a clock reading costs more than writing
// one. While a StampHold is in place, StreamPrintf stamps with the reading it
// holds instead of reading the clock per line. Whoever places a hold keeps
// it to such a short stretch of work, and refreshes it after anything that
// may take longer (handing a block to the network). Holds nest: each puts
// back the one it replaced. Single-threaded, like StreamPrintf.
class StampHold {
 public:
  // Holds `now`, a NowMicros reading just taken.
  explicit StampHold(uint32_t now);
  // Holds the stamp of the hold in place, or a fresh reading if there is none.
  StampHold();
  ~StampHold();
  StampHold(const StampHold&) = delete;
  StampHold& operator=(const StampHold&) = delete;

  // Holds a fresh reading. REQUIRES: this is the innermost hold.
  void Refresh();

 private:
  bool hadHold_;
  uint32_t previous_;
};

// Formats with printf conventions, then writes the text as one packet
// stamped after the formatting (or with the held stamp), or, when `stream` is null, prints it on
// standard output as it is (no line end added, no flush). Text longer than
// kPrintfBufferSize - 1 characters is cut to that length; the packet or the
// printed text is the cut text. Returns what vsnprintf returns: the length of
// the whole formatted text, before any cut, or a negative value on a
// formatting error (then nothing is written or printed). A write that the
// stream refuses is not reported.
int StreamPrintf(StreamWriter* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Text without conversions, its length counted by the compiler; a '%' in
// it does not compile (StreamPrintf would take it for a conversion).
class LiteralLine {
 public:
  template <size_t N>
  consteval LiteralLine(const char (&text)[N]) : text_(text), length_(static_cast<int>(N - 1)) {
    for (size_t k = 0; k + 1 < N; ++k) {
      if (text[k] == '%' || text[k] == '\0') PercentOrZeroInALiteralLine();
    }
  }
  const char* text() const { return text_; }
  int length() const { return length_; }

 private:
  static void PercentOrZeroInALiteralLine() {}  // not constexpr: reaching it fails the build
  const char* text_;
  int length_;
};

// StreamPrintf(stream, line) without scanning the text: the same packet or
// printed text, the same result.
int StreamPrintLiteral(StreamWriter* stream, LiteralLine line);

// A status line put together from literal pieces and whole numbers, for the
// lines written for every packet: no format is scanned at run time. Write
// gives the packet (or printed text) and the result that StreamPrintf gives
// for the format with each piece in place and %ld for a Signed, %lu for an
// Unsigned number (so also %d and %u of the same values), e.g.
//
//   StatusLine().Add("QR:copied ").Unsigned(n).Add(" bytes\n").Write(ownStream);
//
// is StreamPrintf(ownStream, "QR:copied %lu bytes\n", n). Lines are at most
// kStatusLineSize - 1 characters; what would pass that is left out (and
// counted in the result, as StreamPrintf counts a cut text).
class StatusLine {
 public:
  static constexpr int kStatusLineSize = 128;
  // `piece` is a string literal: its length is known where the line is put
  // together, so the piece is copied without a call.
  template <size_t N>
  StatusLine& Add(const char (&piece)[N]) {
    constexpr int n = static_cast<int>(N - 1);
    if (n <= kStatusLineSize - 1 - length_) {
      std::memcpy(text_ + length_, piece, static_cast<size_t>(n));
      length_ += n;
      total_ += n;
    } else {
      Append(piece, n);
    }
    return *this;
  }
  StatusLine& Signed(long value);
  StatusLine& Unsigned(unsigned long value);
  int Write(StreamWriter* stream);
  // Empties the line for pieces anew, without clearing its text (the
  // characters past the length are never read).
  void Reset() {
    length_ = 0;
    total_ = 0;
  }

 private:
  void Append(const char* text, int length);
  void AppendDecimal(unsigned long magnitude, bool negative);
  char text_[kStatusLineSize];
  int length_ = 0;  // characters held in text_
  int total_ = 0;   // characters of the whole line, held or not
};

}  // namespace quorl

// Writing bytes and text into a stream, stamped with the current time.
//
// Thread safety: StreamPrintf formats into one static buffer, so it is not
// reentrant; call it from one thread (the object's entries). NowMicros reads
// the current kernel's clock (platform/kernel.h) and may be called anywhere a
// kernel is installed.
#pragma once

#include <cstdint>

#include "streams/packet_stream.h"

namespace quorl {

// The process's own status stream; null until the object has created it.
// StreamPrintf(ownStream, ...) prints on standard output while it is null.
extern PacketStream* ownStream;

// Size of StreamPrintf's buffer; longer text is cut to kPrintfBufferSize - 1
// characters.
constexpr int kPrintfBufferSize = 2048;

// Platform clock as seconds * 1000000 + microseconds, wrapping every 2^32 us.
uint32_t NowMicros();

// PacketStream::Write of the bytes, stamped NowMicros(). 1 written, 0 refused
// (also for a null stream).
int WriteNow(PacketStream* stream, const void* data, int32_t size);
// Writes `text` without its terminating zero.
int WriteString(PacketStream* stream, const char* text, uint32_t timestamp);
int WriteStringNow(PacketStream* stream, const char* text);

// Formats with printf conventions, then writes the text as one packet
// stamped after the formatting, or, when `stream` is null, prints it on
// standard output as it is (no line end added, no flush). Text longer than
// kPrintfBufferSize - 1 characters is cut to that length; the packet or the
// printed text is the cut text. Returns what vsnprintf returns: the length of
// the whole formatted text, before any cut, or a negative value on a
// formatting error (then nothing is written or printed). A write that the
// stream refuses is not reported.
int StreamPrintf(PacketStream* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace quorl

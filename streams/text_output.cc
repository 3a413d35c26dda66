#include "streams/text_output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/kernel.h"
#include "platform/types.h"

namespace quorl {

PacketStream* ownStream = nullptr;

namespace {
char printfBuffer[kPrintfBufferSize];
}

uint32_t NowMicros() {
  // A reading of its own per call (not one shared record), so that producers
  // may stamp packets from several threads.
  ClockTime now;
  ReadClock(&now);
  return now.seconds * 1000000u + now.useconds;
}

int WriteNow(PacketStream* stream, const void* data, int32_t size) {
  if (stream == nullptr) return 0;
  return stream->Write(data, size, NowMicros());
}

int WriteString(PacketStream* stream, const char* text, uint32_t timestamp) {
  if (stream == nullptr || text == nullptr) return 0;
  return stream->Write(text, static_cast<int32_t>(std::strlen(text)), timestamp);
}

int WriteStringNow(PacketStream* stream, const char* text) {
  if (stream == nullptr || text == nullptr) return 0;
  return stream->Write(text, static_cast<int32_t>(std::strlen(text)), NowMicros());
}

int StreamPrintf(PacketStream* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf never writes past the buffer and always ends the text with a
  // zero, so longer text is cut to kPrintfBufferSize - 1 characters.
  const int length = std::vsnprintf(printfBuffer, sizeof printfBuffer, format, args);
  va_end(args);
  if (length < 0) return length;
  if (stream == nullptr) {
    std::fputs(printfBuffer, stdout);
  } else {
    WriteStringNow(stream, printfBuffer);
  }
  return length;
}

}  // namespace quorl

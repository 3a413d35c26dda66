// libFuzzer target: a hub's compressed stream, made plain again, must never
// crash, read out of bounds or deliver more than its output buffer at once,
// whatever the bytes after the compress record are.
//
// Input: byte 0 chooses the piece sizes; the rest is the stream, plain
// blocks first (the seeds begin with a block ending in the compress record).
// Every piece is copied into a buffer of exactly its size, so
// AddressSanitizer catches a read past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/compressed_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  data += 1;
  size -= 1;
  static quorl::host::CompressedStream stream;
  stream.Reset(true);
  uint64_t delivered = 0;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    std::vector<uint8_t> copy(data + at, data + at + n);
    const bool ok = stream.Feed(copy.data(), copy.size(), [&](const uint8_t* p, size_t len) {
      if (len == 0 || len > quorl::host::CompressedStream::kOutSize || p == nullptr) std::abort();
      delivered += len;
      return true;
    });
    if (!ok) {
      if (stream.error().empty()) std::abort();  // a failure always says why
      break;
    }
  }
  // Every decompressed byte was delivered, beside at most the plain input.
  if (stream.bytesOut() > delivered || delivered - stream.bytesOut() > size) std::abort();
  return 0;
}

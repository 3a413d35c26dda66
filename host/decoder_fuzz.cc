// libFuzzer target: the decoder must never crash nor read out of bounds, and
// cutting the input into pieces must not change what it decodes.
//
// Input: byte 0 chooses the record limit, byte 1 the piece sizes; the rest is
// the stream. Every piece is copied into a buffer of exactly its size, so
// AddressSanitizer catches a read past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/decoder.h"

namespace {

struct Seen {
  std::vector<uint8_t> summary;  // stream, size, timestamp and payload hash per packet
  uint32_t limit = 0;

  bool Add(const quorl::host::Packet& p) {
    if (p.size > limit || (p.size > 0 && p.payload == nullptr)) std::abort();
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < p.size; ++i) hash = (hash ^ p.payload[i]) * 16777619u;
    const uint32_t fields[] = {p.sender, p.stream, p.size, p.timestamp, hash};
    const auto* bytes = reinterpret_cast<const uint8_t*>(fields);
    summary.insert(summary.end(), bytes, bytes + sizeof fields);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t limits[] = {0, 1, 16, 1000, quorl::wire::kMaxPacketSize};
  const uint32_t limit = limits[data[0] % 5];
  const size_t maxPiece = 1 + data[1] % 64;
  data += 2;
  size -= 2;

  Seen whole{{}, limit};
  quorl::host::Decoder one([&](const quorl::host::Packet& p) { return whole.Add(p); }, limit);
  std::vector<uint8_t> copy(data, data + size);
  const size_t used = one.Feed(copy.data(), copy.size());
  if (used != (one.failed() ? one.offset() : size) || one.offset() != used) std::abort();

  Seen cut{{}, limit};
  quorl::host::Decoder pieces([&](const quorl::host::Packet& p) { return cut.Add(p); }, limit);
  size_t at = 0;
  size_t step = 0;
  while (at < size && !pieces.failed()) {
    const size_t n = std::min(size - at, 1 + (step++ * 7) % maxPiece);
    std::vector<uint8_t> piece(data + at, data + at + n);
    at += pieces.Feed(piece.data(), piece.size());
  }
  if (cut.summary != whole.summary || pieces.failed() != one.failed() ||
      pieces.error().code != one.error().code || pieces.error().offset != one.error().offset ||
      pieces.offset() != one.offset() || pieces.atBoundary() != one.atBoundary()) {
    std::abort();
  }
  if (one.failed()) (void)one.error().Message();
  return 0;
}

// libFuzzer target: the daemon's reading of a region another process wrote.
// Whatever the set header, the stream records, the slots and the data hold,
// and however the owner changes them between reads, the multiplexers must
// never read outside the region, never write outside the packet buffer, and
// never hand out a packet that breaks PacketInfo's contract.
//
// Input:
//   bytes 0..3   region length L, little-endian (cut to the bytes that follow)
//   byte 4       the packet buffer's size (maxLen), one of kMaxLens
//   next L bytes the region's payload: set header, records, slots, data
//   the rest     writes of 8 bytes each: a word index (modulo L / 4) and the
//                32-bit value stored there; one write lands after each read,
//                as the owner's stores would between two turns of the pump
//
// The payload and the packet buffer are exact-size heap copies, so
// AddressSanitizer catches any access past either of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mux/packet_mux.h"

namespace {

constexpr int32_t kMaxLens[] = {0, 1, 7, 64, 1024, 102400};
constexpr size_t kWriteSize = 8;
// Reads per input, over both policies: enough to drain 28 streams of 256
// packets many times over, few enough to keep an input fast.
constexpr int kMaxReads = 4096;

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void CheckPacket(const quorl::PacketInfo& info, int32_t maxLen, const uint8_t* buffer) {
  if (info.size < 0 || info.size > maxLen) std::abort();
  if (info.kind != 1 && info.kind != 2) std::abort();
  if (info.data != buffer) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  size_t length = Le32(data);
  const int32_t maxLen = kMaxLens[data[4] % (sizeof kMaxLens / sizeof kMaxLens[0])];
  data += 5;
  size -= 5;
  if (length > size) length = size;
  const uint8_t* writes = data + length;
  const size_t numWrites = (size - length) / kWriteSize;

  // new[] of 16-byte aligned storage: the set header is 4-aligned, as a
  // mapping's payload is.
  std::unique_ptr<uint8_t[]> region(new uint8_t[length]);
  if (length > 0) std::memcpy(region.get(), data, length);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(maxLen)]);

  quorl::PacketMuxRoundRobin roundRobin;
  quorl::PacketMuxFIFO fifo;
  roundRobin.AddStreamSet(region.get(), length);
  fifo.AddStreamSet(region.get(), length);
  if (roundRobin.NumSources() != fifo.NumSources()) std::abort();
  if (roundRobin.NumSources() > static_cast<size_t>(quorl::layout::kMaxStreams)) std::abort();

  quorl::PacketInfo info;
  info.data = buffer.get();
  size_t nextWrite = 0;
  int idleTurns = 0;
  for (int i = 0; i < kMaxReads; ++i) {
    quorl::PacketMux& mux = i % 2 == 0 ? static_cast<quorl::PacketMux&>(roundRobin) : fifo;
    if (mux.GetNextPacket(info, maxLen)) {
      CheckPacket(info, maxLen, buffer.get());
      idleTurns = 0;
    } else {
      ++idleTurns;
    }
    if (nextWrite < numWrites && length >= 4) {
      const uint8_t* w = writes + nextWrite * kWriteSize;
      const size_t word = Le32(w) % (length / 4);
      std::memcpy(region.get() + word * 4, w + 4, 4);
      ++nextWrite;
      // Halfway through the writes the set is added again, as a region the
      // owner re-registered: its header is checked afresh.
      if (nextWrite == numWrites / 2) roundRobin.AddStreamSet(region.get(), length);
    } else if (idleTurns >= 2) {
      break;  // both policies are drained and nothing changes any more
    }
  }
  return 0;
}

// Word-wise copies into and out of a data area, for every alignment of the
// area, the packet and its length: exact bytes, nothing touched around them.
#include "streams/shared_access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorl::shared {
namespace {

constexpr size_t kBuffer = 4400;

// Each case checks both directions: the whole buffer is compared after the store, so a stray write
// on either side of the target shows, and the whole of `out` after the load. Source and `out` are
// used at offsets 1 and 3, so the private side is rarely aligned either.
TEST(SharedCopy, CopiesEveryAlignmentAndLengthExactly) {
  // The area starts and ends unaligned, so its edge words are partly outside.
  alignas(16) static uint8_t memory[kBuffer];
  const size_t areaBegin = 5, areaEnd = kBuffer - 3;
  std::vector<size_t> lengths;
  // Crosses the sizes 8, 16, 32, 64 and 128 at which the copies change their method; the longer
  // lengths below repeat the block loops.
  for (size_t n = 0; n <= 140; ++n) lengths.push_back(n);
  for (size_t n : {255, 256, 257, 1023, 1024, 1031, 4099}) lengths.push_back(n);

  std::vector<uint8_t> source(kBuffer), out(kBuffer + 16);
  for (size_t i = 0; i < kBuffer; ++i) source[i] = uint8_t(i * 31 + 7);
  for (size_t n : lengths) {
    // The 17 starts, 5 to 21, cover every offset within an aligned 16-byte block.
    for (size_t at = areaBegin; at < areaBegin + 17 && at + n <= areaEnd; ++at) {
      SCOPED_TRACE(::testing::Message() << "length " << n << " at " << at);
      // Refilled for each case, so no earlier result can hide a missing store. The period 7 does
      // not divide 8: a byte displaced by one word has the wrong value.
      for (size_t i = 0; i < kBuffer; ++i) memory[i] = uint8_t(0xA0 + i % 7);
      CopyToShared(memory + at, source.data() + 1, n, memory + areaBegin, memory + areaEnd);
      for (size_t i = 0; i < kBuffer; ++i) {
        const bool inside = i >= at && i < at + n;
        const uint8_t want = inside ? source[1 + i - at] : uint8_t(0xA0 + i % 7);
        ASSERT_EQ(memory[i], want) << "byte " << i;
      }
      std::fill(out.begin(), out.end(), 0x55);
      CopyFromShared(out.data() + 3, memory + at, n, memory + areaBegin, memory + areaEnd);
      for (size_t i = 0; i < out.size(); ++i) {
        const bool inside = i >= 3 && i < 3 + n;
        ASSERT_EQ(out[i], inside ? source[1 + i - 3] : 0x55) << "out byte " << i;
      }
    }
  }
}

// With at most 7 bytes no aligned word fits into the area, so each byte must be accessed singly.
// Begin 5 with length 7 also straddles two words: bytes 5 to 7, then 8 to 11.
TEST(SharedCopy, CopiesInsideAnAreaSmallerThanAWord) {
  alignas(16) uint8_t memory[32] = {};
  for (size_t begin = 0; begin < 16; ++begin) {
    for (size_t len = 0; len <= 7; ++len) {
      const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      uint8_t out[8] = {};
      std::fill(memory, memory + 32, 0);
      CopyToShared(memory + begin, in, len, memory + begin, memory + begin + len);
      CopyFromShared(out, memory + begin, len, memory + begin, memory + begin + len);
      for (size_t i = 0; i < len; ++i) ASSERT_EQ(out[i], in[i]);
      for (size_t i = 0; i < 32; ++i) {
        if (i < begin || i >= begin + len) {
          ASSERT_EQ(memory[i], 0) << begin << " " << len;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorl::shared

/*
 * Pins the request record's exact bytes and its round trip through the decoder, and sweeps the
 * type codes around the drained ones.
 */
#include "shm/region_types.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorl {
namespace {

TEST(RequestInfo, IsTwelveLittleEndianBytes) {
  RequestInfo r;
  r.type = 4;
  // Four different bytes expose a wrong order: 0x01020304 must be stored as 4, 3, 2, 1.
  r.notifyEntry = EntryAddress{0x01020304u, 11};
  uint8_t bytes[kRequestInfoSize];
  EncodeRequestInfo(r, bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 12),
            std::vector<uint8_t>({4, 0, 0, 0, 4, 3, 2, 1, 0x0B, 0, 0, 0}));
  const RequestInfo back = DecodeRequestInfo(bytes);
  EXPECT_EQ(back.type, 4);
  EXPECT_EQ(back.notifyEntry, r.notifyEntry);
}

TEST(RegionTypes, OnlyThreeFourAndSixAreDrained) {
  for (int32_t t = -1; t <= 9; ++t) {
    EXPECT_EQ(IsDrainedRegionType(t), t == 3 || t == 4 || t == 6) << t;
  }
}

}  // namespace
}  // namespace quorl

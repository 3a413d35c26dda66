// Regions over memfd: only the creator's mapping writes them.
#include "platform/region.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/region_attack.h"

namespace quorl {
namespace {

TEST(Region, OnlyTheCreatorsMappingCanWriteIt) {
  RCRegion* region = RCRegion::Create(3 * 4096);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(testing::WaysToWriteFromAReadOnlyDescriptor(region->Descriptor(), region->Size()), "");
  // The creator still writes, and a reader's mapping sees it.
  std::memcpy(region->DataAddress() + 4100, "abc", 3);
  void* view = mmap(nullptr, region->Size(), PROT_READ, MAP_SHARED, region->Descriptor(), 0);
  ASSERT_NE(view, MAP_FAILED);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(view) + 4100, "abc", 3), 0);
  munmap(view, region->Size());
  region->DropReference();
}

// The attack succeeds on a memfd without the seal and the mode, so its
// failing above is the seal's doing.
TEST(Region, APlainMemfdCanBeMadeWritableThroughAReadOnlyDescriptor) {
  const int fd = memfd_create("plain", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  const std::string ways = testing::WaysToWriteFromAReadOnlyDescriptor(fd, 4096);
  EXPECT_NE(ways.find("writable mapping of the reopened descriptor"), std::string::npos) << ways;
  EXPECT_NE(ways.find("pwrite to the reopened descriptor"), std::string::npos) << ways;
  close(fd);
}

}  // namespace
}  // namespace quorl

// Region handles: page rounding, the typed header, and who holds which
// reference.
#include "shm/region_handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/memfd_region.h"
#include "platform/testing/fake_kernel.h"

namespace quorl {
namespace {

using testing::FakeKernel;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(RegionHandle, CreateRoundsUpToWholePages) {
  FakeKernel kernel;
  struct Case {
    bool typed;
    uint32_t page;
    uint32_t size;
    size_t regionBytes;  // 0: no region
  };
  // Typed sizes grow by 8 before rounding: 4088 fills one page exactly, 4089 makes 4097 and needs
  // two, and 0 still needs one. A plain 0 rounds to 0 and gives no region. The last two rows round
  // to 4 GiB or more; in 32-bit arithmetic they would wrap around to a tiny size.
  const Case cases[] = {
      {true, 4096, 4088, 4096},      {true, 4096, 4089, 8192},     {true, 4096, 0, 4096},
      {true, 4096, 152352, 155648},  {true, 16384, 0, 16384},      {false, 4096, 1, 4096},
      {false, 4096, 4096, 4096},     {false, 4096, 4097, 8192},    {false, 4096, 0, 0},
      {false, 4096, 0xFFFFF001u, 0}, {true, 4096, 0xFFFFFFF9u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.typed ? "typed " : "plain ") << c.size);
    kernel.pageSize = c.page;
    // New handles for each row, because Create does not give back a region the handle already
    // held.
    SMMSharedMemRegion typed;
    SharedMemRegion plain;
    // Create is virtual, so the call through the base reference still adds the header for the
    // typed handle.
    SharedMemRegion& h = c.typed ? typed : plain;
    h.Create(c.size);
    ASSERT_EQ(h.IsValid(), c.regionBytes != 0);
    if (c.regionBytes != 0) {
      EXPECT_EQ(h.GetRCRegion()->Size(), c.regionBytes);
    }
  }
}

TEST(RegionHandle, PageSizeErrorIsReportedAndFourKilobytePagesAreUsed) {
  FakeKernel kernel;
  // Differs from the fallback on purpose: 10 + 8 bytes would give 16384 if this size were used
  // despite the error, and 4096 shows that it was not.
  kernel.pageSize = 16384;
  kernel.pageSizeStatus = 5;
  SMMSharedMemRegion h;
  CaptureStdout();
  h.Create(10);
  EXPECT_EQ(GetCapturedStdout(), "error: 5 getting page size in SharedMem\n");
  ASSERT_TRUE(h.IsValid());
  EXPECT_EQ(h.GetRCRegion()->Size(), 4096u);
}

TEST(RegionHandle, TypedHandleHidesTheEightByteHeader) {
  FakeKernel kernel;
  SMMSharedMemRegion h;
  h.Create(100);
  ASSERT_TRUE(h.IsValid());
  h.SetType(7);
  EXPECT_EQ(h.GetType(), 7);
  // The type word in little-endian order, then the reserved word, which is zero because a new
  // region is zero-filled.
  const uint8_t expected[8] = {7, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(h.GetRawBase(), expected, 8), 0);
  EXPECT_EQ(h.GetBase(), h.GetRawBase() + 8);
  // The payload covers the rest of the page, not just the 100 bytes asked for.
  EXPECT_EQ(h.GetSize(), 4096u - 8);

  SharedMemRegion plain;
  plain.Create(100);
  EXPECT_EQ(plain.GetBase(), plain.GetRawBase());
  EXPECT_EQ(plain.GetSize(), 4096u);
}

TEST(RegionHandle, EmptyHandlesAnswerWithoutARegion) {
  SMMSharedMemRegion h;
  EXPECT_FALSE(h.IsValid());
  EXPECT_EQ(h.GetRawBase(), nullptr);
  EXPECT_EQ(h.GetBase(), nullptr);
  EXPECT_EQ(h.GetRCRegion(), nullptr);
  EXPECT_EQ(h.GetSize(), 0u);
  EXPECT_EQ(h.GetType(), 0);
  // These three calls must do nothing and must not touch a null region.
  h.SetType(3);
  h.Release();
  h.Attach(nullptr);
  EXPECT_FALSE(h.IsValid());
}

TEST(RegionHandle, RegionsTooSmallOrReadOnlyAreNotWritten) {
  // Made directly, since a handle's Create rounds up to whole pages and could not give a region
  // smaller than the header.
  RCRegion* tiny = RCRegion::Create(4);
  ASSERT_NE(tiny, nullptr);
  SMMSharedMemRegion h;
  h.Attach(tiny);
  EXPECT_EQ(h.GetBase(), nullptr);
  EXPECT_EQ(h.GetSize(), 0u);
  EXPECT_EQ(h.GetType(), 0);
  h.SetType(6);  // would write past the region
  EXPECT_EQ(tiny->DataAddress()[0], 0);
  h.Release();
  tiny->DropReference();

  RCRegion* writable = RCRegion::Create(4096);
  ASSERT_NE(writable, nullptr);
  writable->DataAddress()[0] = 4;
  // A second, read-only mapping of the same memory, through a duplicate of the descriptor. The 4
  // written above is therefore what GetType reads through it.
  RCRegion* readOnly = AdoptRegionDescriptor(dup(writable->Descriptor()), 4096, false);
  ASSERT_NE(readOnly, nullptr);
  SMMSharedMemRegion r;
  r.Attach(readOnly);
  r.SetType(9);  // would fault on the read-only mapping
  EXPECT_EQ(r.GetType(), 4);
  r.Release();
  readOnly->DropReference();
  writable->DropReference();
}

TEST(RegionHandle, AttachTakesOneReferenceAndDestructionGivesItBack) {
  RCRegion* a = RCRegion::Create(4096);
  ASSERT_NE(a, nullptr);
  {
    // The inner scope destroys the handle while the test still holds the creator's reference, so
    // the count can be read afterwards.
    SMMSharedMemRegion h;
    h.Attach(a);
    EXPECT_EQ(a->ReferenceCount(), 2);
    EXPECT_EQ(h.GetRCRegion(), a);
  }
  EXPECT_EQ(a->ReferenceCount(), 1);
  a->DropReference();
}

TEST(RegionHandle, FillingAHandleDoesNotGiveBackTheRegionItHeld) {
  RCRegion* a = RCRegion::Create(4096);
  RCRegion* b = RCRegion::Create(4096);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  SMMSharedMemRegion h, other, empty;
  h.Attach(a);
  h.Attach(b);  // a keeps the reference h took
  EXPECT_EQ(a->ReferenceCount(), 2);
  EXPECT_EQ(b->ReferenceCount(), 2);

  other.Attach(a);
  EXPECT_EQ(a->ReferenceCount(), 3);
  h = other;  // b keeps its reference, a gets one more
  EXPECT_EQ(h.GetRCRegion(), a);
  EXPECT_EQ(a->ReferenceCount(), 4);
  EXPECT_EQ(b->ReferenceCount(), 2);

  h = empty;  // empty now; a keeps its reference
  EXPECT_FALSE(h.IsValid());
  EXPECT_EQ(a->ReferenceCount(), 4);

  // Since h was emptied without a release, only the reference of `other` goes back here, from 4 to
  // 3.
  other.Release();
  EXPECT_EQ(a->ReferenceCount(), 3);
  other.Release();  // a second release gives back nothing
  EXPECT_EQ(a->ReferenceCount(), 3);
  // Give back what this test took: the creators' and the two leaked handle references.
  for (int i = 0; i < 3; ++i) a->DropReference();
  // Here b is at 2, from its creator and h.Attach(b). Before the loop above, a was at 3, from its
  // creator, h.Attach(a) and h = other.
  for (int i = 0; i < 2; ++i) b->DropReference();
}

TEST(RegionHandle, TheLastReleaseFreesACreatedRegion) {
  FakeKernel kernel;
  // Compared with a starting value, as the count covers all regions alive and not just this
  // test's.
  const int64_t before = RCRegion::LiveCount();
  SMMSharedMemRegion h, copy;
  h.Create(100);
  ASSERT_TRUE(h.IsValid());
  copy = h;
  EXPECT_EQ(RCRegion::LiveCount(), before + 1);
  h.Release();
  EXPECT_EQ(RCRegion::LiveCount(), before + 1);
  copy.Release();
  EXPECT_EQ(RCRegion::LiveCount(), before);
}

}  // namespace
}  // namespace quorl

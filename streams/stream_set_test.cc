// Stream sets: the own region's layout byte for byte, running out of room
// and out of records.
#include "streams/stream_set.h"

#include <gtest/gtest.h>

#include <string>

#include "streams/test_region.h"

namespace quorl {
namespace {

using namespace layout;
using testing::RawWord;
using testing::TestMemory;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Leaves 152352 - 86816 = 65536 data bytes behind the header, enough for two streams of 32768.
constexpr size_t kOwnPayload = 152352;

// Each test gets its own freshly initialised set, since gtest constructs the fixture anew. The set
// is only a view, so payload_ owns the bytes and must outlive pointers returned by set().
class OwnRegionLayout : public ::testing::Test {
 protected:
  OwnRegionLayout() : payload_(kOwnPayload) {
    set()->Init(payload_.data() + kSetSize, payload_.data() + kOwnPayload);
  }
  PacketStreamSet* set() { return PacketStreamSet::At(payload_.data()); }
  TestMemory payload_;
};

TEST_F(OwnRegionLayout, InitPutsTheDataAreaBehindTheRecords) {
  EXPECT_EQ(RawWord(set(), kSetDataStartOffset), 86816);
  EXPECT_EQ(RawWord(set(), kSetDataEndOffset), 152352);
  EXPECT_EQ(RawWord(set(), kSetNextFreeOffset), 86816);
  EXPECT_EQ(RawWord(set(), kSetNumStreamsOffset), 0);
  EXPECT_EQ(set()->GetStream(0), nullptr);
}

TEST_F(OwnRegionLayout, FirstStreamGetsItsRoomRelativeToItsRecord) {
  CaptureStdout();
  ASSERT_EQ(set()->NewStream(32768, 256), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  PacketStream* s = set()->GetStream(0);
  ASSERT_EQ(reinterpret_cast<uint8_t*>(s), payload_.data() + 16);
  s->SetKindFlag(0);
  s->SetId(190);
  // A record's offsets count from the record itself, which starts at 16: 86816 - 16 = 86800, and
  // 86800 + 32768 = 119568. NextFree counts from the set, so the same end reads 119584 there.
  EXPECT_EQ(RawWord(s, kStreamDataStartOffset), 86800);
  EXPECT_EQ(RawWord(s, kStreamDataEndOffset), 119568);
  EXPECT_EQ(RawWord(s, kStreamNumSlotsOffset), 256);
  EXPECT_EQ(set()->NextFree(), 119584);
  EXPECT_EQ(set()->NumStreams(), 1);
  const uint8_t* record = payload_.data() + 16;
  // 190 is 0xBE, stored with the low byte first.
  EXPECT_EQ(record[0], 0xBE);
  EXPECT_EQ(record[1], 0);
  EXPECT_EQ(record[4], 0);
}

TEST_F(OwnRegionLayout, StreamsBeyondTheRoomLeftGetWhatIsLeftAndAWarning) {
  ASSERT_EQ(set()->NewStream(32768, 256), 0);
  CaptureStdout();
  ASSERT_EQ(set()->NewStream(40000, 16), 1);
  EXPECT_EQ(GetCapturedStdout(), "RUNNING OUT OF ROOM FOR PACKET STREAMS\n");
  const PacketStream* second = set()->GetStream(1);
  EXPECT_EQ(second->DataEnd() - second->DataStart(), 32768);
  EXPECT_EQ(set()->NextFree(), 152352);

  CaptureStdout();
  // The area is now used up, yet the stream is still created, with an empty range. Attaching to it
  // works, a one-byte write is refused and an empty packet is accepted.
  ASSERT_EQ(set()->NewStream(1, 16), 2);
  EXPECT_EQ(GetCapturedStdout(), "RUNNING OUT OF ROOM FOR PACKET STREAMS\n");
  PacketStream* third = set()->GetStream(2);
  EXPECT_EQ(third->DataEnd(), third->DataStart());
  StreamWriter writer;
  ASSERT_TRUE(writer.Attach(third, payload_.data(), payload_.size()));
  EXPECT_EQ(writer.Write("x", 1, 0), 0);
  EXPECT_EQ(writer.Write(nullptr, 0, 0), 1);
}

TEST_F(OwnRegionLayout, The29thStreamIsRefusedAndChangesNothing) {
  // 28 * 100 bytes is far below the 65536 available, so the refusal can come from the record count
  // alone.
  for (int i = 0; i < 28; ++i) ASSERT_EQ(set()->NewStream(100, 4), i);
  const int32_t nextFree = set()->NextFree();
  CaptureStdout();
  EXPECT_EQ(set()->NewStream(100, 4), -1);
  EXPECT_EQ(GetCapturedStdout(), "OOS: Out of streams\n");
  EXPECT_EQ(set()->NumStreams(), 28);
  EXPECT_EQ(set()->NextFree(), nextFree);
  // Streams are handed out front to back.
  for (int i = 1; i < 28; ++i) {
    // The offsets of two records have different origins, so neighbours are compared as addresses.
    const PacketStream* prev = set()->GetStream(i - 1);
    const PacketStream* s = set()->GetStream(i);
    EXPECT_EQ(OffsetToPtr(s, s->DataStart()), OffsetToPtr(prev, prev->DataEnd()));
  }
}

TEST_F(OwnRegionLayout, GetStreamAnswersOnlyForStreamsThatExist) {
  set()->NewStream(100, 4);
  EXPECT_NE(set()->GetStream(0), nullptr);
  EXPECT_EQ(set()->GetStream(-1), nullptr);
  EXPECT_EQ(set()->GetStream(1), nullptr);
  testing::SetRawWord(set(), kSetNumStreamsOffset, 1000);  // whatever it says
  // Record 27 was never handed out; the lookup checks the index against the stored count and the
  // record limit, not the record's contents.
  EXPECT_NE(set()->GetStream(27), nullptr);
  EXPECT_EQ(set()->GetStream(28), nullptr);
}

}  // namespace
}  // namespace quorl

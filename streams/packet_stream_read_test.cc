// Readers: catch-up rules, lookups, copies, and records that cannot be trusted.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "streams/packet_stream.h"
#include "streams/shared_access.h"
#include "streams/test_region.h"

namespace quorl {
namespace {

using namespace layout;
using testing::SetRawWord;
using testing::TestStream;

// A 5-slot stream that has been written packets 1..9 (each 4 bytes: its
// sequence number), so it holds 5..9.
class HeldFiveToNine : public ::testing::Test {
 protected:
  HeldFiveToNine() : t_(1000, 5) {
    for (int32_t seq = 1; seq <= 9; ++seq) t_.Write(&seq, 4, uint32_t(seq * 10));
  }
  TestStream t_;
};

TEST_F(HeldFiveToNine, CatchUpRulesMoveOnlyCursorsThatFellBehind) {
  ASSERT_EQ(t_->Oldest(), 5);
  ASSERT_EQ(t_->Newest(), 9);
  struct Case {
    int32_t cursor;
    int32_t newestCursor;
    bool newestResult;
    int32_t oldestCursor;
    bool oldestResult;
  };
  const Case cases[] = {
      {0, 9, true, 5, true}, {4, 9, true, 5, true},      {7, 7, true, 7, true},
      {9, 9, true, 9, true}, {10, 10, false, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    int32_t cursor = c.cursor;
    EXPECT_EQ(t_->SeekNewest(cursor), c.newestResult);
    EXPECT_EQ(cursor, c.newestCursor);
    cursor = c.cursor;
    EXPECT_EQ(t_->SeekOldest(cursor), c.oldestResult);
    EXPECT_EQ(cursor, c.oldestCursor);
  }
}

// ReadNewest is SeekNewest followed by Read, on one reading of the ring; so
// is ReadNext for a reader that knows nothing yet, which then knows newest.
TEST_F(HeldFiveToNine, ReadNewestAndAFreshReadNextMatchSeekNewestThenRead) {
  StreamBounds bounds;
  ASSERT_TRUE(t_->SnapshotBounds(0, t_.mappedBytes(), &bounds));
  for (int32_t start : {0, 4, 7, 9, 10}) {
    for (int32_t maxLen : {4, 3}) {
      SCOPED_TRACE(::testing::Message() << "cursor " << start << " maxLen " << maxLen);
      int32_t a = start, b = start;
      int32_t bufA = 0, bufB = 0;
      PacketInfo ia, ib;
      ia.data = reinterpret_cast<uint8_t*>(&bufA);
      ib.data = reinterpret_cast<uint8_t*>(&bufB);
      const bool named = t_->SeekNewest(a);
      const bool read = named && t_->Read(a, ia, maxLen, bounds);
      const int fused = t_->ReadNewest(b, ib, maxLen, bounds);
      EXPECT_EQ(fused, named ? (read ? 1 : 0) : -1);
      EXPECT_EQ(b, a);
      int32_t c = start, bufC = 0;
      PacketStream::KnownCounters known;
      PacketInfo ic;
      ic.data = reinterpret_cast<uint8_t*>(&bufC);
      EXPECT_EQ(t_->ReadNext(c, known, ic, maxLen, bounds), fused);
      EXPECT_EQ(c, a);
      EXPECT_EQ(known.newest, 9);
      if (read) {
        EXPECT_EQ(bufB, bufA);
        EXPECT_EQ(ib.timestamp, ia.timestamp);
        EXPECT_EQ(ib.size, ia.size);
        EXPECT_EQ(bufC, bufA);
        EXPECT_EQ(ic.timestamp, ia.timestamp);
      }
    }
  }
}

// A reader that remembers the counters goes straight to the slot of a
// packet it knows was published, and learns in the re-check whether the
// writer has overrun it meanwhile: then it takes the newest packet in the
// same call, as the catch-up rule would have at the start of the lookup.
TEST_F(HeldFiveToNine, ReadNextKeepsTheCountersOfItsRecheckAndCatchesUpAfterAnOverrun) {
  StreamBounds bounds;
  ASSERT_TRUE(t_->SnapshotBounds(0, t_.mappedBytes(), &bounds));
  int32_t buf = 0;
  PacketInfo info;
  info.data = reinterpret_cast<uint8_t*>(&buf);
  int32_t cursor = 7;
  PacketStream::KnownCounters known;
  ASSERT_EQ(t_->ReadNext(cursor, known, info, 4, bounds), 1);
  EXPECT_EQ(buf, 7);
  EXPECT_EQ(known.newest, 9);
  EXPECT_EQ(known.oldest, 5);
  EXPECT_EQ(known.advance, 0);  // one re-check: nothing to compare with yet
  // Packets 10..16 overwrite 8 and 9 (held now: 12..16), whose slots hold
  // 13 and 14: a reader that trusts what it knows copies garbage first.
  for (int32_t seq = 10; seq <= 16; ++seq) t_.Write(&seq, 4, uint32_t(seq * 10));
  cursor = 8;
  ASSERT_TRUE(known.Vouches(cursor));
  ASSERT_EQ(t_->ReadNext(cursor, known, info, 4, bounds), 1);
  EXPECT_EQ(cursor, 16);
  EXPECT_EQ(buf, 16);
  EXPECT_EQ(info.timestamp, 160u);
  EXPECT_EQ(known.newest, 16);
  EXPECT_EQ(known.oldest, 12);
  EXPECT_EQ(known.advance, 7);
  // Past what it knows, it looks afresh: nothing yet, the cursor stays.
  cursor = 17;
  EXPECT_EQ(t_->ReadNext(cursor, known, info, 4, bounds), -1);
  EXPECT_EQ(cursor, 17);
  const int32_t seq = 17;
  t_.Write(&seq, 4, 170);
  EXPECT_EQ(t_->ReadNext(cursor, known, info, 4, bounds), 1);
  EXPECT_EQ(buf, 17);
  EXPECT_EQ(known.newest, 17);
}

// The halves of ReadNext: an overrun that lands between the copy and the
// re-check makes the re-check fail, the catch-up rule names the newest
// packet, and the retry reads it; without the overrun the halves give what
// ReadNext gives. The halves of two streams may interleave (one fence for
// both).
TEST_F(HeldFiveToNine, ReadNextInHalvesFailsTheRecheckOfAPacketOverrunAfterItsCopy) {
  TestStream other(1000, 5);
  for (int32_t seq = 1; seq <= 3; ++seq) other.Write(&seq, 4, uint32_t(seq));
  StreamBounds bounds, otherBounds;
  ASSERT_TRUE(t_->SnapshotBounds(0, t_.mappedBytes(), &bounds));
  ASSERT_TRUE(other->SnapshotBounds(0, other.mappedBytes(), &otherBounds));
  int32_t buf = 0, otherBuf = 0;
  PacketInfo info, otherInfo;
  info.data = reinterpret_cast<uint8_t*>(&buf);
  otherInfo.data = reinterpret_cast<uint8_t*>(&otherBuf);
  PacketStream::KnownCounters known, otherKnown;
  PacketStream::PendingNext pending, otherPending;
  int32_t cursor = 6, otherCursor = 2;
  ASSERT_EQ(t_->StartNext(cursor, known, info, 4, bounds, &pending), 1);
  ASSERT_EQ(other->StartNext(otherCursor, otherKnown, otherInfo, 4, otherBounds, &otherPending), 1);
  EXPECT_TRUE(pending.copyable);
  EXPECT_EQ(pending.size, 4);
  EXPECT_EQ(buf, 6);
  // 10..14 overwrite 6..9 (held now: 10..14) before the re-check.
  for (int32_t seq = 10; seq <= 14; ++seq) t_.Write(&seq, 4, uint32_t(seq * 10));
  shared::AcquireFence();
  EXPECT_EQ(t_->CheckNext(cursor, known, pending), PacketStream::kCaughtUp);
  EXPECT_EQ(cursor, 14);
  EXPECT_EQ(other->CheckNext(otherCursor, otherKnown, otherPending), 1);
  EXPECT_EQ(otherBuf, 2);
  EXPECT_EQ(otherKnown.newest, 3);
  ASSERT_EQ(t_->RetryNext(cursor, known, info, 4, bounds, pending), 1);
  EXPECT_EQ(buf, 14);
  EXPECT_EQ(info.timestamp, 140u);
  EXPECT_EQ(known.newest, 14);
  EXPECT_EQ(known.oldest, 10);
  // Too long for maxLen: not copied, but its size is told, and the re-check
  // still passes (0: named, not copied).
  cursor = 12;
  ASSERT_EQ(t_->StartNext(cursor, known, info, 3, bounds, &pending), 1);
  EXPECT_FALSE(pending.copyable);
  EXPECT_EQ(pending.size, 4);
  shared::AcquireFence();
  EXPECT_EQ(t_->CheckNext(cursor, known, pending), 0);
  // Past newest: nothing, as ReadNext says.
  cursor = 15;
  EXPECT_EQ(t_->StartNext(cursor, known, info, 4, bounds, &pending), -1);
}

// What is known vouches for a cursor that was published and lay, at the
// last re-check, at least the writer's last advance ahead of `oldest`;
// otherwise the lookup reads the counters first.
TEST(PacketStreamRead, KnownCountersVouchOnlyForPublishedCursorsWellAheadOfOldest) {
  struct Case {
    int32_t newest, oldest, advance, cursor;
    bool vouches;
  };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kUnknown = PacketStream::KnownCounters::kUnknown;
  const Case cases[] = {
      {kUnknown, 0, 0, 0, false},                              // nothing known
      {100, 50, 0, 100, true},     {100, 50, 0, 101, false},   // published up to newest only
      {100, 50, 10, 60, true},     {100, 50, 10, 59, false},   // 10 ahead: the advance
      {100, 50, 0, 40, false},     // behind the oldest it saw: overrun for certain
      {kMax, -kMax, kMax, kMax, true},  // scribbled counters: no overflow
      {kMax, kMax, kMax, kMax, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.newest << " " << c.oldest << " " << c.advance << " "
                                      << c.cursor);
    PacketStream::KnownCounters known;
    known.newest = c.newest;
    known.oldest = c.oldest;
    known.advance = c.advance;
    EXPECT_EQ(known.Vouches(c.cursor), c.vouches);
  }
}

// A renewal after the reader learnt `newest` leaves the cursor above the
// renewed ring's newest: the re-check says so (-1, cursor kept), and after
// FollowRenewal the packet is read under its new number.
TEST(PacketStreamRead, ReadNextReportsARenewalUnderAKnownCursor) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  TestStream t(1000, 8);
  SetRawWord(t.stream(), kStreamNewestOffset, kMax - 3);
  ASSERT_TRUE(t.Reattach());
  for (int32_t tag = 1; tag <= 3; ++tag) t.Write(&tag, 4, 0);  // kMax - 2 .. kMax
  StreamBounds bounds;
  ASSERT_TRUE(t->SnapshotBounds(0, t.mappedBytes(), &bounds));
  int32_t buf = 0;
  PacketInfo info;
  info.data = reinterpret_cast<uint8_t*>(&buf);
  int32_t cursor = kMax - 2;
  PacketStream::KnownCounters known;
  ASSERT_EQ(t->ReadNext(cursor, known, info, 4, bounds), 1);
  EXPECT_EQ(known.newest, kMax);
  const int32_t tag = 4;
  t.Write(&tag, 4, 0);  // renews first
  ASSERT_EQ(t.writer().Renewals(), 1);
  cursor = kMax - 1;
  EXPECT_EQ(t->ReadNext(cursor, known, info, 4, bounds), -1);
  EXPECT_EQ(cursor, kMax - 1);
  int64_t wide = cursor;
  ASSERT_TRUE(t->FollowRenewal(wide));
  // FollowRenewal shifts only a cursor more than one past newest.
  EXPECT_LT(wide, 1000);
  cursor = static_cast<int32_t>(wide);
  known = PacketStream::KnownCounters();
  ASSERT_EQ(t->ReadNext(cursor, known, info, 4, bounds), 1);
  EXPECT_EQ(buf, 2);
}

TEST(PacketStreamSeek, FreshStreamMovesCursorZeroToOneAndHasNothing) {
  TestStream t(100, 8);
  int32_t a = 0, b = 0;
  EXPECT_FALSE(t->SeekNewest(a));
  EXPECT_FALSE(t->SeekOldest(b));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

TEST(PacketStreamSeek, NewestRuleWithOnePacketHeldTakesThatPacket) {
  TestStream t(100, 1);
  const char x = 'x';
  t.Write(&x, 1, 0);
  t.Write(&x, 1, 0);
  int32_t cursor = 0;
  EXPECT_TRUE(t->SeekNewest(cursor));
  EXPECT_EQ(cursor, 2);
}

TEST_F(HeldFiveToNine, ReadsEveryHeldPacketAndNothingElse) {
  for (int32_t seq = 0; seq <= 11; ++seq) {
    SCOPED_TRACE(seq);
    int32_t value = -1;
    PacketInfo info;
    info.data = reinterpret_cast<uint8_t*>(&value);
    const bool held = seq >= 5 && seq <= 9;
    EXPECT_EQ(t_->Read(seq, info, 4), held);
    EXPECT_EQ(t_->GetInfo(seq, info), held);
    if (held) {
      EXPECT_EQ(value, seq);
      EXPECT_EQ(info.size, 4);
      EXPECT_EQ(info.timestamp, uint32_t(seq * 10));
      EXPECT_EQ(info.kind, 1);
      EXPECT_EQ(info.streamId, 0);
    } else {
      EXPECT_EQ(value, -1);
      EXPECT_EQ(info.size, 0);  // untouched
    }
  }
}

TEST_F(HeldFiveToNine, ReadTakesAPacketOfExactlyMaxLenAndRefusesOneByteMore) {
  int32_t value = -1;
  PacketInfo info;
  info.data = reinterpret_cast<uint8_t*>(&value);
  info.timestamp = 77;
  EXPECT_FALSE(t_->Read(6, info, 3));
  EXPECT_EQ(value, -1);
  EXPECT_EQ(info.timestamp, 77u);
  EXPECT_EQ(info.size, 0);
  EXPECT_TRUE(t_->Read(6, info, 4));
  EXPECT_EQ(value, 6);
}

TEST(PacketStreamRead, EmptyPacketReadsTrueAndCopiesNothing) {
  TestStream t(100, 8);
  ASSERT_EQ(t.Write(nullptr, 0, 5), 1);
  PacketInfo info;
  info.size = 99;
  EXPECT_TRUE(t->Read(1, info, 0));  // a null buffer is fine for no bytes
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(info.timestamp, 5u);
}

TEST(PacketStreamRead, ReportsKindAndTheLowByteOfTheId) {
  struct Case {
    uint8_t kindFlag;
    int32_t id;
    int32_t kind;
    uint8_t streamId;
  };
  for (const Case& c : {Case{0, 190, 1, 190}, Case{3, 0x1BE, 2, 0xBE}, Case{1, -1, 2, 0xFF}}) {
    TestStream t(100, 8);
    t->SetKindFlag(c.kindFlag);
    t->SetId(c.id);
    t.Write("ab", 2, 0);
    PacketInfo info;
    ASSERT_TRUE(t->GetInfo(1, info));
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.streamId, c.streamId);
  }
}

TEST(PacketStreamRead, CopiesExactlyThePacketIntoTheBuffer) {
  TestStream t(3000, 8);
  std::vector<uint8_t> packet(1500);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i * 7 + 1);
  t.Write("abc", 3, 0);  // leaves the next packet unaligned
  ASSERT_EQ(t.Write(packet.data(), 1500, 0), 1);
  std::vector<uint8_t> buffer(1600, 0xEE);
  PacketInfo info;
  info.data = buffer.data();
  ASSERT_TRUE(t->Read(2, info, 1600));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 1500), packet);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 1500, buffer.end()),
            std::vector<uint8_t>(100, 0xEE));
}

// A record damaged by its writer's process: every lookup refuses it, and info
// and the buffer stay untouched.
TEST(PacketStreamRead, SlotsAndSlotCountsThatDoNotFitReadAsNotHeld) {
  struct Case {
    const char* name;
    size_t field;  // slot 1 field, or a record field when `record`
    bool record;
    int32_t value;
  };
  const int32_t start = int32_t(kStreamRecordSize), end = start + 100;
  const Case cases[] = {
      {"offset before the data area", kSlotOffsetOffset, false, start - 1},
      {"offset at the end, size 4", kSlotOffsetOffset, false, end - 3},
      {"offset far away", kSlotOffsetOffset, false, -2000000000},
      {"negative size", kSlotSizeOffset, false, -1},
      {"size beyond the area", kSlotSizeOffset, false, 101},
      {"huge size", kSlotSizeOffset, false, 2147483647},
      {"no slots", kStreamNumSlotsOffset, true, 0},
      {"negative slot count", kStreamNumSlotsOffset, true, -5},
      {"more slots than the record has", kStreamNumSlotsOffset, true, 257},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStream t(100, 8);
    t.Write("abcd", 4, 0);
    SetRawWord(t.stream(), c.record ? c.field : SlotFieldOffset(1, c.field), c.value);
    StreamBounds bounds;
    ASSERT_TRUE(t->SnapshotBounds(0, t.mappedBytes(), &bounds));
    uint8_t buffer[200] = {};
    PacketInfo info;
    info.data = buffer;
    EXPECT_FALSE(t->GetInfo(1, info, bounds));
    EXPECT_FALSE(t->Read(1, info, 200, bounds));
    EXPECT_FALSE(t->Read(1, info, 200));
    // A reader that trusts its known newest, and the hints, stay inside
    // the bounds too.
    PacketStream::KnownCounters known;
    known.newest = 1;
    known.oldest = 1;
    t->PrefetchSlot(1, bounds);
    t->PrefetchPacket(1, known, bounds);
    int32_t cursor = 1;
    EXPECT_EQ(t->ReadNext(cursor, known, info, 200, bounds), 0);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(buffer[0], 0);
  }
}

TEST(PacketStreamRead, BoundsTakenOnceOutruleALaterChangeOfTheRecord) {
  TestStream t(100, 8);
  t.Write("abcd", 4, 0);
  StreamBounds bounds;
  ASSERT_TRUE(t->SnapshotBounds(0, t.mappedBytes(), &bounds));
  // The owner moves its data area beyond the mapping and points a slot there.
  SetRawWord(t.stream(), kStreamDataEndOffset, 1 << 30);
  SetRawWord(t.stream(), SlotFieldOffset(1, kSlotOffsetOffset), 1 << 29);
  PacketInfo info;
  EXPECT_FALSE(t->GetInfo(1, info, bounds));
  EXPECT_FALSE(t->SnapshotBounds(0, t.mappedBytes(), &bounds));
}

TEST(PacketStreamRead, SnapshotBoundsAcceptsOnlyDataAreasInsideTheMapping) {
  struct Case {
    const char* name;
    size_t recordOffset;
    size_t mapped;
    int32_t dataStart, dataEnd;
    bool ok;
  };
  const int32_t r = int32_t(kStreamRecordSize);
  const Case cases[] = {
      {"area right behind the record, exact fit", 0, kStreamRecordSize + 100, r, r + 100, true},
      {"empty area at the end", 0, kStreamRecordSize, r, r, true},
      {"area before the record, inside", 100, 200 + kStreamRecordSize, -100, 0, true},
      {"one byte beyond the mapping", 0, kStreamRecordSize + 100, r, r + 101, false},
      {"before the mapping", 100, 200 + kStreamRecordSize, -101, 0, false},
      {"start after end", 0, kStreamRecordSize + 100, r + 10, r + 5, false},
      {"record beyond the mapping", 100, kStreamRecordSize + 99, r, r, false},
      {"mapping smaller than a record", 0, 10, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestMemory memory(kStreamRecordSize);
    PacketStream* s = PacketStream::At(memory.data());
    SetRawWord(s, kStreamDataStartOffset, c.dataStart);
    SetRawWord(s, kStreamDataEndOffset, c.dataEnd);
    StreamBounds bounds{-7, -7};
    EXPECT_EQ(s->SnapshotBounds(c.recordOffset, c.mapped, &bounds), c.ok);
    if (c.ok) {
      EXPECT_EQ(bounds.dataStart, c.dataStart);
      EXPECT_EQ(bounds.dataEnd, c.dataEnd);
    } else {
      EXPECT_EQ(bounds.dataStart, -7);
    }
  }
}

}  // namespace
}  // namespace quorl

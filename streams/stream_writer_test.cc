// The writer: placement, drops, slots, limits, renewal, the record's bytes,
// and records scribbled over by somebody else.
#include "streams/stream_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "streams/test_region.h"

namespace quorl {
namespace {

using namespace layout;
using testing::RawWord;
using testing::SetRawWord;
using testing::SlotWord;
using testing::TestStream;

// Writes a packet of `size` bytes filled with `fill`; returns Write's result.
int WriteFilled(StreamWriter& w, int32_t size, uint8_t fill, uint32_t timestamp = 0) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size), fill);
  return w.Write(bytes.data(), size, timestamp);
}
int WriteFilled(TestStream& t, int32_t size, uint8_t fill, uint32_t timestamp = 0) {
  return WriteFilled(t.writer(), size, fill, timestamp);
}

// Offset of packet `seq` within the data area.
int32_t PlacedAt(PacketStream* s, int32_t seq) {
  return SlotWord(s, seq % s->NumSlots(), kSlotOffsetOffset) - s->DataStart();
}

TEST(StreamWriter, InitLeavesAnEmptyStreamWithEverySlotAtDataStart) {
  TestStream t(100, 8);
  EXPECT_EQ(RawWord(t.stream(), kStreamNewestOffset), 0);
  EXPECT_EQ(RawWord(t.stream(), kStreamOldestOffset), 1);
  EXPECT_EQ(RawWord(t.stream(), kStreamNumSlotsOffset), 8);
  EXPECT_EQ(RawWord(t.stream(), kStreamDataStartOffset), static_cast<int32_t>(kStreamRecordSize));
  EXPECT_EQ(RawWord(t.stream(), kStreamDataEndOffset),
            static_cast<int32_t>(kStreamRecordSize) + 100);
  for (int32_t k = 0; k < 8; ++k) {
    EXPECT_EQ(SlotWord(t.stream(), k, kSlotSizeOffset), 0);
    EXPECT_EQ(SlotWord(t.stream(), k, kSlotOffsetOffset), t->DataStart());
  }
}

TEST(StreamWriter, InitClampsTheSlotCountToTheRecord) {
  TestStream many(100, 1000);
  EXPECT_EQ(many->NumSlots(), kMaxSlots);
  TestStream none(100, 0);
  EXPECT_EQ(none->NumSlots(), 1);
}

TEST(StreamWriter, FirstWriteGoesToDataStartAsPacketOneInSlotOne) {
  TestStream t(100, 8);
  const uint8_t bytes[3] = {7, 8, 9};
  ASSERT_EQ(t.Write(bytes, 3, 42), 1);
  EXPECT_EQ(t->Oldest(), 1);
  EXPECT_EQ(t->Newest(), 1);
  EXPECT_EQ(SlotWord(t.stream(), 1, kSlotOffsetOffset), t->DataStart());
  EXPECT_EQ(SlotWord(t.stream(), 1, kSlotSizeOffset), 3);
  EXPECT_EQ(SlotWord(t.stream(), 1, kSlotTimestampOffset), 42);
  const uint8_t* data = OffsetToPtr(t.stream(), t->DataStart());
  EXPECT_EQ(std::vector<uint8_t>(data, data + 3), std::vector<uint8_t>({7, 8, 9}));
}

struct PlacementCase {
  const char* name;
  std::vector<int32_t> sizes;  // written in order into a 100-byte area, 8 slots
  int32_t lastAt;              // where the last packet lands
  int32_t oldest;              // afterwards
};

TEST(StreamWriter, PlacesEachPacketBehindTheNewestOrAtDataStart) {
  const PlacementCase cases[] = {
      {"ends exactly at dataEnd", {60, 40}, 60, 1},
      {"one byte more wraps and drops what it overlaps", {60, 41}, 0, 2},
      {"as large as the area drops everything", {30, 30, 100}, 0, 3},
      {"empty packet behind the newest", {30, 0}, 30, 1},
      {"empty packet in a full area", {100, 0}, 100, 1},
      {"empty first packet, then one at the same place", {0, 10}, 0, 1},
      {"packet over an empty one keeps it", {10, 0, 10}, 10, 1},
      {"wrap over an empty packet at dataStart", {0, 60, 50}, 0, 3},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestStream t(100, 8);
    for (int32_t size : c.sizes) ASSERT_EQ(WriteFilled(t, size, 1), 1);
    const int32_t last = static_cast<int32_t>(c.sizes.size());
    EXPECT_EQ(PlacedAt(t.stream(), last), c.lastAt);
    EXPECT_EQ(t->Newest(), last);
    EXPECT_EQ(t->Oldest(), c.oldest);
  }
}

TEST(StreamWriter, RefusesWhatCannotBeWrittenAndLeavesTheStreamAlone) {
  TestStream t(100, 8);
  ASSERT_EQ(WriteFilled(t, 10, 1), 1);
  EXPECT_EQ(WriteFilled(t, 101, 2), 0);
  EXPECT_EQ(t.Write(nullptr, -1, 0), 0);
  EXPECT_EQ(t.Write(nullptr, 5, 0), 0);
  EXPECT_EQ(t->Newest(), 1);
  EXPECT_EQ(t->Oldest(), 1);

  TestStream empty(0, 8);
  EXPECT_EQ(WriteFilled(empty, 1, 1), 0);
  EXPECT_EQ(empty.Write(nullptr, 0, 0), 1);  // a 0-byte area takes empty packets
}

TEST(StreamWriter, The257thPacketTakesTheSlotOfTheFirst) {
  TestStream t(10000, 256);
  for (int i = 1; i <= 256; ++i) ASSERT_EQ(WriteFilled(t, 4, 1, i), 1);
  EXPECT_EQ(SlotWord(t.stream(), 0, kSlotTimestampOffset), 256);
  EXPECT_EQ(t->Oldest(), 1);
  ASSERT_EQ(WriteFilled(t, 4, 1, 257), 1);
  EXPECT_EQ(t->Oldest(), 2);
  EXPECT_EQ(t->Newest(), 257);
  EXPECT_EQ(SlotWord(t.stream(), 1, kSlotTimestampOffset), 257);
}

// Previous pass X1 [0,35) X2 [35,70) X3 [70,95); Y1 wraps to [0,40) and drops
// X1, X2; Y2 [40,70) fits. Z (40 bytes) does not fit behind Y2, wraps to
// [0,40) over Y1 while X3, the oldest, lies untouched behind Y2.
TEST(StreamWriter, WrapDropsEveryOverlappedPacketEvenBehindAnUntouchedOldest) {
  TestStream t(100, 8);
  const int32_t sizes[] = {35, 35, 25, 40, 30};
  for (int32_t i = 0; i < 5; ++i) ASSERT_EQ(WriteFilled(t, sizes[i], uint8_t(i + 1)), 1);
  ASSERT_EQ(t->Oldest(), 3);
  ASSERT_EQ(PlacedAt(t.stream(), 3), 70);
  ASSERT_EQ(PlacedAt(t.stream(), 5), 40);

  ASSERT_EQ(WriteFilled(t, 40, 6), 1);
  EXPECT_EQ(PlacedAt(t.stream(), 6), 0);
  EXPECT_EQ(t->Oldest(), 5);  // past Y1 (4), and so past X3 (3) as well
  EXPECT_EQ(t->Newest(), 6);
  std::vector<uint8_t> buffer(100);
  PacketInfo info;
  info.data = buffer.data();
  ASSERT_TRUE(t->Read(5, info, 100));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 30), std::vector<uint8_t>(30, 5));
}

// Brute-force model of the ring: after every write, the held packets are
// exactly those a straightforward rule keeps (drop every packet the new one
// overlaps and all older ones, then one more when the slots are full), and
// each still holds its bytes.
TEST(StreamWriter, AgreesWithASimpleModelOverManyRandomWrites) {
  struct Held {
    int32_t at;
    std::vector<uint8_t> bytes;
  };
  for (int32_t area : {64, 100, 1000}) {
    for (int32_t slots : {1, 3, 16, 256}) {
      SCOPED_TRACE(::testing::Message() << "area " << area << " slots " << slots);
      TestStream t(area, slots);
      std::map<int32_t, Held> model;
      int32_t oldest = 1, newest = 0, end = 0;
      std::mt19937 rng(area * 1000 + slots);
      for (int i = 0; i < 3000; ++i) {
        int32_t size = int32_t(rng() % 4 == 0 ? 0 : rng() % (area / 3 + 1));
        if (rng() % 50 == 0) size = area;
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        for (uint8_t& b : bytes) b = uint8_t(rng());
        ASSERT_EQ(t.Write(bytes.data(), size, uint32_t(i)), 1);

        int32_t at = end + size > area ? 0 : end;
        int32_t keep = oldest;
        for (const auto& [seq, held] : model) {
          const bool overlaps = held.at < at + size && held.at + int32_t(held.bytes.size()) > at;
          if (overlaps) keep = seq + 1;
        }
        ++newest;
        if (newest - keep >= slots) keep = newest - slots + 1;
        oldest = keep;
        model.erase(model.begin(), model.lower_bound(oldest));
        model[newest] = Held{at, bytes};
        end = at + size;

        ASSERT_EQ(t->Oldest(), oldest) << "write " << i;
        ASSERT_EQ(t->Newest(), newest);
        for (const auto& [seq, held] : model) {
          const uint8_t* p = OffsetToPtr(t.stream(), t->DataStart() + held.at);
          ASSERT_EQ(std::vector<uint8_t>(p, p + held.bytes.size()), held.bytes) << seq;
        }
      }
    }
  }
}

TEST(StreamWriter, AttachRefusesRecordsItCouldNotWriteSafely) {
  constexpr int32_t kRecord = static_cast<int32_t>(kStreamRecordSize);
  struct Case {
    const char* what;
    size_t field;
    int32_t value;
  } cases[] = {
      {"no slots", kStreamNumSlotsOffset, 0},
      {"more slots than the record has", kStreamNumSlotsOffset, 257},
      {"negative slot count", kStreamNumSlotsOffset, -1},
      {"data area past the mapping", kStreamDataEndOffset, kRecord + 101},
      {"data area before the mapping", kStreamDataStartOffset, -8},
      {"data area ending before it starts", kStreamDataStartOffset, kRecord + 50 + 51},
      {"data area over the record", kStreamDataStartOffset, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestStream t(100, 8);
    SetRawWord(t.stream(), c.field, c.value);
    EXPECT_FALSE(t.Reattach());
    EXPECT_EQ(t.writer().stream(), nullptr);
    EXPECT_EQ(WriteFilled(t, 1, 1), 0);
  }
  TestStream t(100, 8);
  StreamWriter w;
  EXPECT_FALSE(w.Attach(nullptr, t.stream(), t.mappedBytes()));
  // The record lies in the mapping, but not the whole of it.
  EXPECT_FALSE(w.Attach(t.stream(), t.stream(), kStreamRecordSize - 4));
  uint8_t elsewhere[16];
  EXPECT_FALSE(w.Attach(t.stream(), elsewhere, sizeof elsewhere));
}

TEST(StreamWriter, AttachDropsWhatTheRecordHoldsAndGoesOnFromItsNewest) {
  TestStream t(100, 8);
  ASSERT_EQ(WriteFilled(t, 30, 1), 1);
  ASSERT_EQ(WriteFilled(t, 30, 2), 1);
  ASSERT_TRUE(t.Reattach());
  EXPECT_EQ(t->Oldest(), 3);
  EXPECT_EQ(t->Newest(), 2);
  ASSERT_EQ(WriteFilled(t, 10, 3), 1);
  EXPECT_EQ(t->Newest(), 3);
  EXPECT_EQ(t->Oldest(), 3);
  EXPECT_EQ(PlacedAt(t.stream(), 3), 0);
}

// Before the packet after 2^31 - 1 the writer renews the stream in its
// record: every number goes down by a multiple of the slot count, so the
// held packets keep their slots and bytes; the id, kind flag and data area
// stay.
TEST(StreamWriter, RenewsTheStreamAfterTheLastSequenceNumber) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kShift = PacketStream::RenewalShift(8);
  static_assert(kShift % 8 == 0 && kMax - kShift == 15);
  TestStream t(100, 8);
  t->SetId(0x1BE);
  t->SetKindFlag(3);
  SetRawWord(t.stream(), kStreamNewestOffset, kMax - 2);
  ASSERT_TRUE(t.Reattach());
  for (int32_t i = 0; i < 2; ++i) ASSERT_EQ(WriteFilled(t, 30, uint8_t(i + 1), 10 + i), 1);
  EXPECT_EQ(t->Newest(), kMax);
  EXPECT_EQ(t->Oldest(), kMax - 1);
  EXPECT_EQ(t.writer().Renewals(), 0);

  ASSERT_EQ(WriteFilled(t, 30, 9, 77), 1);
  EXPECT_EQ(t.writer().Renewals(), 1);
  EXPECT_EQ(t->Newest(), 16);
  EXPECT_EQ(t->Oldest(), 14);
  EXPECT_EQ(t.writer().Newest(), 16);
  EXPECT_EQ(PlacedAt(t.stream(), 16), 60);  // behind the newest, as any write
  EXPECT_EQ(t->Id(), 0x1BE);
  EXPECT_EQ(t->KindFlag(), 3);
  EXPECT_EQ(t->NumSlots(), 8);
  PacketInfo info;
  EXPECT_FALSE(t->GetInfo(kMax, info));  // no packet has an old number now
  uint8_t buffer[100];
  info.data = buffer;
  const uint32_t stamps[] = {10, 11, 77};
  const uint8_t fills[] = {1, 2, 9};
  for (int32_t seq = 14; seq <= 16; ++seq) {
    ASSERT_TRUE(t->Read(seq, info, sizeof buffer)) << seq;
    EXPECT_EQ(info.timestamp, stamps[seq - 14]);
    EXPECT_EQ(info.kind, 2);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 30), std::vector<uint8_t>(30, fills[seq - 14]));
  }
  // The renewed ring goes on as any stream does.
  for (int32_t i = 0; i < 20; ++i) ASSERT_EQ(WriteFilled(t, 30, 1), 1);
  EXPECT_EQ(t->Newest(), 36);
  EXPECT_EQ(t->Oldest(), 34);
}

// A record whose newest is the last number (or negative) when the writer
// attaches starts afresh.
TEST(StreamWriter, AttachToARecordAtTheLastNumberStartsAfresh) {
  for (int32_t newest : {std::numeric_limits<int32_t>::max(), -7}) {
    TestStream t(100, 8);
    SetRawWord(t.stream(), kStreamNewestOffset, newest);
    ASSERT_TRUE(t.Reattach());
    EXPECT_EQ(t->Newest(), 0);
    EXPECT_EQ(t->Oldest(), 1);
    ASSERT_EQ(WriteFilled(t, 10, 1), 1);
    EXPECT_EQ(t->Newest(), 1);
    EXPECT_EQ(PlacedAt(t.stream(), 1), 0);
  }
}

// A reader with a 64-bit cursor that keeps up reads every packet, in order,
// across the renewal.
TEST(StreamWriter, AReaderThatKeepsUpLosesNothingAcrossTheRenewal) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  TestStream t(200, 4);
  SetRawWord(t.stream(), kStreamNewestOffset, kMax - 5);
  ASSERT_TRUE(t.Reattach());
  int64_t cursor = 0;
  std::vector<uint32_t> seen;
  uint8_t buffer[200];
  PacketInfo info;
  info.data = buffer;
  auto readAll = [&] {
    while (t->FollowRenewal(cursor)) {
      auto c = static_cast<int32_t>(cursor);
      if (!t->SeekOldest(c)) break;
      if (t->Read(c, info, sizeof buffer)) seen.push_back(info.timestamp);
      cursor = int64_t{c} + 1;
    }
  };
  for (uint32_t stamp = 1; stamp <= 20; ++stamp) {
    ASSERT_EQ(WriteFilled(t, 7, 0, stamp), 1);
    if (stamp % 3 == 0) readAll();  // three packets at a time: within the 4 slots
  }
  readAll();
  std::vector<uint32_t> all(20);
  for (uint32_t i = 0; i < 20; ++i) all[i] = i + 1;
  EXPECT_EQ(seen, all);
  EXPECT_EQ(t.writer().Renewals(), 1);
  // Having read the last packet of a ring, the cursor names 2^31 until the
  // renewal comes, and then the next packet under its new number.
  TestStream u(200, 4);
  SetRawWord(u.stream(), kStreamNewestOffset, kMax - 1);
  ASSERT_TRUE(u.Reattach());
  ASSERT_EQ(WriteFilled(u, 7, 0), 1);
  int64_t after = int64_t{kMax} + 1;
  EXPECT_FALSE(u->FollowRenewal(after));
  EXPECT_EQ(after, int64_t{kMax} + 1);
  ASSERT_EQ(WriteFilled(u, 7, 0), 1);
  EXPECT_TRUE(u->FollowRenewal(after));
  EXPECT_EQ(after, int64_t{kMax} + 1 - PacketStream::RenewalShift(4));
  EXPECT_EQ(after, u->Newest());
}

// Somebody with write access to the pages scribbles hostile values over
// the record between writes. The writer goes on exactly as before: every
// byte a write changes lies in the data area it attached to or in the
// record's own newest, oldest and slot words; the stream next to it is never
// touched (and AddressSanitizer watches the block's edges).
TEST(StreamWriter, AScribbledRecordNeverMovesAWriteOutsideItsDataArea) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const struct {
    size_t field;
    int32_t value;
  } scribbles[] = {
      {kStreamNumSlotsOffset, 0},
      {kStreamNumSlotsOffset, 1},
      {kStreamNumSlotsOffset, kMax},
      {kStreamDataStartOffset, kMin},
      {kStreamDataStartOffset, 0},
      {kStreamDataEndOffset, kMax},
      {kStreamDataEndOffset, -1},
      {kStreamNewestOffset, kMax},
      {kStreamNewestOffset, -1},
      {kStreamNewestOffset, 12345},
      {kStreamOldestOffset, kMax},
      {kStreamOldestOffset, kMin},
      {SlotFieldOffset(0, kSlotOffsetOffset), kMax},
      {SlotFieldOffset(1, kSlotOffsetOffset), -100000},
      {SlotFieldOffset(2, kSlotSizeOffset), kMax},
      {SlotFieldOffset(3, kSlotSizeOffset), -5},
  };
  testing::TestSet set(2, 2000);
  StreamWriter* w = set.AddStream(1000, 4);
  StreamWriter* neighbour = set.AddStream(1000, 4);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(neighbour, nullptr);
  ASSERT_EQ(WriteFilled(*neighbour, 100, 0xEE), 1);
  uint8_t* record = set.bytes() + RecordOffset(0);
  const size_t areaBegin = RecordOffset(0) + static_cast<size_t>(w->stream()->DataStart());
  const size_t areaEnd = RecordOffset(0) + static_cast<size_t>(w->stream()->DataEnd());
  auto writerMayStore = [&](size_t at) {
    if (at >= areaBegin && at < areaEnd) return true;
    if (at < RecordOffset(0) || at >= RecordOffset(1)) return false;
    const size_t field = (at - RecordOffset(0)) / 4 * 4;
    return field == kStreamNewestOffset || field == kStreamOldestOffset ||
           field >= kStreamSlotsOffset;
  };
  std::mt19937 rng(7);
  std::vector<uint8_t> packet(1000, 0x5A);
  for (int i = 0; i < 2000; ++i) {
    const auto& s = scribbles[rng() % std::size(scribbles)];
    SetRawWord(record, s.field, s.value);
    if (rng() % 4 == 0) {  // now and then a slot word at random
      SetRawWord(record, SlotFieldOffset(int32_t(rng() % 256), 4 * (rng() % 3)), int32_t(rng()));
    }
    const std::vector<uint8_t> before(set.bytes(), set.bytes() + set.size());
    const int32_t size = int32_t(rng() % 600);
    ASSERT_EQ(w->Write(packet.data(), size, uint32_t(i)), 1) << i;
    ASSERT_EQ(w->Newest(), i + 1);
    for (size_t at = 0; at < set.size(); ++at) {
      if (set.bytes()[at] != before[at]) {
        ASSERT_TRUE(writerMayStore(at)) << "write " << i << " at " << at;
      }
    }
  }
  // The writer's own view stayed consistent: what it holds fits its slots.
  EXPECT_LE(w->Newest() - w->Oldest() + 1, 4);
  EXPECT_GE(w->Newest() - w->Oldest() + 1, 1);
  // The neighbour's packet is intact.
  PacketInfo info;
  std::vector<uint8_t> buffer(1000);
  info.data = buffer.data();
  ASSERT_TRUE(neighbour->stream()->Read(1, info, 1000));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 100),
            std::vector<uint8_t>(100, 0xEE));
}

// What a stream holds after gathered packets are flushed is what it holds
// after writing them one by one: the same numbers, and under each held
// number the same bytes and stamp. The data area is large enough for the
// slots to decide what is held, so the two rings must agree exactly. The
// rounds gather fewer packets than there are slots, exactly as many, and
// more (the surplus numbered as lost), and one batch crosses the renewal.
// Every third packet is written with WriteLasting, from lasting texts, the
// others from a buffer that is freed at once.
TEST(StreamWriter, FlushedGatheredPacketsLeaveTheStreamAsWritingThemWould) {
  static constexpr char kTexts[][24] = {"QR:a lasting line\n", "", "QR:another one, longer\n"};
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  TestStream direct(400, 8);
  TestStream gathered(400, 8);
  for (TestStream* t : {&direct, &gathered}) {
    SetRawWord(t->stream(), kStreamNewestOffset, kMax - 40);
    ASSERT_TRUE(t->Reattach());
  }
  gathered.writer().EnableGathering();
  std::mt19937 random(7);
  uint32_t stamp = 100;
  auto agree = [&](int round) {
    ASSERT_EQ(gathered->Newest(), direct->Newest()) << "round " << round;
    ASSERT_EQ(gathered->Oldest(), direct->Oldest()) << "round " << round;
    for (int32_t seq = direct->Oldest(); seq <= direct->Newest(); ++seq) {
      uint8_t a[32], b[32];
      PacketInfo x, y;
      x.data = a;
      y.data = b;
      ASSERT_TRUE(direct->Read(seq, x, sizeof a));
      ASSERT_TRUE(gathered->Read(seq, y, sizeof b)) << "round " << round << " seq " << seq;
      EXPECT_EQ(y.timestamp, x.timestamp);
      ASSERT_EQ(y.size, x.size);
      EXPECT_EQ(std::vector<uint8_t>(b, b + y.size), std::vector<uint8_t>(a, a + x.size));
    }
  };
  const int counts[] = {3, 8, 0, 30, 1, 7, 9, 50, 2, 20};
  for (int round = 0; round < 10; ++round) {
    gathered.writer().SetGathering(true);
    for (int i = 0; i < counts[round]; ++i) {
      const auto size = static_cast<int32_t>(random() % 21);
      const auto fill = static_cast<uint8_t>(stamp);
      if (i % 3 == 2) {
        const char* text = kTexts[stamp % 3];
        const auto length = static_cast<int32_t>(std::strlen(text));
        ASSERT_EQ(direct.writer().WriteLasting(text, length, stamp), 1);
        ASSERT_EQ(gathered.writer().WriteLasting(text, length, stamp), 1);
      } else {
        ASSERT_EQ(WriteFilled(direct, size, fill, stamp), 1);
        ASSERT_EQ(WriteFilled(gathered, size, fill, stamp), 1);
      }
      ++stamp;
    }
    // Nothing reaches the stream before the flush.
    EXPECT_EQ(gathered.writer().Gathered(), counts[round]);
    if (round == 1) {
      EXPECT_EQ(gathered.writer().FirstGatheredStamp(), stamp - 8);
    }
    gathered.writer().SetGathering(false);
    gathered.writer().FlushGathered();
    EXPECT_EQ(gathered.writer().Gathered(), 0);
    agree(round);
  }
  EXPECT_EQ(gathered.writer().Renewals(), 1);
  EXPECT_EQ(direct.writer().Renewals(), 1);
}

// While gathering, what cannot be gathered (a packet longer than kGatherMax)
// and, with gathering off, any write goes out after what was gathered; a
// write the stream would refuse is refused while gathering too.
TEST(StreamWriter, WritesPastTheGatheredOnesKeepTheirOrder) {
  TestStream t(1000, 16);
  t.writer().EnableGathering();
  t.writer().SetGathering(true);
  ASSERT_EQ(WriteFilled(t, 5, 1, 1), 1);
  EXPECT_EQ(t.Write(nullptr, 3, 9), 0);
  EXPECT_EQ(t.writer().Gathered(), 1);
  EXPECT_EQ(t->Newest(), 0);
  ASSERT_EQ(WriteFilled(t, StreamWriter::kGatherMax + 1, 2, 2), 1);  // too long to gather
  ASSERT_EQ(WriteFilled(t, 5, 3, 3), 1);                             // gathered again
  t.writer().SetGathering(false);
  ASSERT_EQ(WriteFilled(t, 5, 4, 4), 1);  // flushes packet 3 first
  ASSERT_EQ(t->Newest(), 4);
  PacketInfo info;
  uint8_t buffer[200];
  info.data = buffer;
  for (int32_t seq = 1; seq <= 4; ++seq) {
    ASSERT_TRUE(t->Read(seq, info, sizeof buffer));
    EXPECT_EQ(info.timestamp, static_cast<uint32_t>(seq));
    EXPECT_EQ(buffer[0], seq);
  }
  EXPECT_EQ(t.writer().Gathered(), 0);

  TestStream small(50, 4);
  small.writer().EnableGathering();
  small.writer().SetGathering(true);
  EXPECT_EQ(WriteFilled(small, 60, 1), 0);  // larger than the data area
  EXPECT_EQ(small.writer().Gathered(), 0);
}

}  // namespace
}  // namespace quorl

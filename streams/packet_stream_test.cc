// The writer: placement, drops, slots, limits, and the record's bytes.
#include "streams/packet_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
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
int WriteFilled(PacketStream* s, int32_t size, uint8_t fill, uint32_t timestamp = 0) {
  // The size must not be negative: the cast would turn -1 into a huge count, so tests of negative
  // sizes call Write directly.
  std::vector<uint8_t> bytes(static_cast<size_t>(size), fill);
  return s->Write(bytes.data(), size, timestamp);
}

// Offset of packet `seq` within the data area.
int32_t PlacedAt(PacketStream* s, int32_t seq) {
  // Packet seq uses slot seq % NumSlots, so the answer holds only until a packet one full round of
  // slots later takes that slot. Slot offsets count from the record, hence the subtraction.
  return SlotWord(s, seq % s->NumSlots(), kSlotOffsetOffset) - s->DataStart();
}

TEST(PacketStreamWrite, InitLeavesAnEmptyStreamWithEverySlotAtDataStart) {
  TestStream t(100, 8);
  // Empty is encoded as oldest = newest + 1: no sequence number satisfies both halves of the
  // readers' range check.
  EXPECT_EQ(RawWord(t.stream(), kStreamNewestOffset), 0);
  EXPECT_EQ(RawWord(t.stream(), kStreamOldestOffset), 1);
  EXPECT_EQ(RawWord(t.stream(), kStreamNumSlotsOffset), 8);
  EXPECT_EQ(RawWord(t.stream(), kStreamDataStartOffset), static_cast<int32_t>(kStreamRecordSize));
  EXPECT_EQ(RawWord(t.stream(), kStreamDataEndOffset),
            static_cast<int32_t>(kStreamRecordSize) + 100);
  // An offset of 0 would lie before the data area, where SlotFits refuses a slot; DataStart with
  // size 0 fits even when the area is empty.
  for (int32_t k = 0; k < 8; ++k) {
    EXPECT_EQ(SlotWord(t.stream(), k, kSlotSizeOffset), 0);
    EXPECT_EQ(SlotWord(t.stream(), k, kSlotOffsetOffset), t->DataStart());
  }
}

TEST(PacketStreamWrite, InitClampsTheSlotCountToTheRecord) {
  TestStream many(100, 1000);
  // A count of at least 1 also keeps the modulo in PlacedAt defined.
  EXPECT_EQ(many->NumSlots(), kMaxSlots);
  TestStream none(100, 0);
  EXPECT_EQ(none->NumSlots(), 1);
}

TEST(PacketStreamWrite, FirstWriteGoesToDataStartAsPacketOneInSlotOne) {
  TestStream t(100, 8);
  const uint8_t bytes[3] = {7, 8, 9};
  ASSERT_EQ(t->Write(bytes, 3, 42), 1);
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

TEST(PacketStreamWrite, PlacesEachPacketBehindTheNewestOrAtDataStart) {
  // Traces of the less obvious rows: 60 + 41 = 101 passes the end, so packet 2 goes to 0 and
  // overlaps [0,60). In the last row 60 + 50 wraps to [0,50) over packet 2; the empty packet 1 is
  // not overlapped itself, but goes too because the held packets are one unbroken range of
  // numbers.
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
    for (int32_t size : c.sizes) ASSERT_EQ(WriteFilled(t.stream(), size, 1), 1);
    const int32_t last = static_cast<int32_t>(c.sizes.size());
    EXPECT_EQ(PlacedAt(t.stream(), last), c.lastAt);
    EXPECT_EQ(t->Newest(), last);
    EXPECT_EQ(t->Oldest(), c.oldest);
  }
}

TEST(PacketStreamWrite, RefusesWhatCannotBeWrittenAndLeavesTheStreamAlone) {
  TestStream t(100, 8);
  ASSERT_EQ(WriteFilled(t.stream(), 10, 1), 1);
  // One byte more than the whole area, so dropping every packet would still not make room.
  EXPECT_EQ(WriteFilled(t.stream(), 101, 2), 0);
  EXPECT_EQ(t->Write(nullptr, -1, 0), 0);
  // A null source is refused only when there are bytes to copy; the empty write below passes null
  // and succeeds.
  EXPECT_EQ(t->Write(nullptr, 5, 0), 0);
  EXPECT_EQ(t->Newest(), 1);
  EXPECT_EQ(t->Oldest(), 1);

  TestStream empty(0, 8);
  EXPECT_EQ(WriteFilled(empty.stream(), 1, 1), 0);
  EXPECT_EQ(empty->Write(nullptr, 0, 0), 1);  // a 0-byte area takes empty packets
}

TEST(PacketStreamWrite, RefusesWritesToARecordThatIsNotAStream) {
  for (int32_t numSlots : {0, -1, 257}) {
    TestStream t(100, 8);
    // Set behind Init's back, since Init would clamp these values into range.
    SetRawWord(t.stream(), kStreamNumSlotsOffset, numSlots);
    EXPECT_EQ(WriteFilled(t.stream(), 10, 1), 0) << numSlots;
    EXPECT_EQ(t->Newest(), 0);
  }
}

TEST(PacketStreamWrite, The257thPacketTakesTheSlotOfTheFirst) {
  // 256 packets of 4 bytes fill only 1024 of the 10000 bytes, so nothing wraps and any drop comes
  // from the slots running out.
  TestStream t(10000, 256);
  for (int i = 1; i <= 256; ++i) ASSERT_EQ(WriteFilled(t.stream(), 4, 1, i), 1);
  EXPECT_EQ(SlotWord(t.stream(), 0, kSlotTimestampOffset), 256);
  EXPECT_EQ(t->Oldest(), 1);
  // 257 % 256 = 1, the slot of packet 1, which therefore has to be dropped although its bytes are
  // not overlapped.
  ASSERT_EQ(WriteFilled(t.stream(), 4, 1, 257), 1);
  EXPECT_EQ(t->Oldest(), 2);
  EXPECT_EQ(t->Newest(), 257);
  EXPECT_EQ(SlotWord(t.stream(), 1, kSlotTimestampOffset), 257);
}

// Previous pass X1 [0,35) X2 [35,70) X3 [70,95); Y1 wraps to [0,40) and drops
// X1, X2; Y2 [40,70) fits. Z (40 bytes) does not fit behind Y2, wraps to
// [0,40) over Y1 while X3, the oldest, lies untouched behind Y2.
TEST(PacketStreamWrite, WrapDropsEveryOverlappedPacketEvenBehindAnUntouchedOldest) {
  TestStream t(100, 8);
  const int32_t sizes[] = {35, 35, 25, 40, 30};
  // The fill byte equals the sequence number, which is how the read at the end recognises packet
  // 5.
  for (int32_t i = 0; i < 5; ++i) ASSERT_EQ(WriteFilled(t.stream(), sizes[i], uint8_t(i + 1)), 1);
  ASSERT_EQ(t->Oldest(), 3);
  ASSERT_EQ(PlacedAt(t.stream(), 3), 70);
  ASSERT_EQ(PlacedAt(t.stream(), 5), 40);

  ASSERT_EQ(WriteFilled(t.stream(), 40, 6), 1);
  EXPECT_EQ(PlacedAt(t.stream(), 6), 0);
  EXPECT_EQ(t->Oldest(), 5);  // past Y1 (4), and so past X3 (3) as well
  EXPECT_EQ(t->Newest(), 6);
  std::vector<uint8_t> buffer(100);
  PacketInfo info;
  info.data = buffer.data();
  // Packet 5 starts at 40, exactly where the new packet ends, so its intact bytes also show that
  // the write stopped there.
  ASSERT_TRUE(t->Read(5, info, 100));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 30), std::vector<uint8_t>(30, 5));
}

TEST(PacketStreamWrite, SequenceNumbersStopAtTheLargestInt32) {
  TestStream t(100, 8);
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // Newest kMax - 1 with oldest kMax is again an empty stream, with one sequence number left to
  // give out.
  SetRawWord(t.stream(), kStreamNewestOffset, kMax - 1);
  SetRawWord(t.stream(), kStreamOldestOffset, kMax);
  ASSERT_EQ(WriteFilled(t.stream(), 10, 1), 1);
  EXPECT_EQ(t->Newest(), kMax);
  EXPECT_EQ(t->Oldest(), kMax);
  // The next number would overflow int32. Write on the stream itself refuses here and keeps the
  // last packet readable.
  EXPECT_EQ(WriteFilled(t.stream(), 10, 2), 0);
  EXPECT_EQ(t->Newest(), kMax);
  PacketInfo info;
  EXPECT_TRUE(t->GetInfo(kMax, info));
}

// Brute-force model of the ring: after every write, the held packets are
// exactly those a straightforward rule keeps (drop every packet the new one
// overlaps and all older ones, then one more when the slots are full), and
// each still holds its bytes.
TEST(PacketStreamWrite, AgreesWithASimpleModelOverManyRandomWrites) {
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
      // A fixed seed for each combination makes a failing write number reproducible.
      std::mt19937 rng(area * 1000 + slots);
      for (int i = 0; i < 3000; ++i) {
        // About a quarter of the packets are empty and the rest take up to a third of the area,
        // for example 0 to 21 bytes of 64, so several are usually held at once.
        int32_t size = int32_t(rng() % 4 == 0 ? 0 : rng() % (area / 3 + 1));
        if (rng() % 50 == 0) size = area;
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        for (uint8_t& b : bytes) b = uint8_t(rng());
        ASSERT_EQ(t->Write(bytes.data(), size, uint32_t(i)), 1);

        // Strictly greater: a packet ending exactly at the end of the area stays, and an empty one
        // may sit at the end of a full area.
        int32_t at = end + size > area ? 0 : end;
        int32_t keep = oldest;
        // The map runs in ascending sequence order, so the last overlap found decides, and older
        // packets go with it even if untouched.
        for (const auto& [seq, held] : model) {
          // Both comparisons are strict, so packets that merely touch do not overlap. An empty
          // packet at 10 survives a new [10,20) but not a new [0,20), which has it strictly
          // inside.
          const bool overlaps = held.at < at + size && held.at + int32_t(held.bytes.size()) > at;
          if (overlaps) keep = seq + 1;
        }
        ++newest;
        // The new packet is already counted: with 3 slots, newest 4 and keep 1, the difference 3
        // moves keep to 2, leaving 2, 3 and 4.
        if (newest - keep >= slots) keep = newest - slots + 1;
        oldest = keep;
        model.erase(model.begin(), model.lower_bound(oldest));
        model[newest] = Held{at, bytes};
        end = at + size;

        ASSERT_EQ(t->Oldest(), oldest) << "write " << i;
        ASSERT_EQ(t->Newest(), newest);
        // Every held packet is compared after each write, not just the new one, so a write that
        // spills into a neighbour fails at once.
        for (const auto& [seq, held] : model) {
          const uint8_t* p = OffsetToPtr(t.stream(), t->DataStart() + held.at);
          ASSERT_EQ(std::vector<uint8_t>(p, p + held.bytes.size()), held.bytes) << seq;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorl

// quorl-tail's reader and line format. Sets live in exact-size heap blocks,
// so AddressSanitizer reports any read outside them.
#include "tools/tail/region_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "streams/format.h"
#include "streams/stream_writer.h"
#include "streams/test_region.h"
#include "tools/tail/packet_format.h"

namespace quorl::tail {
namespace {

using quorl::testing::SetRawWord;
using quorl::testing::TestSet;

struct Line {
  int32_t id;
  uint32_t ts;
  std::string bytes;
  bool operator==(const Line&) const = default;
};

std::vector<Line> PollAll(RegionReader& r) {
  std::vector<Line> out;
  r.Poll([&](const Packet& p) {
    out.push_back({p.streamId, p.timestamp,
                   p.copied ? std::string(reinterpret_cast<const char*>(p.data), p.size) : "?"});
    return true;
  });
  return out;
}

TEST(RegionReader, ShowsEveryStreamsPacketsOldestFirstAndOnlyOnce) {
  TestSet set(2, 4096);
  StreamWriter* a = set.AddStream(2048, 16);
  StreamWriter* b = set.AddStream(2048, 16);
  a->stream()->SetId(10);
  b->stream()->SetId(20);
  a->Write("a1", 2, 0xFFFFFF00u);
  b->Write("b1", 2, 0xFFFFFF50u);
  a->Write("a2", 2, 0xFFFFFFA0u);
  b->Write("b2", 2, 0xFFFFFFF0u);  // the clock wraps between b2 and a3
  a->Write("a3", 2, 5);
  RegionReader r(set.bytes(), set.size());
  EXPECT_EQ(PollAll(r), (std::vector<Line>{{10, 0xFFFFFF00u, "a1"},
                                           {20, 0xFFFFFF50u, "b1"},
                                           {10, 0xFFFFFFA0u, "a2"},
                                           {20, 0xFFFFFFF0u, "b2"},
                                           {10, 5, "a3"}}));
  EXPECT_TRUE(PollAll(r).empty());
  b->Write("b3", 2, 6);
  EXPECT_EQ(PollAll(r), (std::vector<Line>{{20, 6, "b3"}}));
  EXPECT_EQ(r.Lost(), 0u);
}

TEST(RegionReader, CountsPacketsTheWriterOverwroteBeforeTheyWereShown) {
  TestSet set(1, 1024);
  StreamWriter* s = set.AddStream(1024, 4);
  // Packets written before the first look are not lost: the reader starts
  // at the oldest one held.
  for (uint32_t i = 1; i <= 6; ++i) s->Write("x", 1, i);
  RegionReader r(set.bytes(), set.size());
  EXPECT_EQ(PollAll(r).size(), 4u);
  EXPECT_EQ(r.Lost(), 0u);
  for (uint32_t i = 7; i <= 16; ++i) s->Write("y", 1, i);
  std::vector<Line> lines = PollAll(r);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.front().ts, 13u);
  EXPECT_EQ(r.Lost(), 6u);
}

TEST(RegionReader, PicksUpStreamsAddedLater) {
  TestSet set(2, 2048);
  set.AddStream(1024, 8)->Write("first", 5, 1);
  RegionReader r(set.bytes(), set.size());
  EXPECT_EQ(PollAll(r).size(), 1u);
  StreamWriter* later = set.AddStream(1024, 8);
  later->stream()->SetId(7);
  later->Write("second", 6, 2);
  EXPECT_EQ(PollAll(r), (std::vector<Line>{{7, 2, "second"}}));
  EXPECT_EQ(r.Streams(), 2);
}

TEST(RegionReader, HostileHeadersAndRecordsNeverLeadOutsideTheRegion) {
  // One good stream (index 0) and a second one that each case spoils.
  struct Case {
    const char* what;
    size_t field;  // offset in the set (record 1 starts at RecordOffset(1))
    int32_t value;
    bool goodShown = true;
    bool goodFirst = true;  // else an empty slot of the spoiled stream, stamped 0, comes first
  } cases[] = {
      {"numStreams 1000", layout::kSetNumStreamsOffset, 1000},
      {"numStreams negative", layout::kSetNumStreamsOffset, -5, false},
      {"numSlots 0", layout::RecordOffset(1) + layout::kStreamNumSlotsOffset, 0},
      {"numSlots 300", layout::RecordOffset(1) + layout::kStreamNumSlotsOffset, 300},
      {"data area past the end", layout::RecordOffset(1) + layout::kStreamDataEndOffset, 1 << 30},
      {"data area before the set", layout::RecordOffset(1) + layout::kStreamDataStartOffset,
       -100000},
      {"slot offset outside", layout::RecordOffset(1) + layout::SlotFieldOffset(1, 8), 1 << 30},
      {"slot size outside", layout::RecordOffset(1) + layout::SlotFieldOffset(1, 0), 1 << 30},
      {"slot size negative", layout::RecordOffset(1) + layout::SlotFieldOffset(1, 0), -8},
      {"newest far ahead", layout::RecordOffset(1) + layout::kStreamNewestOffset, 1 << 30},
      {"newest the last sequence number", layout::RecordOffset(1) + layout::kStreamNewestOffset,
       0x7FFFFFFF},
      {"newest negative", layout::RecordOffset(1) + layout::kStreamNewestOffset, -5},
      {"oldest the last sequence number", layout::RecordOffset(1) + layout::kStreamOldestOffset,
       0x7FFFFFFF},
      {"oldest the smallest number", layout::RecordOffset(1) + layout::kStreamOldestOffset,
       static_cast<int32_t>(0x80000000u), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSet set(2, 2048);
    StreamWriter* good = set.AddStream(1024, 8);
    StreamWriter* bad = set.AddStream(1024, 8);
    good->stream()->SetId(1);
    bad->stream()->SetId(2);
    good->Write("good", 4, 1);
    bad->Write("bad", 3, 2);
    SetRawWord(set.bytes(), c.field, c.value);
    RegionReader r(set.bytes(), set.size());
    std::vector<Line> lines;
    for (int i = 0; i < 3; ++i) {
      for (const Line& l : PollAll(r)) lines.push_back(l);
    }
    // Counts stay what they can be: no stream loses more than its record
    // ever numbered.
    EXPECT_LE(r.Lost(), uint64_t{3} * 0x80000000u);
    if (!c.goodShown) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_FALSE(lines.empty());
    if (c.goodFirst) {
      EXPECT_EQ(lines[0], (Line{1, 1, "good"}));
    } else {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), Line{1, 1, "good"}), 1);
    }
    for (const Line& l : lines) {
      // The spoiled stream shows its own packet or the empty slots a
      // lying `newest` claims, never bytes from elsewhere.
      if (l.id == 2) {
        EXPECT_TRUE(l.bytes == "bad" || l.bytes.empty()) << l.bytes;
      }
    }
  }
}

TEST(RegionReader, RandomBytesNeverLeadOutsideTheRegion) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    TestSet set(3, 512);
    for (size_t i = 0; i + 4 <= set.size(); i += 4) {
      // Mostly small numbers, so that fields look almost plausible.
      const int32_t v =
          rng() % 4 == 0 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 600);
      SetRawWord(set.bytes(), i, v);
    }
    RegionReader r(set.bytes(), set.size());
    for (int i = 0; i < 3; ++i) {
      // Whatever is shown came from inside the set (AddressSanitizer watches
      // the heap block for the reads themselves).
      r.Poll([&](const Packet& p) {
        EXPECT_GE(p.size, 0);
        EXPECT_LE(static_cast<size_t>(p.size), set.size());
        return true;
      });
    }
  }
}

// The overflow that once broke the cursor: a record at the last sequence
// number whose slot does not fit. Its packet is lost, once, and the reader
// then waits; nothing wraps around to count billions.
TEST(RegionReader, ARecordAtTheLastSequenceNumberCountsOneLostPacketAndStops) {
  TestSet set(1, 1024);
  StreamWriter* s = set.AddStream(1024, 8);
  ASSERT_EQ(s->Write("x", 1, 1), 1);
  PacketStream* record = s->stream();
  SetRawWord(record, layout::kStreamNewestOffset, 0x7FFFFFFF);
  SetRawWord(record, layout::kStreamOldestOffset, 0x7FFFFFFF);
  SetRawWord(record, layout::SlotFieldOffset(7, layout::kSlotSizeOffset), 1 << 30);
  RegionReader r(set.bytes(), set.size());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(PollAll(r).empty());
  EXPECT_EQ(r.Lost(), 1u);
}

// A stream renewed after its last sequence number goes on for quorl-tail.
TEST(RegionReader, FollowsAStreamAcrossItsRenewal) {
  TestSet set(1, 1024);
  PacketStream* record = set->GetStream(set->NewStream(1024, 8));
  SetRawWord(record, layout::kStreamNewestOffset, 0x7FFFFFFF - 2);
  StreamWriter w;
  ASSERT_TRUE(w.Attach(record, set.bytes(), set.size()));
  RegionReader r(set.bytes(), set.size());
  std::vector<uint32_t> stamps;
  for (uint32_t t = 1; t <= 8; ++t) {
    ASSERT_EQ(w.Write("p", 1, t), 1);
    if (t % 2 == 0) {
      for (const Line& l : PollAll(r)) stamps.push_back(l.ts);
    }
  }
  EXPECT_EQ(stamps, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(w.Renewals(), 1);
  EXPECT_EQ(r.Lost(), 0u);
}

TEST(PacketFormat, OneLinePerPacketInTextOrHex) {
  struct Case {
    std::string bytes;
    bool hex;
    const char* expected;
  } cases[] = {
      {"QR:got timer msg\n", false, "190 12345678 QR:got timer msg"},
      {"two\nlines\n", false, "190 12345678 two\\nlines"},
      {std::string("tab\t\\ \r\x01\xff", 9), false, "190 12345678 tab\\t\\\\ \\r\\x01\\xff"},
      {"", false, "190 12345678"},
      {"hi\n", true, "190 12345678 68 69 0a"},
  };
  for (const Case& c : cases) {
    Packet p;
    p.streamId = 190;
    p.timestamp = 12345678;
    p.size = static_cast<int32_t>(c.bytes.size());
    p.copied = true;
    p.data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(FormatPacket(p, c.hex), c.expected);
  }
  Packet big;
  big.streamId = 3;
  big.size = 20000000;
  EXPECT_EQ(FormatPacket(big, false), "3 0 [20000000 bytes not shown]");
}

}  // namespace
}  // namespace quorl::tail

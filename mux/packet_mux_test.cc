// Both policies: order of delivery, catch-up, skipped packets, and sets that
// cannot be trusted.
#include "mux/packet_mux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "streams/stream_writer.h"
#include "streams/test_region.h"

namespace quorl {
namespace {

using namespace layout;
using testing::SetRawWord;
using testing::TestSet;

constexpr int32_t kMaxLen = 64;

// A set of `count` streams with ids 1..count, 256 slots and 4000 bytes each.
class MuxTest : public ::testing::Test {
 protected:
  explicit MuxTest(int count = 3) : set_(kMaxStreams, 4000 * kMaxStreams) {
    for (int i = 0; i < count; ++i) AddStream(4000, 256)->stream()->SetId(i + 1);
    info_.data = buffer_;
  }
  StreamWriter* AddStream(int32_t size, int32_t slots) {
    writers_.push_back(set_.AddStream(size, slots));
    return writers_.back();
  }
  // Writes packet `tag` (4 bytes) with `stamp` into stream `i`.
  void Put(int i, int32_t tag, uint32_t stamp = 0, int32_t size = 4) {
    uint8_t bytes[200] = {};
    std::memcpy(bytes, &tag, 4);
    ASSERT_EQ(writers_[i]->Write(bytes, size, stamp), 1);
  }
  // Stream `i` empty, its newest `newest`, with a new writer.
  void Restart(int i, int32_t newest) {
    SetRawWord(writers_[i]->stream(), kStreamNewestOffset, newest);
    ASSERT_TRUE(writers_[i]->Attach(writers_[i]->stream(), set_.bytes(), set_.size()));
  }
  // Next packet as (stream id, tag); {0, 0} when there is none.
  std::pair<int, int32_t> Next(PacketMux& mux) {
    if (!mux.GetNextPacket(info_, kMaxLen)) return {0, 0};
    int32_t tag;
    std::memcpy(&tag, buffer_, 4);
    return {info_.streamId, tag};
  }
  using P = std::pair<int, int32_t>;

  TestSet set_;
  std::vector<StreamWriter*> writers_;
  uint8_t buffer_[kMaxLen + 16] = {};
  PacketInfo info_;
};

TEST_F(MuxTest, WithoutSourcesNeitherPolicyHasAPacket) {
  PacketMuxRoundRobin rr;
  PacketMuxFIFO fifo;
  EXPECT_FALSE(rr.GetNextPacket(info_, kMaxLen));
  EXPECT_FALSE(fifo.GetNextPacket(info_, kMaxLen));
}

TEST_F(MuxTest, RoundRobinPassesOverAnEmptySourceAndComesBackToTheFirst) {
  PacketMuxRoundRobin rr;
  rr.AddStreamSet(set_.bytes());
  ASSERT_EQ(rr.NumSources(), 3u);
  for (int round = 0; round < 3; ++round) {
    Put(0, 10 + round);  // X and Z always have something new; Y never does
    Put(2, 30 + round);
    EXPECT_EQ(Next(rr), P(1, 10 + round));
    EXPECT_EQ(rr.Current(), 1u);
    EXPECT_EQ(Next(rr), P(3, 30 + round));
    EXPECT_EQ(rr.Current(), 0u);
  }
  EXPECT_EQ(Next(rr), P(0, 0));
}

// A set that arrives holding packets 1..40, then gets 41..60 before the
// first visit: the old ones collapse to the newest, the new ones all come.
TEST_F(MuxTest, RoundRobinDeliversEveryPacketWrittenAfterItsSetWasAdded) {
  for (int32_t tag = 1; tag <= 40; ++tag) Put(0, tag);
  PacketMuxRoundRobin rr;
  rr.AddStreamSet(set_.bytes());
  for (int32_t tag = 41; tag <= 60; ++tag) Put(0, tag);
  for (int32_t tag = 40; tag <= 60; ++tag) EXPECT_EQ(Next(rr), P(1, tag));
  EXPECT_EQ(Next(rr), P(0, 0));
}

// The counts of a source: every packet written since counting began is
// either sent, still ahead of the cursor, or lost, exactly; for both
// policies, from an empty stream, through an overrun of the ring, and from a
// restart of the counting in the middle.
TEST_F(MuxTest, CountsAccountForEveryPacketWrittenSinceCountingBegan) {
  PacketMuxRoundRobin rr;
  PacketMuxFIFO fifo;
  for (PacketMux* mux : {static_cast<PacketMux*>(&rr), static_cast<PacketMux*>(&fifo)}) {
    TestSet fresh(kMaxStreams, 4000 * kMaxStreams);
    StreamWriter* w = fresh.AddStream(4000, 256);
    w->stream()->SetId(0x1234);
    mux->AddStreamSet(fresh.bytes());
    auto put = [&](int n) {
      for (int i = 0; i < n; ++i) {
        uint8_t b[4] = {};
        ASSERT_EQ(w->Write(b, 4, 0), 1);
      }
    };
    auto take = [&](int n) {
      for (int i = 0; i < n; ++i) ASSERT_TRUE(mux->GetNextPacket(info_, kMaxLen));
    };
    auto drain = [&] {
      while (mux->GetNextPacket(info_, kMaxLen)) {
      }
    };
    const size_t last = mux->NumSources() - 1;
    StreamCounts c = mux->Counts(last);
    EXPECT_EQ(c.written, 0u);
    EXPECT_EQ(c.wireId, 0x34);
    EXPECT_EQ(c.id, 0x1234);
    put(10);
    take(4);
    c = mux->Counts(last);
    EXPECT_EQ(c.written, 10u);
    EXPECT_EQ(c.sent, 4u);
    EXPECT_EQ(c.lost, 0u);  // six still held ahead of the cursor
    put(600);               // far more than the ring's 256 slots hold
    drain();
    c = mux->Counts(last);
    EXPECT_EQ(c.written, 610u);
    EXPECT_GT(c.lost, 0u);
    EXPECT_EQ(c.sent + c.lost, c.written);
    EXPECT_EQ(mux->LastSource(), last);
    mux->StartCounting();
    put(5);
    drain();
    c = mux->Counts(last);
    EXPECT_EQ(c.written, 5u);
    EXPECT_EQ(c.sent, 5u);
    EXPECT_EQ(c.lost, 0u);
    // A backlog held when counting starts: round robin begins at its newest
    // packet, which alone counts; FIFO resumes at the oldest and counts all.
    put(100);
    mux->StartCounting();
    drain();
    c = mux->Counts(last);
    EXPECT_EQ(c.written, mux == &rr ? 1u : 100u);
    EXPECT_EQ(c.sent, c.written);
    EXPECT_EQ(c.lost, 0u);
    mux->RemoveStreamSet(fresh.bytes());
  }
}

TEST_F(MuxTest, RoundRobinJumpsToTheNewestPacketAndFIFOResumesAtTheOldest) {
  for (int32_t tag = 1; tag <= 40; ++tag) Put(0, tag, uint32_t(tag));
  PacketMuxRoundRobin rr;
  PacketMuxFIFO fifo;
  rr.AddStreamSet(set_.bytes());
  fifo.AddStreamSet(set_.bytes());
  EXPECT_EQ(Next(rr), P(1, 40));
  EXPECT_EQ(Next(rr), P(0, 0));
  for (int32_t tag = 1; tag <= 40; ++tag) ASSERT_EQ(Next(fifo), P(1, tag));
  EXPECT_EQ(Next(fifo), P(0, 0));
  Put(0, 41, 41);
  EXPECT_EQ(Next(rr), P(1, 41));
  EXPECT_EQ(Next(fifo), P(1, 41));
}

TEST_F(MuxTest, FIFOTakesTheSmallestStampAndTheEarlierSourceOnATie) {
  Put(0, 100, 7);
  Put(1, 200, 7);
  Put(2, 300, 3);
  Put(1, 201, 8);
  PacketMuxFIFO fifo;
  fifo.AddStreamSet(set_.bytes());
  EXPECT_EQ(Next(fifo), P(3, 300));
  EXPECT_EQ(Next(fifo), P(1, 100));
  EXPECT_EQ(Next(fifo), P(2, 200));
  EXPECT_EQ(Next(fifo), P(2, 201));
  EXPECT_EQ(Next(fifo), P(0, 0));
}

TEST_F(MuxTest, FIFOComparesStampsAsPlainUnsignedNumbers) {
  Put(0, 1, 0xFFFFFFF0u);  // just before the clock wraps
  Put(1, 2, 5);            // just after
  PacketMuxFIFO fifo;
  fifo.AddStreamSet(set_.bytes());
  EXPECT_EQ(Next(fifo), P(2, 2));
  EXPECT_EQ(Next(fifo), P(1, 1));
}

TEST_F(MuxTest, PacketsLongerThanMaxLenAreSkippedForGood) {
  PacketMuxRoundRobin rr;
  PacketMuxFIFO fifo;
  rr.AddStreamSet(set_.bytes());
  fifo.AddStreamSet(set_.bytes());
  Put(0, 1, 1, kMaxLen + 1);
  Put(2, 3, 2);
  EXPECT_EQ(Next(rr), P(3, 3));  // X's long packet consumed on the way
  EXPECT_EQ(Next(rr), P(0, 0));
  Put(0, 2, 3, kMaxLen);  // exactly maxLen is fine
  EXPECT_EQ(Next(rr), P(1, 2));

  EXPECT_EQ(Next(fifo), P(3, 3));  // the long packet (stamp 1) first, skipped
  EXPECT_EQ(Next(fifo), P(1, 2));
  EXPECT_EQ(Next(fifo), P(0, 0));
}

TEST_F(MuxTest, ASetAddedTwiceIsDrainedTwice) {
  Put(0, 5, 1);
  PacketMuxRoundRobin rr;
  PacketMuxFIFO fifo;
  rr.AddStreamSet(set_.bytes());
  rr.AddStreamSet(set_.bytes());
  fifo.AddStreamSet(set_.bytes());
  fifo.AddStreamSet(set_.bytes());
  EXPECT_EQ(rr.NumSources(), 6u);
  EXPECT_EQ(Next(rr), P(1, 5));
  EXPECT_EQ(Next(rr), P(1, 5));
  EXPECT_EQ(Next(rr), P(0, 0));
  EXPECT_EQ(Next(fifo), P(1, 5));
  EXPECT_EQ(Next(fifo), P(1, 5));
  EXPECT_EQ(Next(fifo), P(0, 0));
}

TEST_F(MuxTest, StreamsCreatedAfterTheSetWasAddedAreNeverRead) {
  PacketMuxRoundRobin rr;
  rr.AddStreamSet(set_.bytes());
  AddStream(100, 8)->stream()->SetId(4);
  Put(3, 9);
  EXPECT_EQ(rr.NumSources(), 3u);
  EXPECT_EQ(Next(rr), P(0, 0));
}

// A stream renewed after its 2^31 - 1st packet goes on: both policies
// deliver every packet, in order, whether they read the last packets of the
// old ring before the renewal or only after it.
TEST_F(MuxTest, BothPoliciesFollowAStreamAcrossItsRenewal) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  for (int readEvery : {1, 3}) {
    for (int policy = 0; policy < 2; ++policy) {
      SCOPED_TRACE(::testing::Message() << "policy " << policy << ", reads after every "
                                        << readEvery << " writes");
      Restart(0, kMax - 4);
      PacketMuxRoundRobin rr;
      PacketMuxFIFO fifo;
      PacketMux& mux = policy == 0 ? static_cast<PacketMux&>(rr) : fifo;
      mux.AddStreamSet(set_.bytes(), set_.size());
      std::vector<int32_t> tags;
      for (int32_t tag = 1; tag <= 12; ++tag) {
        Put(0, tag, uint32_t(tag));
        // The first look at a stream is at its first packet: round robin
        // starts a source at the newest packet it finds.
        if (tag % readEvery != 0 && tag != 1) continue;
        for (P p = Next(mux); p != P(0, 0); p = Next(mux)) tags.push_back(p.second);
      }
      for (P p = Next(mux); p != P(0, 0); p = Next(mux)) tags.push_back(p.second);
      EXPECT_EQ(tags, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
      EXPECT_EQ(writers_[0]->Renewals(), 1);
      EXPECT_LT(writers_[0]->Newest(), 1000);
    }
  }
}

// A renewal between two calls, while the source still knows an old-ring
// newest above its cursor: the next call follows it at once, with no empty
// call in between and nothing read twice.
TEST_F(MuxTest, RoundRobinFollowsARenewalBetweenTwoPacketsOfABacklog) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  Restart(0, kMax - 4);
  PacketMuxRoundRobin rr;
  rr.AddStreamSet(set_.bytes(), set_.size());
  for (int32_t tag = 1; tag <= 4; ++tag) Put(0, tag);
  EXPECT_EQ(Next(rr), P(1, 1));
  Put(0, 5);
  ASSERT_EQ(writers_[0]->Renewals(), 1);
  for (int32_t tag = 2; tag <= 5; ++tag) EXPECT_EQ(Next(rr), P(1, tag));
  EXPECT_EQ(Next(rr), P(0, 0));
}

// Having read packet 2^31 - 1, a source waits for the renewal: no overflow,
// nothing read twice.
TEST_F(MuxTest, ASourcePastTheLastSequenceNumberWaitsForTheRenewal) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  Restart(0, kMax - 1);
  Put(0, 77);
  PacketMuxRoundRobin rr;
  PacketMuxFIFO fifo;
  rr.AddStreamSet(set_.bytes());
  fifo.AddStreamSet(set_.bytes());
  for (PacketMux* mux : {static_cast<PacketMux*>(&rr), static_cast<PacketMux*>(&fifo)}) {
    EXPECT_EQ(Next(*mux), P(1, 77));
    EXPECT_EQ(Next(*mux), P(0, 0));
    EXPECT_EQ(Next(*mux), P(0, 0));
  }
  Put(0, 78);
  for (PacketMux* mux : {static_cast<PacketMux*>(&rr), static_cast<PacketMux*>(&fifo)}) {
    EXPECT_EQ(Next(*mux), P(1, 78));
    EXPECT_EQ(Next(*mux), P(0, 0));
  }
}

// A stream of another process that claims 2^31 - 1 packets, none of which
// can be copied: the FIFO policy gives up instead of skipping them all.
TEST_F(MuxTest, FIFOGivesUpOnAStreamThatCanKeepItBusyForever) {
  PacketStream* s = set_->GetStream(0);
  Put(0, 1, 0, kMaxLen + 1);
  for (int32_t k = 0; k < 256; ++k) {
    SetRawWord(s, SlotFieldOffset(k, kSlotSizeOffset), kMaxLen + 1);
    SetRawWord(s, SlotFieldOffset(k, kSlotOffsetOffset), s->DataStart());
  }
  SetRawWord(s, kStreamNewestOffset, std::numeric_limits<int32_t>::max());
  PacketMuxFIFO fifo;
  fifo.AddStreamSet(set_.bytes(), set_.size());
  EXPECT_EQ(Next(fifo), P(0, 0));
  EXPECT_EQ(Next(fifo), P(0, 0));
}

struct SetCase {
  const char* name;
  int32_t numStreams;          // stored into the header
  size_t mapped;               // bytes of the mapping (0: the whole set)
  size_t offset;               // address passed = the set's + offset
  int damaged;                 // stream whose data area is damaged (-1: none)
  int32_t dataStart, dataEnd;  // its damaged bounds, relative to the record
  size_t sources;              // sources added
};

TEST(MuxAddStreamSet, ChecksTheSetAgainstTheMappingOnce) {
  const size_t whole = RecordOffset(3) + 3000;
  const int32_t r2 = int32_t(RecordOffset(2));
  const SetCase cases[] = {
      {"three good streams", 3, 0, 0, -1, 0, 0, 3},
      {"no streams", 0, 0, 0, -1, 0, 0, 0},
      {"negative count", -1, 0, 0, -1, 0, 0, 0},
      {"more than 28", 29, 0, 0, -1, 0, 0, 0},
      {"mapping smaller than the header", 3, 15, 0, -1, 0, 0, 0},
      {"misaligned set", 3, 0, 2, -1, 0, 0, 0},
      {"fourth record beyond the mapping", 4, 0, 0, -1, 0, 0, 3},
      {"mapping ends inside the third record", 3, RecordOffset(2) + 3099, 0, -1, 0, 0, 0},
      {"data area beyond the mapping", 3, 0, 0, 1, 100, int32_t(whole), 2},
      {"data area before the set", 3, 0, 0, 2, -r2 - 1, 0, 2},
      {"data area reversed", 3, 0, 0, 0, 200, 100, 2},
      {"data area at the very end, empty", 3, 0, 0, 2, int32_t(whole) - r2, int32_t(whole) - r2, 3},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestMemory memory(whole);
    uint8_t* base = memory.data();
    PacketStreamSet* set = PacketStreamSet::At(base);
    set->Init(base + RecordOffset(3), base + whole);
    for (int i = 0; i < 3; ++i) set->NewStream(1000, 16);
    if (c.damaged >= 0) {
      SetRawWord(set->GetStream(c.damaged), kStreamDataStartOffset, c.dataStart);
      SetRawWord(set->GetStream(c.damaged), kStreamDataEndOffset, c.dataEnd);
    }
    SetRawWord(set, kSetNumStreamsOffset, c.numStreams);
    PacketMuxRoundRobin rr;
    PacketMuxFIFO fifo;
    rr.AddStreamSet(base + c.offset, c.mapped == 0 ? whole : c.mapped);
    fifo.AddStreamSet(base + c.offset, c.mapped == 0 ? whole : c.mapped);
    EXPECT_EQ(rr.NumSources(), c.sources);
    EXPECT_EQ(fifo.NumSources(), c.sources);
  }
}

}  // namespace
}  // namespace quorl

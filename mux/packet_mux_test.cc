// Both policies: order of delivery, catch-up, skipped packets, and sets that
// cannot be trusted.
#include "mux/packet_mux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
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
// Round robin is tested reading one source at a time and in batches: the
// parameter is its minBatchSources.
class MuxTest : public ::testing::TestWithParam<uint32_t> {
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

TEST_P(MuxTest, WithoutSourcesNeitherPolicyHasAPacket) {
  PacketMuxRoundRobin rr(GetParam());
  PacketMuxFIFO fifo;
  EXPECT_FALSE(rr.GetNextPacket(info_, kMaxLen));
  EXPECT_FALSE(fifo.GetNextPacket(info_, kMaxLen));
}

TEST_P(MuxTest, RoundRobinPassesOverAnEmptySourceAndComesBackToTheFirst) {
  PacketMuxRoundRobin rr(GetParam());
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
TEST_P(MuxTest, RoundRobinDeliversEveryPacketWrittenAfterItsSetWasAdded) {
  for (int32_t tag = 1; tag <= 40; ++tag) Put(0, tag);
  PacketMuxRoundRobin rr(GetParam());
  rr.AddStreamSet(set_.bytes());
  for (int32_t tag = 41; tag <= 60; ++tag) Put(0, tag);
  for (int32_t tag = 40; tag <= 60; ++tag) EXPECT_EQ(Next(rr), P(1, tag));
  EXPECT_EQ(Next(rr), P(0, 0));
}

// The counts of a source: every packet written since counting began is
// either sent, still ahead of the cursor, or lost, exactly; for both
// policies, from an empty stream, through an overrun of the ring, and from a
// restart of the counting in the middle.
TEST_P(MuxTest, CountsAccountForEveryPacketWrittenSinceCountingBegan) {
  PacketMuxRoundRobin rr(GetParam());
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

TEST_P(MuxTest, RoundRobinJumpsToTheNewestPacketAndFIFOResumesAtTheOldest) {
  for (int32_t tag = 1; tag <= 40; ++tag) Put(0, tag, uint32_t(tag));
  PacketMuxRoundRobin rr(GetParam());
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

TEST_P(MuxTest, FIFOTakesTheSmallestStampAndTheEarlierSourceOnATie) {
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

TEST_P(MuxTest, FIFOComparesStampsAsPlainUnsignedNumbers) {
  Put(0, 1, 0xFFFFFFF0u);  // just before the clock wraps
  Put(1, 2, 5);            // just after
  PacketMuxFIFO fifo;
  fifo.AddStreamSet(set_.bytes());
  EXPECT_EQ(Next(fifo), P(2, 2));
  EXPECT_EQ(Next(fifo), P(1, 1));
}

TEST_P(MuxTest, PacketsLongerThanMaxLenAreSkippedForGood) {
  PacketMuxRoundRobin rr(GetParam());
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

TEST_P(MuxTest, ASetAddedTwiceIsDrainedTwice) {
  Put(0, 5, 1);
  PacketMuxRoundRobin rr(GetParam());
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

TEST_P(MuxTest, StreamsCreatedAfterTheSetWasAddedAreNeverRead) {
  PacketMuxRoundRobin rr(GetParam());
  rr.AddStreamSet(set_.bytes());
  AddStream(100, 8)->stream()->SetId(4);
  Put(3, 9);
  EXPECT_EQ(rr.NumSources(), 3u);
  EXPECT_EQ(Next(rr), P(0, 0));
}

// A stream renewed after its 2^31 - 1st packet goes on: both policies
// deliver every packet, in order, whether they read the last packets of the
// old ring before the renewal or only after it.
TEST_P(MuxTest, BothPoliciesFollowAStreamAcrossItsRenewal) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  for (int readEvery : {1, 3}) {
    for (int policy = 0; policy < 2; ++policy) {
      SCOPED_TRACE(::testing::Message() << "policy " << policy << ", reads after every "
                                        << readEvery << " writes");
      Restart(0, kMax - 4);
      PacketMuxRoundRobin rr(GetParam());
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
TEST_P(MuxTest, RoundRobinFollowsARenewalBetweenTwoPacketsOfABacklog) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  Restart(0, kMax - 4);
  PacketMuxRoundRobin rr(GetParam());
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
TEST_P(MuxTest, ASourcePastTheLastSequenceNumberWaitsForTheRenewal) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  Restart(0, kMax - 1);
  Put(0, 77);
  PacketMuxRoundRobin rr(GetParam());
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
TEST_P(MuxTest, FIFOGivesUpOnAStreamThatCanKeepItBusyForever) {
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

// Six sources: round robin reads them in batches.
class MuxBatchTest : public MuxTest {
 protected:
  MuxBatchTest() : MuxTest(6) {}
  void PutOnEach(int32_t base) {
    for (int i = 0; i < 6; ++i) Put(i, base + i);
  }
  // Six streams of `dataSize` bytes and `slots` slots in `set`, ids 1 to 6.
  static std::vector<StreamWriter*> SixStreams(TestSet& set, int32_t dataSize, int32_t slots) {
    std::vector<StreamWriter*> writers;
    for (int i = 0; i < 6; ++i) {
      writers.push_back(set.AddStream(dataSize, slots));
      if (writers.back() == nullptr) return {};
      writers.back()->stream()->SetId(i + 1);
    }
    return writers;
  }
};

// While a batch is handed out, its packets not yet handed out count as
// ahead of their cursors (not lost) and keep their set from being drained.
TEST_F(MuxBatchTest, PacketsOfABatchNotHandedOutYetAreAheadNotLost) {
  PacketMuxRoundRobin rr;
  rr.AddStreamSet(set_.bytes());
  ASSERT_EQ(rr.NumSources(), 6u);
  ASSERT_GE(rr.NumSources(), PacketMuxRoundRobin::kMinBatchSources);
  rr.StartCounting();
  PutOnEach(10);
  ASSERT_EQ(Next(rr), P(1, 10));
  EXPECT_EQ(rr.Current(), 1u);
  EXPECT_EQ(rr.LastSource(), 0u);
  EXPECT_FALSE(rr.Drained(set_.bytes()));
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const StreamCounts c = rr.Counts(i);
    EXPECT_EQ(c.written, 1u);
    EXPECT_EQ(c.sent, i == 0 ? 1u : 0u);
    EXPECT_EQ(c.lost, 0u);
  }
  Put(0, 99);  // comes after the batch, in its turn
  for (int i = 1; i < 6; ++i) EXPECT_EQ(Next(rr), P(i + 1, 10 + i));
  EXPECT_TRUE(rr.Drained(set_.bytes()) == false);
  EXPECT_EQ(Next(rr), P(1, 99));
  EXPECT_EQ(Next(rr), P(0, 0));
  EXPECT_TRUE(rr.Drained(set_.bytes()));
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rr.Counts(i).lost, 0u);
    EXPECT_EQ(rr.Counts(i).sent, rr.Counts(i).written);
  }
}

// A source whose cursor fell behind its ring is looked up with the batch,
// the catch-up rule jumping to its newest packet; but what it jumped over
// counts as lost only from its turn on, when that packet has been sent: a
// loss record written in between names no loss after the packets sent.
TEST_F(MuxBatchTest, WhatTheCatchUpJumpsOverIsLostOnlyFromTheSourcesTurn) {
  PacketMuxRoundRobin rr;
  rr.AddStreamSet(set_.bytes());
  rr.StartCounting();
  PutOnEach(10);
  for (int32_t tag = 1000; tag < 1300; ++tag) Put(1, tag);  // overruns 256 slots
  ASSERT_EQ(Next(rr), P(1, 10));
  EXPECT_EQ(rr.Counts(1).lost, 0u);
  EXPECT_EQ(rr.Counts(1).sent, 0u);
  ASSERT_EQ(Next(rr), P(2, 1299));
  EXPECT_EQ(rr.Counts(1).written, 301u);
  EXPECT_EQ(rr.Counts(1).sent, 1u);
  EXPECT_EQ(rr.Counts(1).lost, 300u);
}

// Changing the sources, or beginning to count, in the middle of a batch
// loses none of its packets: they come in their turns all the same.
TEST_F(MuxBatchTest, ChangingTheSourcesInTheMiddleOfABatchLosesNoneOfItsPackets) {
  enum class Change { kStartCounting, kAddAnotherSet, kRemoveAnotherSet };
  for (Change change : {Change::kStartCounting, Change::kAddAnotherSet, Change::kRemoveAnotherSet}) {
    SCOPED_TRACE(static_cast<int>(change));
    TestSet other(1, 4000);
    StreamWriter* w = other.AddStream(4000, 16);
    ASSERT_NE(w, nullptr);
    w->stream()->SetId(9);
    PacketMuxRoundRobin rr;
    rr.AddStreamSet(set_.bytes());
    if (change == Change::kRemoveAnotherSet) rr.AddStreamSet(other.bytes());
    for (int k = 0; k < 7 && Next(rr) != P(0, 0); ++k) {
    }  // what an earlier case left in the streams
    rr.StartCounting();
    PutOnEach(100);
    ASSERT_EQ(Next(rr), P(1, 100));
    ASSERT_EQ(Next(rr), P(2, 101));
    switch (change) {
      case Change::kStartCounting: rr.StartCounting(); break;
      case Change::kAddAnotherSet: rr.AddStreamSet(other.bytes()); break;
      case Change::kRemoveAnotherSet: EXPECT_EQ(rr.RemoveStreamSet(other.bytes()), 1); break;
    }
    EXPECT_EQ(rr.Current(), 2u);
    for (int i = 2; i < 6; ++i) EXPECT_EQ(Next(rr), P(i + 1, 100 + i));
    EXPECT_EQ(Next(rr), P(0, 0));
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(rr.Counts(i).lost, 0u) << i;
    PutOnEach(200);  // and the next round begins at the first source again
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Next(rr), P(i + 1, 200 + i));
    EXPECT_EQ(Next(rr), P(0, 0));
  }
}

// A packet longer than a place of the batch (but not than the caller's
// room) is read at its turn, straight into the caller's buffer.
TEST_F(MuxBatchTest, APacketLongerThanAPlaceComesInItsTurn) {
  TestSet big(6, 6 * 20000);
  const std::vector<StreamWriter*> writers = SixStreams(big, 20000, 8);
  ASSERT_EQ(writers.size(), 6u);
  PacketMuxRoundRobin rr;
  rr.AddStreamSet(big.bytes());
  constexpr int32_t kLong = PacketMuxRoundRobin::kPlaceSize + 1;
  std::vector<uint8_t> packet(kLong), out(kLong);
  for (int i = 0; i < 6; ++i) {
    const int32_t size = i % 2 == 0 ? 8 : kLong;
    std::fill(packet.begin(), packet.end(), static_cast<uint8_t>(0x40 + i));
    ASSERT_EQ(writers[i]->Write(packet.data(), size, 0), 1);
  }
  PacketInfo info;
  info.data = out.data();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rr.GetNextPacket(info, kLong));
    EXPECT_EQ(info.streamId, i + 1);
    EXPECT_EQ(info.size, i % 2 == 0 ? 8 : kLong);
    EXPECT_EQ(out[0], 0x40 + i);
    EXPECT_EQ(out[info.size - 1], 0x40 + i);
  }
  EXPECT_FALSE(rr.GetNextPacket(info, kLong));
}

// TakeNextPacket leaves a batched packet in the multiplexer's own checked
// copy: it stays intact while its writer overwrites the whole ring, until the
// next lookup; a packet longer than a place comes into the caller's buffer.
TEST_F(MuxBatchTest, ATakenPacketStaysIntactUntilTheNextLookup) {
  // Data areas just longer than the long packet: twelve writes of 100 bytes
  // cover an area's every byte.
  TestSet big(6, 6 * 1100);
  const std::vector<StreamWriter*> writers = SixStreams(big, 1100, 4);
  ASSERT_EQ(writers.size(), 6u);
  PacketMuxRoundRobin rr;
  rr.AddStreamSet(big.bytes());
  constexpr int32_t kLong = PacketMuxRoundRobin::kPlaceSize + 1;
  std::vector<uint8_t> packet(kLong), out(kLong);
  auto put = [&](int i, uint8_t fill) {
    const int32_t size = i == 3 ? kLong : 100;
    std::fill(packet.begin(), packet.end(), fill);
    ASSERT_EQ(writers[i]->Write(packet.data(), size, 0), 1);
  };
  for (int i = 0; i < 6; ++i) put(i, static_cast<uint8_t>(0x40 + i));
  PacketInfo info;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rr.TakeNextPacket(info, kLong, out.data()));
    EXPECT_EQ(info.streamId, i + 1);
    EXPECT_EQ(info.size, i == 3 ? kLong : 100);
    EXPECT_EQ(info.data == out.data(), i == 3);
    // The ring's slots and every byte of its area written anew.
    for (int k = 0; k < 12; ++k) put(i, 0xEE);
    const std::vector<uint8_t> expected(static_cast<size_t>(info.size), 0x40 + i);
    EXPECT_EQ(std::vector<uint8_t>(info.data, info.data + info.size), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(RoundRobin, MuxTest,
                         ::testing::Values(std::numeric_limits<uint32_t>::max(), 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                           return std::string(p.param == 1 ? "Batched" : "OneAtATime");
                         });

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

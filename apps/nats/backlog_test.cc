/*
 * Drives Backlog through Push, NextToSend, Ack, Rewind and FlushLoss, with and without a spool
 * file, and checks which ids come out and in what order. Packet and LossRecord build messages
 * whose ids follow from their arguments, so an expected order can be written as a list of ids.
 * Drain plays a server that acknowledges at once. Overflow limits are mostly derived from the size
 * of a sample packet, so the point where memory or the file fills up does not depend on the size
 * of the Message struct. The spool tests also write or damage the file by hand between runs.
 */
#include "apps/nats/backlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorl::nats {
namespace {

// The id varies only with n and always says 7, even when another wire is passed. countsAsLoss
// keeps its default of true, so a dropped Packet is counted.
Message Packet(int n, uint8_t wire = 7, size_t size = 100) {
  Message m;
  m.subject = "quorl.r1.s";
  m.id = "r1:b:7:" + std::to_string(n);
  m.headers = {{"Quorl-Wire", std::to_string(wire)}};
  m.payload.assign(size, static_cast<char>('a' + n % 26));
  m.wire = wire;
  return m;
}

// Reports wire 7 only. The payload is losses since the previous record, a slash, then losses in
// all: "1/3" means one new loss out of three.
Message LossRecord(const Backlog::LossCounts& total, const Backlog::LossCounts& since) {
  Message m;
  m.subject = "quorl.r1._loss";
  m.id = "r1:loss:" + std::to_string(total[7]);
  m.payload = std::to_string(since[7]) + "/" + std::to_string(total[7]);
  return m;
}

// Sends and acknowledges everything; the ids in the order they went.
std::vector<std::string> Drain(Backlog* b) {
  std::vector<std::string> ids;
  while (const Message* m = b->NextToSend()) {
    // The id is copied first because Ack pops the entry that m points into; m must not be used
    // after it.
    ids.push_back(m->id);
    EXPECT_TRUE(b->Ack(m->id));
  }
  return ids;
}

// Declare it before any Backlog that spools into it, so that the directory is removed only after
// the Backlog is destroyed.
class Scratch {
 public:
  Scratch() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/quorl-spool-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string Path() const { return dir_ + "/r1.spool"; }

 private:
  std::string dir_;
};

TEST(Backlog, OverflowIsCountedAndTheLossRecordSitsAtTheGap) {
  Backlog::Limits limits;
  // Room for exactly three packets: Fits compares with <=, so the third just fills the limit and
  // the fourth is refused.
  limits.memoryBytes = 3 * Packet(0).Bytes();
  Backlog b(limits, LossRecord);
  ASSERT_TRUE(b.Open(nullptr));
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(b.Push(Packet(n)));
  EXPECT_FALSE(b.Push(Packet(4)));
  EXPECT_FALSE(b.Push(Packet(5)));
  Message meta = Packet(99);
  meta.countsAsLoss = false;
  EXPECT_FALSE(b.Push(std::move(meta)));  // dropped, but not a packet lost
  EXPECT_EQ(b.losses()[7], 2u);
  EXPECT_EQ(Drain(&b), (std::vector<std::string>{"r1:b:7:1", "r1:b:7:2", "r1:b:7:3"}));
  // The first kept message after the drops. Push finds a loss pending and adds "r1:loss:2" ahead
  // of packet 6.
  EXPECT_TRUE(b.Push(Packet(6)));
  // The payload alone is as large as the whole limit, so no amount of draining would make room. It
  // becomes the third loss.
  EXPECT_FALSE(b.Push(Packet(7, 7, 3 * Packet(0).Bytes())));  // never fits
  EXPECT_TRUE(b.Push(Packet(8)));
  std::vector<std::string> ids, payloads;
  while (const Message* m = b.NextToSend()) {
    ids.push_back(m->id);
    // Loss payloads are three characters and packets a hundred, so the length tells them apart and
    // packet payloads are blanked.
    payloads.push_back(m->payload.size() < 10 ? m->payload : "");
    ASSERT_TRUE(b.Ack(m->id));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"r1:loss:2", "r1:b:7:6", "r1:loss:3", "r1:b:7:8"}));
  EXPECT_EQ(payloads[0], "2/2");
  EXPECT_EQ(payloads[2], "1/3");
  // Packets 4, 5 and 7; the refused meta message is not in this count either.
  EXPECT_EQ(b.dropped(), 3u);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.memoryBytes(), 0u);
}

TEST(Backlog, AcksOutOfOrderPopOnlyThePrefixAndRewindSendsTheRestInOrder) {
  Backlog b(Backlog::Limits{}, LossRecord);
  ASSERT_TRUE(b.Open(nullptr));
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(b.Push(Packet(n)));
  for (int n = 1; n <= 4; ++n) ASSERT_NE(b.NextToSend(), nullptr);
  EXPECT_TRUE(b.Ack("r1:b:7:2"));
  EXPECT_TRUE(b.Ack("r1:b:7:4"));
  EXPECT_FALSE(b.Ack("r1:b:7:5"));  // not sent yet
  EXPECT_FALSE(b.Ack("r1:b:7:2"));  // twice
  EXPECT_EQ(b.inMemory(), 5u);      // 1 holds the front
  // Moves the cursor back to packet 1. When 1 is then acknowledged, 2 is popped with it although
  // it lies beyond the cursor, and 4 goes with 3 in the same way.
  b.Rewind();
  // 1 and 3 again (2 and 4 are stored), then 5 for the first time.
  EXPECT_EQ(Drain(&b), (std::vector<std::string>{"r1:b:7:1", "r1:b:7:3", "r1:b:7:5"}));
  EXPECT_TRUE(b.empty());
}

TEST(Backlog, SpoolKeepsTheOrderBeyondMemoryAndAcrossRuns) {
  Scratch scratch;
  Backlog::Limits limits;
  // Packets 1 and 2 fill memory, so 3 to 20 go to the spool.
  limits.memoryBytes = 2 * Packet(0).Bytes();
  limits.spoolPath = scratch.Path();
  limits.robot = "r1";
  std::vector<std::string> want;
  {
    Backlog b(limits, LossRecord);
    std::string error;
    ASSERT_TRUE(b.Open(&error)) << error;
    for (int n = 1; n <= 20; ++n) {
      ASSERT_TRUE(b.Push(Packet(n)));
      want.push_back("r1:b:7:" + std::to_string(n));
    }
    EXPECT_EQ(b.inMemory(), 2u);
    EXPECT_GT(b.spooled(), 0u);
    // Three sent and acknowledged, so memory takes from the spool; one more
    // is sent and not acknowledged when this run ends.
    std::vector<std::string> got;
    // The third NextToSend finds memory empty and refills it with 3 and 4, which again reach the
    // limit. Packet 3 is acknowledged here and 4 is the one left unacknowledged.
    for (int i = 0; i < 3; ++i) {
      const Message* m = b.NextToSend();
      ASSERT_NE(m, nullptr);
      got.push_back(m->id);
      ASSERT_TRUE(b.Ack(m->id));
    }
    EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + 3));
    ASSERT_NE(b.NextToSend(), nullptr);
    for (int n = 21; n <= 22; ++n) {
      // Memory has room by now, but 5 to 20 still wait in the file; going to memory would let 21
      // overtake them.
      ASSERT_TRUE(b.Push(Packet(n)));  // behind the spooled ones
      want.push_back("r1:b:7:" + std::to_string(n));
    }
    EXPECT_EQ(b.losses()[7], 0u);
  }
  // The next run sends what the file still holds, in order (what memory
  // held is gone with the process: at most the memory's share).
  Backlog again(limits, LossRecord);
  ASSERT_TRUE(again.Open(nullptr));
  const std::vector<std::string> rest = Drain(&again);
  ASSERT_FALSE(rest.empty());
  const auto first = std::find(want.begin(), want.end(), rest.front());
  ASSERT_NE(first, want.end());
  // Which packet comes first is left open, but from there on the ids must run without a gap up to
  // 22.
  EXPECT_EQ(rest, std::vector<std::string>(first, want.end()));
  EXPECT_LE(first - want.begin(), 6);
}

TEST(Backlog, SpoolFullCountsLossesAndADamagedSpoolIsToldNotTrusted) {
  Scratch scratch;
  Backlog::Limits limits;
  // Refill reads while memory is below the limit, so with a limit of 1 it takes one record at a
  // time from the file.
  limits.memoryBytes = 1;  // nothing fits in memory: all goes to the spool
  limits.spoolPath = scratch.Path();
  limits.robot = "r1";
  std::string record;
  EncodeSpoolRecord(Packet(1), &record);
  ASSERT_EQ(SpoolRecordSize(Packet(1)), record.size());
  limits.spoolBytes = 3 * record.size();  // three packets, and no room left
  {
    Backlog b(limits, LossRecord);
    ASSERT_TRUE(b.Open(nullptr));
    int kept = 0;
    for (int n = 1; n <= 10; ++n) kept += b.Push(Packet(n));
    EXPECT_EQ(kept, 3);
    EXPECT_EQ(b.losses()[7], static_cast<uint64_t>(10 - kept));
    // The gap's record goes behind what the full spool holds.
    b.FlushLoss();
    // Seven of the ten were refused, so one record "r1:loss:7" is expected after the three
    // packets.
    std::vector<std::string> want;
    for (int n = 1; n <= kept; ++n) want.push_back("r1:b:7:" + std::to_string(n));
    want.push_back("r1:loss:" + std::to_string(10 - kept));
    EXPECT_EQ(Drain(&b), want);
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(b.Push(Packet(n)));  // room again
  }
  const auto size = std::filesystem::file_size(scratch.Path());
  ASSERT_GT(size, 20u);
  for (const std::string damage : {"cut", "magic", "length"}) {
    std::filesystem::resize_file(scratch.Path(), 0);
    {
      // A memory limit of 1 again forces all three packets into the file; the reader below gets a
      // large limit instead.
      Backlog writer(Backlog::Limits{1, scratch.Path(), 1 << 20, "r1"}, LossRecord);
      ASSERT_TRUE(writer.Open(nullptr));
      for (int n = 1; n <= 3; ++n) ASSERT_TRUE(writer.Push(Packet(n)));
    }
    const auto whole = std::filesystem::file_size(scratch.Path());
    // The three ids have the same length, so the records are equally long and this is the offset
    // of the second one.
    const auto one = whole / 3;
    {
      std::fstream f(scratch.Path(), std::ios::in | std::ios::out | std::ios::binary);
      if (damage == "magic") {
        f.seekp(static_cast<std::streamoff>(one));
        f.write("XXXX", 4);
      } else if (damage == "length") {
        f.seekp(static_cast<std::streamoff>(one + 4));
        // Overwrites the four bytes before the body with a length far beyond the end of the file,
        // whichever byte order it is read in.
        f.write("\xff\xff\xff\x7f", 4);
      }
    }
    if (damage == "cut") std::filesystem::resize_file(scratch.Path(), whole - 5);
    Backlog reader(Backlog::Limits{1 << 20, scratch.Path(), 1 << 20, "r1"}, LossRecord);
    ASSERT_TRUE(reader.Open(nullptr));
    const std::vector<std::string> ids = Drain(&reader);
    // The cut damages only the last record, so two survive. The other two cases hit the second
    // record, and reading stops there: the intact third is not recovered.
    const std::vector<std::string> want = damage == "cut"
                                              ? std::vector<std::string>{"r1:b:7:1", "r1:b:7:2"}
                                              : std::vector<std::string>{"r1:b:7:1"};
    EXPECT_EQ(ids, want) << damage;
    EXPECT_NE(reader.TakeSpoolProblem().find("damaged record"), std::string::npos) << damage;
    EXPECT_EQ(std::filesystem::file_size(scratch.Path()), 0u) << damage;
  }
}

TEST(Backlog, SpoolRecordsRoundTripAndRejectMalformedBodies) {
  Message m = Packet(3);
  m.headers.push_back({"Quorl-Utc", "2026-12-23T08:26:40.000000Z"});
  // Set to the value that is not the default, so the check below fails if decoding leaves the flag
  // alone.
  m.countsAsLoss = false;
  std::string record;
  EncodeSpoolRecord(m, &record);
  Message back;
  // Skips the eight framing bytes in front of the body; DecodeSpoolBody gets the body alone.
  const auto* body = reinterpret_cast<const uint8_t*>(record.data()) + 8;
  ASSERT_TRUE(DecodeSpoolBody(body, record.size() - 8, &back));
  EXPECT_EQ(back.subject, m.subject);
  EXPECT_EQ(back.id, m.id);
  EXPECT_EQ(back.headers, m.headers);
  EXPECT_EQ(back.payload, m.payload);
  EXPECT_EQ(back.wire, m.wire);
  EXPECT_FALSE(back.countsAsLoss);
  // Every cut is refused, and so is a trailing byte.
  for (size_t n = 0; n < record.size() - 8; ++n) {
    Message cut;
    EXPECT_FALSE(DecodeSpoolBody(body, n, &cut)) << n;
  }
  std::string longer = record.substr(8) + "x";
  Message extra;
  EXPECT_FALSE(
      DecodeSpoolBody(reinterpret_cast<const uint8_t*>(longer.data()), longer.size(), &extra));
}

// A spool record is sent only when it is one this uplink could have written:
// a framed record for another subject, another robot or with a header the
// protocol cannot carry is skipped and counted, told once, and the good
// records around it are all sent, in order.
TEST(Backlog, ForeignSpoolRecordsAreSkippedAndTheRestIsRead) {
  Scratch scratch;
  // Each copy starts as a good packet and is changed in one place, so each is refused for that one
  // change.
  std::vector<Message> bad(5, Packet(0));
  bad[0].subject = "$JS.API.STREAM.DELETE.QUORL";
  bad[1].subject = "quorl.r2.s";
  bad[2].subject = "quorl.r1.a b 5\r\nPUB x";
  bad[3].headers.push_back({"Quorl-Utc", "x\r\nPUB y 1\r\n"});
  bad[4].id = "r2:b:7:1";
  std::string file;
  std::vector<std::string> want;
  for (int n = 1; n <= 6; ++n) {
    EncodeSpoolRecord(Packet(n), &file);
    want.push_back("r1:b:7:" + std::to_string(n));
    if (n <= 5) EncodeSpoolRecord(bad[n - 1], &file);
  }
  // The temporary stream is closed at the end of this statement, so the whole file is written
  // before Open reads it.
  std::ofstream(scratch.Path(), std::ios::binary) << file;
  Backlog b(Backlog::Limits{1 << 20, scratch.Path(), 1 << 20, "r1"}, LossRecord);
  ASSERT_TRUE(b.Open(nullptr));
  EXPECT_EQ(Drain(&b), want);
  EXPECT_EQ(b.damagedSpoolRecords(), 5u);
  const std::string told = b.TakeSpoolProblem();
  EXPECT_NE(told.find("damaged record"), std::string::npos) << told;
  EXPECT_NE(told.find("not one of robot r1's"), std::string::npos) << told;
  // Taking the problem clears it, and five bad records have left only one report.
  EXPECT_EQ(b.TakeSpoolProblem(), "");
  EXPECT_EQ(std::filesystem::file_size(scratch.Path()), 0u);
}

}  // namespace
}  // namespace quorl::nats

#include "net/framer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/fake_kernel.h"
#include "streams/packet_stream.h"
#include "streams/test_region.h"
#include "streams/text_output.h"

namespace quorl {
namespace {

// Gives the answer in `next` until a test changes it. Offers are counted whatever the answer, but
// a block is stored, as a copy, only when the answer is kSent.
struct RecordingSink : BlockSink {
  Offer next = Offer::kSent;
  std::vector<std::vector<uint8_t>> blocks;
  int offers = 0;
  Offer OfferBlock(const uint8_t* block, uint32_t length) override {
    ++offers;
    if (next == Offer::kSent) blocks.emplace_back(block, block + length);
    return next;
  }
};

// Members are built in declaration order: the fake kernel and the sink must exist before the
// framer, which takes the sink's address and asks for its net buffer in its constructor.
class FramerTest : public ::testing::Test {
 protected:
  // info.data points into the shared `payload`, so a second call replaces the bytes behind an
  // earlier PacketInfo.
  PacketInfo Packet(uint8_t stream, uint32_t size, uint32_t time, uint8_t fill = 0xAB) {
    payload.assign(size, fill);
    PacketInfo info{};
    info.size = static_cast<int32_t>(size);
    info.timestamp = time;
    info.data = payload.data();
    info.kind = 1;
    info.streamId = stream;
    return info;
  }
  testing::FakeKernel kernel;
  RecordingSink sink;
  BlockFramer framer{&sink};
  std::vector<uint8_t> payload;
};

TEST_F(FramerTest, SmallPacketFlushesAsTheDocumentedBlock) {
  framer.SetSenderId(7);
  std::vector<uint8_t> p(20);
  for (int i = 0; i < 20; ++i) p[i] = static_cast<uint8_t>(i);
  PacketInfo info = Packet(5, 20, 256);
  info.data = p.data();
  ASSERT_EQ(framer.ProcessPacket(info), 0);
  ASSERT_EQ(framer.Flush(), 1);
  ASSERT_EQ(sink.blocks.size(), 1u);
  // 0x26 is 38, the whole length: 8 + 10 header bytes and 20 of payload, low byte first. Byte 2 is
  // sender id 7. The record begins at byte 8 with its marker and stream 5, then size 20 and
  // timestamp 256 as little-endian 32-bit numbers.
  const std::vector<uint8_t> headers = {0x26, 0x00, 0x07, 0x01, 0x09, 0x00, 0x02,
                                        wire::kBlockReserved, 0x80, 0x05, 0x14, 0x00,
                                        0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  const std::vector<uint8_t>& block = sink.blocks[0];
  ASSERT_EQ(block.size(), headers.size() + p.size());
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 18), headers);
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 18, block.end()), p);
  // The next block already has its header, so an empty block measures 8, not 0.
  EXPECT_EQ(framer.BlockLength(), 8u);
}

TEST_F(FramerTest, EmptyPacketContributesItsHeaderOnly) {
  PacketInfo info = Packet(9, 0, 1);
  ASSERT_EQ(framer.ProcessPacket(info), 0);
  EXPECT_EQ(framer.BlockLength(), 8u + wire::kRecordHeaderSize);
}

TEST_F(FramerTest, FullBlockGoesOutAtOnceAndTheRestWaits) {
  PacketInfo info = Packet(1, 1024, 0);
  // Beside its headers a block has room for 1024 - 8 - 10 = 1006 payload bytes, which leaves 18 of
  // this packet over.
  ASSERT_EQ(framer.ProcessPacket(info), 1);
  ASSERT_EQ(sink.blocks.size(), 1u);
  EXPECT_EQ(sink.blocks[0].size(), 1024u);
  EXPECT_EQ(framer.ChunkCount(), 1);  // 18 payload bytes still queued
  // 18 bytes do not fill a block, so nothing is handed over. They continue the same packet and get
  // no second record header.
  ASSERT_EQ(framer.SendBuffers(), 0);
  EXPECT_EQ(framer.BlockLength(), 8u + 18u);
  ASSERT_EQ(framer.Flush(), 1);
  EXPECT_EQ(sink.blocks[1].size(), 26u);
}

// Status lines of one framing step share a clock reading, but handing a
// block over may take long: the line after it carries a fresh one.
TEST_F(FramerTest, TheLineAfterAHandedBlockIsStampedAnew) {
  testing::TestStream own(8000, 32);
  StreamWriter* log = &own.writer();
  struct SlowSink : BlockSink {
    testing::FakeKernel* kernel;
    Offer OfferBlock(const uint8_t*, uint32_t) override {
      kernel->SetClockMicros(5000);
      return Offer::kSent;
    }
  } slow;
  slow.kernel = &kernel;
  BlockFramer f(&slow, &log);
  kernel.SetClockMicros(1000);
  const int result = f.ProcessPacket(Packet(1, 1100, 0));
  ASSERT_EQ(result, 1);
  std::vector<std::pair<std::string, uint32_t>> lines;
  std::vector<uint8_t> buffer(256);
  for (int32_t seq = own->Oldest(); seq <= own->Newest(); ++seq) {
    PacketInfo info;
    info.data = buffer.data();
    ASSERT_TRUE(own->Read(seq, info, 256));
    lines.emplace_back(std::string(buffer.begin(), buffer.begin() + info.size), info.timestamp);
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], std::make_pair(std::string("QR:send buffers\n"), 1000u));
  EXPECT_EQ(lines[3], std::make_pair(std::string("QR:full buffer, sending data\n"), 1000u));
  EXPECT_EQ(lines[4], std::make_pair(std::string("QR:sending 1024 bytes data\n"), 1000u));
  EXPECT_EQ(lines[5], std::make_pair(std::string("QR:sb waiting for net ready\n"), 5000u));
}

// The "QR:copied" lines of packets whose sizes change, come back, and are
// empty: each names the bytes of its own chunk, as the format would.
TEST_F(FramerTest, CopiedLinesNameEachChunkAsSizesChangeAndComeBack) {
  testing::TestStream own(16000, 256);
  StreamWriter* log = &own.writer();
  BlockFramer f(&sink, &log);
  const uint32_t sizes[] = {64, 64, 100, 0, 64, 7, 100, 7, 100, 64, 0, 64, 100};
  std::vector<std::string> expected;
  for (uint32_t size : sizes) {
    ASSERT_EQ(f.ProcessPacket(Packet(1, size, 0)), 0);
    char line[96];
    for (auto [bytes, left] : {std::pair<uint32_t, int>{wire::kRecordHeaderSize, 1}, {size, 0}}) {
      std::snprintf(line, sizeof line, "QR:copied %lu bytes data, %d bufs outstanding\n",
                    static_cast<unsigned long>(bytes), left);
      expected.emplace_back(line);
    }
  }
  std::vector<std::string> copied;
  std::vector<uint8_t> buffer(256);
  for (int32_t seq = own->Oldest(); seq <= own->Newest(); ++seq) {
    PacketInfo info;
    info.data = buffer.data();
    ASSERT_TRUE(own->Read(seq, info, 256));
    std::string text(buffer.begin(), buffer.begin() + info.size);
    if (text.rfind("QR:copied ", 0) == 0) copied.push_back(text);
  }
  EXPECT_EQ(copied, expected);
}

TEST_F(FramerTest, FlushOfAnEmptyBlockSendsNothing) {
  EXPECT_EQ(framer.Flush(), 0);
  EXPECT_EQ(sink.offers, 0);
}

TEST_F(FramerTest, BlockForABusySinkIsKeptAndOfferedAgain) {
  framer.ProcessPacket(Packet(1, 30, 0));
  sink.next = BlockSink::Offer::kBusy;
  // Flush returns 1 for an offer that was refused as busy too, so only BlockKept tells that the
  // block stayed.
  EXPECT_EQ(framer.Flush(), 1);
  EXPECT_TRUE(framer.BlockKept());
  EXPECT_EQ(framer.BlockLength(), 8u + 40u);
  // More packets join the kept block; nothing was lost.
  framer.ProcessPacket(Packet(2, 10, 0));
  sink.next = BlockSink::Offer::kSent;
  EXPECT_EQ(framer.Flush(), 1);
  ASSERT_EQ(sink.blocks.size(), 1u);
  EXPECT_EQ(sink.blocks[0].size(), 8u + 40u + 20u);
  EXPECT_FALSE(framer.BlockKept());
}

TEST_F(FramerTest, BlockWithoutAHostIsDropped) {
  framer.ProcessPacket(Packet(1, 30, 0));
  sink.next = BlockSink::Offer::kDropped;
  EXPECT_EQ(framer.Flush(), 1);
  // Unlike kBusy, kDropped empties the block, and its record is lost.
  EXPECT_EQ(framer.BlockLength(), 8u);
}

TEST_F(FramerTest, DiscardStartsTheNextBlockWithARecord) {
  framer.ProcessPacket(Packet(1, 2000, 0));  // a full block out, 994 bytes queued
  framer.Discard();
  EXPECT_EQ(framer.ChunkCount(), 0);
  framer.ProcessPacket(Packet(3, 4, 0));
  framer.Flush();
  ASSERT_EQ(sink.blocks.size(), 2u);
  // Had the 994 queued bytes survived, this byte would be the payload fill 0xAB instead of a
  // marker.
  EXPECT_EQ(sink.blocks[1][8], wire::kRecordMarker);
  EXPECT_EQ(sink.blocks[1][9], 3);
}

// Random packet sizes, framed and parsed back: every block is 9..1024 bytes
// long with its length in its first two bytes, and the records come back
// byte for byte.
TEST_F(FramerTest, StreamOfRandomPacketsParsesBack) {
  std::mt19937 rng(42);
  std::vector<std::vector<uint8_t>> sent;
  for (int n = 0; n < 400; ++n) {
    // About a third of the packets range up to 2999 bytes and may span several blocks; the others
    // stay below 60 and share blocks.
    uint32_t size = rng() % 3 == 0 ? rng() % 3000 : rng() % 60;
    std::vector<uint8_t> p(size);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    sent.push_back(p);
    PacketInfo info = Packet(static_cast<uint8_t>(n), size, n);
    info.data = sent.back().data();
    if (framer.ProcessPacket(info) == 1) {
      while (framer.SendBuffers() == 1) {
      }
    }
    // Flushing at random moments also cuts blocks short in the middle of the run.
    if (rng() % 5 == 0) framer.Flush();
  }
  // This loop ends because the sink accepts each block; with a busy sink Flush would go on
  // returning 1.
  while (framer.Flush() == 1) {
  }
  std::vector<uint8_t> bytes;
  for (const auto& b : sink.blocks) {
    ASSERT_GE(b.size(), wire::kMinBlockSize);
    ASSERT_LE(b.size(), wire::kMaxBlockSize);
    ASSERT_EQ(wire::GetU16(b.data()), b.size());
    // Dropping the 8-byte block headers joins the payloads, so a record split across two blocks
    // can be parsed in one piece.
    bytes.insert(bytes.end(), b.begin() + 8, b.end());
  }
  size_t at = 0;
  for (size_t n = 0; n < sent.size(); ++n) {
    ASSERT_LE(at + wire::kRecordHeaderSize, bytes.size());
    ASSERT_EQ(bytes[at], wire::kRecordMarker);
    // The stream byte wraps after 255, so packet 256 carries 0; the timestamp checked below holds
    // n in full.
    ASSERT_EQ(bytes[at + 1], static_cast<uint8_t>(n));
    uint32_t len = wire::GetU32(&bytes[at + 2]);
    ASSERT_EQ(len, sent[n].size());
    ASSERT_EQ(wire::GetU32(&bytes[at + 6]), n);
    at += wire::kRecordHeaderSize;
    ASSERT_TRUE(std::equal(sent[n].begin(), sent[n].end(), bytes.begin() + at));
    at += len;
  }
  EXPECT_EQ(at, bytes.size());
}

TEST(FramerWithoutBuffer, MissingNetBufferIsReportedAndNothingIsWritten) {
  testing::FakeKernel kernel;
  // Must precede the constructor, which is where the net buffer is requested.
  kernel.failAllocations = true;
  RecordingSink sink;
  ::testing::internal::CaptureStdout();
  BlockFramer framer(&sink);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Unable to allocate net buffer of size 1024\n");
  EXPECT_FALSE(framer.HasBuffer());
  uint8_t p[4] = {};
  PacketInfo info{};
  info.size = 4;
  info.data = p;
  info.kind = 1;
  EXPECT_EQ(framer.ProcessPacket(info), 0);
  EXPECT_EQ(framer.Flush(), 0);
  EXPECT_EQ(sink.offers, 0);
}

}  // namespace
}  // namespace quorl

/*
 * Checks the decoder by building streams with the test encoder, feeding them in pieces of several
 * sizes and comparing the collected packets with the ones encoded. Decoding is the shared harness:
 * its callback copies packets into got, and its Feed stops at the first format error so that a
 * test can inspect it. Two parameterized suites cover every cut of a record between blocks and a
 * table of single-field corruptions. The remaining tests cover particular layouts, stopping and
 * resuming, Reset and allocation, some of them driving a Decoder directly.
 */
#include "host/decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "host/test_encoder.h"
#include "tests/support/allocation_counter.h"

namespace quorl::host {
namespace {

using testing::Blocks;
using testing::Bytes;
using testing::Records;
using testing::TestPacket;

// Owns a copy of the payload, because the pointer in a Packet is good only during the callback.
struct Got {
  uint8_t sender, stream;
  uint32_t size, timestamp;
  std::vector<uint8_t> payload;
  bool operator==(const Got&) const = default;
};

// The sender is a separate argument because it comes from the block header, not from the record.
Got Expect(uint8_t sender, const TestPacket& p) {
  return Got{sender, p.stream, static_cast<uint32_t>(p.payload.size()), p.timestamp, p.payload};
}

// Feeds `bytes` in pieces of `piece` bytes and collects what comes out.
struct Decoding {
  // The callback holds this, so the object must stay where it was built; the deleted copy
  // operations of Decoder see to that.
  explicit Decoding(uint32_t limit = wire::kMaxPacketSize)
      : decoder([this](const Packet& p) { return Collect(p); }, limit) {}

  bool Collect(const Packet& p) {
    // An empty packet may carry a null payload; adding 0 to it is valid and gives an empty vector.
    got.push_back(Got{p.sender, p.stream, p.size, p.timestamp,
                      std::vector<uint8_t>(p.payload, p.payload + p.size)});
    return true;
  }
  void Feed(const std::vector<uint8_t>& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t n = std::min(piece, bytes.size() - at);
      const size_t used = decoder.Feed(bytes.data() + at, n);
      if (decoder.failed()) return;
      // Collect never asks to stop, so without an error each piece must be consumed whole. A
      // failed assertion returns from this helper only, not from the calling test.
      ASSERT_EQ(used, n);
    }
  }

  std::vector<Got> got;
  Decoder decoder;
};

// Pieces of 1, 2 and 7 bytes are shorter than the 10-byte record header and so force the
// byte-by-byte path; the last size hands over these small streams in one call, which allows
// whole-header reads and uncopied payloads.
constexpr size_t kPieces[] = {1, 2, 7, 1 << 20};

TEST(DecoderTest, DecodesTheDocumentedExampleBlock) {
  // Multi-byte fields are little-endian: 0x0026 is 38, the 8-byte block header plus the 10-byte
  // record header plus 20 payload bytes. The sender is 7, the stream 5, the length 0x14 is 20 and
  // the timestamp bytes 00 01 00 00 give 256.
  std::vector<uint8_t> bytes = {0x26, 0x00, 0x07, 0x01, 0x09, 0x00, 0x02, 0x00,
                                0x80, 0x05, 0x14, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  for (uint8_t i = 0; i < 20; ++i) bytes.push_back(i);
  Decoding run;
  run.Feed(bytes, bytes.size());
  ASSERT_FALSE(run.decoder.failed()) << run.decoder.error().Message();
  const std::vector<uint8_t> payload(bytes.begin() + 18, bytes.end());
  EXPECT_EQ(run.got, (std::vector<Got>{{7, 5, 20, 256, payload}}));
  EXPECT_TRUE(run.decoder.atBoundary());
}

// Four records, one of them empty; a case cuts one of them between two
// blocks after `cut` of its bytes, header fields included.
const std::vector<TestPacket> kCutPackets = {
    {1, 100, Bytes("seven b")},
    {2, 200, Bytes("sixteen bytes...")},
    {3, 300, {}},
    {4, 0xfffffff0u, Bytes("five!")},
};
struct Cut {
  size_t record, cut;
};
// GoogleTest finds this overload by argument type and prints it for a failing parameter instead of
// raw bytes.
void PrintTo(const Cut& c, std::ostream* os) { *os << "record " << c.record << " after " << c.cut; }
std::vector<Cut> EveryCut() {
  std::vector<Cut> cuts;
  for (size_t r = 0; r < kCutPackets.size(); ++r) {
    // Starts at 1, since a cut after 0 bytes is the same as one at the end of the record before.
    // The records take 17, 26, 10 and 15 bytes, which gives 68 cases.
    for (size_t k = 1; k <= wire::kRecordHeaderSize + kCutPackets[r].payload.size(); ++k) {
      cuts.push_back({r, k});
    }
  }
  return cuts;
}

class DecoderCutTest : public ::testing::TestWithParam<Cut> {};

TEST_P(DecoderCutTest, RecordCutBetweenBlocksDecodesWhateverThePieces) {
  size_t start = 0;
  for (size_t r = 0; r < GetParam().record; ++r) {
    start += wire::kRecordHeaderSize + kCutPackets[r].payload.size();
  }
  // Cuts count record bytes only, without block headers: record 1 cut after 3 bytes gives 17 + 3 =
  // 20.
  const auto bytes = Blocks(Records(kCutPackets), 9, {start + GetParam().cut});
  std::vector<Got> want;
  for (const TestPacket& p : kCutPackets) want.push_back(Expect(9, p));
  for (size_t piece : kPieces) {
    Decoding run;
    run.Feed(bytes, piece);
    ASSERT_FALSE(run.decoder.failed()) << run.decoder.error().Message();
    EXPECT_EQ(run.got, want) << "pieces of " << piece;
    EXPECT_TRUE(run.decoder.atBoundary());
    EXPECT_EQ(run.decoder.offset(), bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOffset, DecoderCutTest, ::testing::ValuesIn(EveryCut()),
                         [](const auto& info) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores here.
                           return "record" + std::to_string(info.param.record) + "_after" +
                                  std::to_string(info.param.cut);
                         });

TEST(DecoderTest, RecordsInOneByteBlocksDecode) {
  const auto sequence = Records(kCutPackets);
  std::vector<size_t> cuts;
  // Cutting at each offset of the 68-byte sequence puts a block header between any two
  // neighbouring record bytes, inside the length and timestamp fields too, so record state has to
  // survive all of them.
  for (size_t i = 1; i < sequence.size(); ++i) cuts.push_back(i);
  Decoding run;
  run.Feed(Blocks(sequence, 1, cuts), 5);
  ASSERT_FALSE(run.decoder.failed()) << run.decoder.error().Message();
  ASSERT_EQ(run.got.size(), kCutPackets.size());
  EXPECT_EQ(run.got[1], Expect(1, kCutPackets[1]));
}

TEST(DecoderTest, EmptyPacketsBackToBackAndAloneInABlockDecode) {
  const std::vector<TestPacket> packets = {{1, 1, {}}, {2, 2, {}}, {3, 3, {}}, {4, 4, {0x42}}};
  // The second block holds exactly the second empty record.
  const auto bytes = Blocks(Records(packets), 2, {10, 20});
  for (size_t piece : kPieces) {
    Decoding run;
    run.Feed(bytes, piece);
    ASSERT_EQ(run.got.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(run.got[i].size, 0u);
      EXPECT_EQ(run.got[i].stream, i + 1);
    }
    EXPECT_EQ(run.got[3], Expect(2, packets[3]));
  }
}

TEST(DecoderTest, LargestPacketDecodesAcrossBlocks) {
  TestPacket big{7, 77, std::vector<uint8_t>(wire::kMaxPacketSize)};
  // Since 7 is odd, the pattern repeats only every 256 bytes, so a block's worth of payload lost
  // or copied to the wrong place shows up as a mismatch.
  for (size_t i = 0; i < big.payload.size(); ++i) big.payload[i] = static_cast<uint8_t>(i * 7);
  const auto bytes = Blocks(Records({big, {8, 78, Bytes("after")}}), 3);
  for (size_t piece : {size_t{4096}, bytes.size()}) {
    Decoding run;
    run.Feed(bytes, piece);
    ASSERT_FALSE(run.decoder.failed()) << run.decoder.error().Message();
    ASSERT_EQ(run.got.size(), 2u);
    EXPECT_TRUE(run.got[0] == Expect(3, big));
    // The buffer is sized once to the whole record, and the short record after it does not change
    // that.
    EXPECT_EQ(run.decoder.reassemblyCapacity(), wire::kMaxPacketSize);
  }
}

TEST(DecoderTest, SenderIsTheOneOfTheBlockWhereTheRecordBegins) {
  // The cut leaves the 10-byte record header and 2 payload bytes in the first block, which is 8 +
  // 12 = 20 bytes long, so the second block header starts at index 20.
  auto bytes = Blocks(Records({{1, 0, Bytes("spans two blocks")}}), 5, {12});
  bytes[12 + 8 + wire::kBlockSenderOffset] = 6;  // the second block's sender
  Decoding run;
  run.Feed(bytes, bytes.size());
  ASSERT_EQ(run.got.size(), 1u);
  EXPECT_EQ(run.got[0].sender, 5);
}

TEST(DecoderTest, ReservedByteIsIgnored) {
  auto bytes = Blocks(Records({{1, 0, Bytes("x")}}), 5);
  // This byte follows the four constant ones, so a check that reached one byte too far would fail
  // here.
  bytes[wire::kBlockReservedOffset] = 0xab;
  Decoding run;
  run.Feed(bytes, bytes.size());
  EXPECT_FALSE(run.decoder.failed());
  EXPECT_EQ(run.got.size(), 1u);
}

// Two blocks: record A (stream 1, 20 bytes) alone in block 0 (bytes 0..37),
// record B (stream 2, 5 bytes) in block 1 (bytes 38..60).
std::vector<uint8_t> TwoBlocks() {
  // The 0x11 filler differs from the 0x80 record marker, so a payload byte read as a marker is
  // reported as an error.
  TestPacket a{1, 10, std::vector<uint8_t>(20, 0x11)};
  return Blocks(Records({a, {2, 20, Bytes("bbbbb")}}), 4, {30});
}
constexpr size_t kBlock1 = 38;

struct Malformed {
  const char* name;
  size_t at;  // where the mutation writes
  std::vector<uint8_t> with;
  DecodeErrorCode code;
  // The expected error offset, which can lie away from the written bytes: a length shortened at 10
  // is noticed only at byte 37, where the next marker is due.
  uint64_t offset;
  // Record A is still delivered when the fault comes after its end, hence 1 for the cases in the
  // second block.
  size_t packetsBefore;
};

// Lengths are written low byte first: {0x01, 0x04} is 1025, one above the block maximum, and
// {0x01, 0x90, 0x01, 0x00} is 102401.
const Malformed kMalformed[] = {
    {"block_length_8", 0, {8, 0}, DecodeErrorCode::kBlockTooShort, 0, 0},
    {"block_length_0", 0, {0, 0}, DecodeErrorCode::kBlockTooShort, 0, 0},
    {"block_length_1025", 0, {0x01, 0x04}, DecodeErrorCode::kBlockTooLong, 0, 0},
    {"second_block_length_65535", kBlock1, {0xff, 0xff}, DecodeErrorCode::kBlockTooLong, kBlock1, 1},
    {"constant_byte_3", 3, {0xee}, DecodeErrorCode::kBadBlockConstant, 3, 0},
    {"constant_byte_4", 4, {0x00}, DecodeErrorCode::kBadBlockConstant, 4, 0},
    {"constant_byte_5", 5, {0x01}, DecodeErrorCode::kBadBlockConstant, 5, 0},
    {"constant_byte_6", 6, {0x20}, DecodeErrorCode::kBadBlockConstant, 6, 0},
    {"second_block_constant", kBlock1 + 4, {0x08}, DecodeErrorCode::kBadBlockConstant, kBlock1 + 4, 1},
    {"first_marker", 8, {0x00}, DecodeErrorCode::kBadRecordMarker, 8, 0},
    {"marker_in_second_block", kBlock1 + 8, {0x7f}, DecodeErrorCode::kBadRecordMarker, kBlock1 + 8, 1},
    // A length one short makes the last payload byte of A the next marker.
    {"record_length_one_short", 10, {19, 0, 0, 0}, DecodeErrorCode::kBadRecordMarker, 37, 1},
    {"record_length_over_limit", 10, {0x01, 0x90, 0x01, 0x00}, DecodeErrorCode::kRecordTooLarge, 10, 0},
    {"record_length_max_u32", kBlock1 + 10, {0xff, 0xff, 0xff, 0xff}, DecodeErrorCode::kRecordTooLarge,
     kBlock1 + 10, 1},
};

void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

class DecoderMalformedTest : public ::testing::TestWithParam<Malformed> {};

TEST_P(DecoderMalformedTest, StopsWithTheErrorAndItsOffset) {
  const Malformed& m = GetParam();
  auto bytes = TwoBlocks();
  std::copy(m.with.begin(), m.with.end(), bytes.begin() + m.at);
  // The error must not depend on the piece size, which also shows that the whole-header read
  // leaves a bad field to the byte path.
  for (size_t piece : kPieces) {
    Decoding run;
    run.Feed(bytes, piece);
    ASSERT_TRUE(run.decoder.failed()) << "pieces of " << piece;
    EXPECT_EQ(run.decoder.error().code, m.code);
    EXPECT_EQ(run.decoder.error().offset, m.offset);
    EXPECT_EQ(run.got.size(), m.packetsBefore);
    const std::string message = run.decoder.error().Message();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(message.rfind("byte " + std::to_string(m.offset) + ": ", 0), 0u) << message;
    EXPECT_EQ(run.decoder.status().ToString(), "Corruption: " + message);
    EXPECT_EQ(run.decoder.Feed(bytes.data(), bytes.size()), 0u) << "a failed decoder stays failed";
  }
}

INSTANTIATE_TEST_SUITE_P(EachField, DecoderMalformedTest, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecoderTest, ErrorMessagesNameTheValues) {
  auto bytes = TwoBlocks();
  bytes[0] = 0x01;
  bytes[1] = 0x04;
  Decoding tooLong;
  tooLong.Feed(bytes, bytes.size());
  EXPECT_EQ(tooLong.decoder.error().Message(), "byte 0: block length 1025 is above 1024");

  // Record A has 20 payload bytes, over this limit of 10; its length field sits at 8 + 2 = 10.
  Decoding limited(10);
  limited.Feed(TwoBlocks(), 64);
  EXPECT_EQ(limited.decoder.error().Message(), "byte 10: record length 20 is above the limit 10");
}

TEST(DecoderTest, CallbackCanStopAfterAnyPacketAndFeedResumes) {
  // Packet 1 spans blocks (reassembled), 2 is empty, 0 and 3 are contiguous.
  const auto sequence = Records(kCutPackets);
  // Packet 1 covers record bytes 17 to 42, so the cut at 30 leaves its header and 3 payload bytes
  // in the first block.
  const auto bytes = Blocks(sequence, 1, {30});
  size_t end = 8;  // stream offset after each packet, block headers included
  for (size_t stop = 0; stop < kCutPackets.size(); ++stop) {
    // The second block header lies inside packet 1, so its 8 bytes count from there on: the ends
    // are 25, 59, 69 and 84.
    end += wire::kRecordHeaderSize + kCutPackets[stop].payload.size() + (stop == 1 ? 8 : 0);
    size_t seen = 0;
    // False just once, at packet number stop; seen keeps growing, so the second Feed runs through
    // to the end.
    Decoder decoder([&](const Packet&) { return seen++ != stop; });
    const size_t used = decoder.Feed(bytes.data(), bytes.size());
    EXPECT_EQ(used, end) << "stop after packet " << stop;
    EXPECT_EQ(seen, stop + 1);
    decoder.Feed(bytes.data() + used, bytes.size() - used);
    EXPECT_EQ(seen, kCutPackets.size());
    EXPECT_FALSE(decoder.failed());
  }
}

TEST(DecoderTest, ResetForgetsAPartialRecordAndAnError) {
  const auto bytes = Blocks(Records(kCutPackets), 1);
  Decoding run;
  run.decoder.Feed(bytes.data(), 30);  // inside packet 1
  EXPECT_FALSE(run.decoder.atBoundary());
  run.decoder.Reset();
  EXPECT_TRUE(run.decoder.atBoundary());
  EXPECT_EQ(run.decoder.offset(), 0u);
  // Read as a block header, the length is 0x0201 = 513, which is in range, and the sender is 3;
  // the fourth byte then fails against the constant 0x01.
  const uint8_t garbage[] = {1, 2, 3, 4};
  run.decoder.Feed(garbage, sizeof garbage);
  ASSERT_TRUE(run.decoder.failed());
  run.decoder.Reset();
  // Packet 0 was already collected from the first 30 bytes and would otherwise be counted twice.
  run.got.clear();
  run.Feed(bytes, 3);
  EXPECT_FALSE(run.decoder.failed());
  EXPECT_TRUE(run.decoder.status().ok()) << run.decoder.status().ToString();
  EXPECT_EQ(run.got.size(), kCutPackets.size());
}

TEST(DecoderTest, AllocatesNothingOnceItHasItsWorkingSize) {
  std::vector<TestPacket> packets;
  for (uint32_t i = 0; i < 500; ++i) {
    // Every seventh payload has 900 bytes, more than a 100-byte piece can hold, so it has to be
    // reassembled; the others have at most 49.
    packets.push_back({static_cast<uint8_t>(i % 3), i, std::vector<uint8_t>(i % 7 == 0 ? 900 : i % 50)});
  }
  const auto bytes = Blocks(Records(packets), 1);
  size_t count = 0;
  // Always true, and it only counts: storing packets here would allocate and spoil the
  // measurement.
  Decoder decoder([&](const Packet&) { return ++count > 0; });
  auto feedInPieces = [&] {
    for (size_t at = 0; at < bytes.size(); at += 100) {
      decoder.Feed(bytes.data() + at, std::min<size_t>(100, bytes.size() - at));
    }
  };
  feedInPieces();  // warm: the reassembly buffer reaches 900 bytes
  ASSERT_EQ(count, packets.size());
  EXPECT_EQ(decoder.reassemblyCapacity(), 900u);

  decoder.Reset();
  // Read after Reset and the warm pass, so that only the second pass over the same bytes is
  // measured. It needs no growth because Reset keeps the 900-byte buffer.
  const long before = g_allocations.load();
  feedInPieces();
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(count, 2 * packets.size());
  EXPECT_EQ(decoder.reassemblyCapacity(), 900u);
}

}  // namespace
}  // namespace quorl::host

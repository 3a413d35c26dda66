#include "apps/hub/block_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include <vector>

#include "host/decoder.h"
#include "net/wire_format.h"

namespace quorl::hub {
namespace {

struct Got {
  uint8_t stream, sender;
  uint32_t stamp;
  std::vector<uint8_t> payload;
  bool operator==(const Got&) const = default;
};

// Every block of `bytes` is well formed; returns the packets they decode to.
std::vector<Got> Decode(const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const uint16_t length = wire::GetU16(&bytes[at]);
    EXPECT_GE(length, wire::kMinBlockSize);
    EXPECT_LE(length, wire::kMaxBlockSize);
    EXPECT_EQ(0, std::memcmp(&bytes[at + wire::kBlockConstOffset], wire::kBlockConst, 4));
    at += length;
    EXPECT_LE(at, bytes.size());
  }
  std::vector<Got> got;
  host::Decoder decoder([&](const host::Packet& p) {
    got.push_back({p.stream, p.sender, p.timestamp, {p.payload, p.payload + p.size}});
    return true;
  });
  decoder.Feed(bytes.data(), bytes.size());
  EXPECT_FALSE(decoder.failed()) << decoder.error().Message();
  EXPECT_TRUE(decoder.atBoundary());
  return got;
}

TEST(HubBlockWriter, RecordsOfEverySizeComeOutWholeInBlocksThatParse) {
  // Sizes around the block payload (1016 less a record header) and the largest packet.
  const size_t sizes[] = {0, 1, 1005, 1006, 1007, 2000, 5000, wire::kMaxPacketSize, 3, 0};
  BlockWriter out;
  std::vector<uint8_t> sent;
  std::vector<Got> expected;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<uint8_t> payload(sizes[i]);
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(i * 31 + k);
    if (!out.Room(BlockWriter::FramedSize(payload.size()))) {
      // Send a part of it, so that the rest moves to the front, open block and all.
      const size_t part = out.size() / 3;
      sent.insert(sent.end(), out.data(), out.data() + part);
      out.Consumed(part);
      ASSERT_TRUE(out.Room(BlockWriter::FramedSize(payload.size()))) << i;
    }
    const auto sender = static_cast<uint8_t>(i % 2 == 0 ? 7 : 9);
    out.PutRecord(static_cast<uint8_t>(i), static_cast<uint32_t>(1000 + i), payload.data(),
                  payload.size(), sender);
    expected.push_back({static_cast<uint8_t>(i), 0, static_cast<uint32_t>(1000 + i), payload});
    if (i % 3 == 2) out.CloseBlock();  // a turn ends mid-way
  }
  out.CloseBlock();
  out.CloseBlock();  // twice: nothing more, no empty block
  sent.insert(sent.end(), out.data(), out.data() + out.size());
  out.Consumed(out.size());
  EXPECT_TRUE(out.empty());
  std::vector<Got> got = Decode(sent);
  for (Got& g : got) g.sender = 0;  // a record may share the block of one before it
  EXPECT_EQ(got, expected);
}

TEST(HubBlockWriter, RoomIsRefusedWhenNothingCanMoveAndAnEmptyBlockIsNotSent) {
  BlockWriter out;
  std::vector<uint8_t> payload(100000);
  out.PutRecord(1, 0, payload.data(), payload.size(), 1);
  out.PutRecord(1, 0, payload.data(), payload.size(), 1);
  EXPECT_FALSE(out.Room(BlockWriter::FramedSize(payload.size())));
  // The open block is not ready: what is ready ends at a block boundary.
  EXPECT_LT(out.size(), 2 * BlockWriter::FramedSize(payload.size()) - 8);
  EXPECT_EQ((out.size()) % wire::kMaxBlockSize, 0u);  // full blocks only so far
  out.Consumed(out.size() + 5000);                      // no more than is ready
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.size(), 0u);
  EXPECT_TRUE(out.Room(BlockWriter::FramedSize(payload.size())));
  out.CloseBlock();
  std::vector<uint8_t> rest(out.data(), out.data() + out.size());
  ASSERT_FALSE(rest.empty());
  EXPECT_LE(wire::GetU16(rest.data()), wire::kMaxBlockSize);
  EXPECT_EQ(wire::GetU16(rest.data()), rest.size());  // the last block, moved to the front
  BlockWriter idle;
  idle.CloseBlock();
  EXPECT_TRUE(idle.empty());
}

}  // namespace
}  // namespace quorl::hub

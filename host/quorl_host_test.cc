#include "host/quorl_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/test_encoder.h"
#include "net/meta_format.h"

extern "C" int CApiDecode(const uint8_t* bytes, size_t size, size_t packets);

namespace quorl::host {
namespace {

using testing::Blocks;
using testing::Bytes;
using testing::Records;
using testing::TestPacket;

TestPacket CatalogOf(const meta::CatalogEntry& entry) {
  std::vector<uint8_t> buf(4096);
  buf.resize(meta::EncodeCatalog(1, 0, 1, &entry, 1, buf.data(), buf.size()));
  return {meta::kStreamId, 0, buf};
}
TestPacket ClockAt(uint64_t mono, int64_t utc) {
  std::vector<uint8_t> buf(256);
  buf.resize(meta::EncodeClock(mono, utc, buf.data(), buf.size()));
  return {meta::kStreamId, 0, buf};
}

const meta::CatalogEntry kImu{77, 77, 3, 1, "imu_node", "imu/accel", "struct", "u32 seq", ""};

std::vector<uint8_t> ImuStream(size_t packets) {
  std::vector<TestPacket> stream = {CatalogOf(kImu)};
  for (uint32_t i = 0; i < packets; ++i) stream.push_back({77, i, testing::CounterPayload(i, 0)});
  return Blocks(Records(stream), 1);
}

struct Handle {
  explicit Handle(int flags = QUORL_HOST_FIELDS) : h(quorl_host_create(0, flags, nullptr, 0)) {}
  ~Handle() { quorl_host_destroy(h); }
  quorl_host* h;
};

TEST(QuorlHostTest, CCallsDecodeAStream) {
  for (size_t packets : {size_t{0}, size_t{1}, size_t{4}, size_t{250}}) {
    const std::vector<uint8_t> bytes = ImuStream(packets);
    EXPECT_EQ(CApiDecode(bytes.data(), bytes.size(), packets), 0) << packets << " packets";
  }
}

// Poll stops at the array's packet count or byte size, whichever comes
// first, and hands the rest out on the next call; one packet larger than the
// whole byte array is an error that names the size it needs.
TEST(QuorlHostTest, PollFillsTheCallersArraysInBulk) {
  Handle h(0);  // payloads only
  const std::vector<uint8_t> bytes = Blocks(
      Records({ClockAt(10'000, 5'000'000), {5, 10'010, Bytes("abc")}, {5, 10'020, Bytes("defgh")},
               {5, 10'030, Bytes("ij")}, {6, 10'040, std::vector<uint8_t>(100, 'x')}}),
      3);
  ASSERT_EQ(quorl_host_feed(h.h, bytes.data(), bytes.size()), QUORL_HOST_OK);
  ASSERT_EQ(quorl_host_pending(h.h), 4u);

  quorl_host_packet p[8];
  uint8_t arena[200];
  size_t count = 99;
  ASSERT_EQ(quorl_host_poll(h.h, p, 8, arena, 9, &count), QUORL_HOST_OK);
  ASSERT_EQ(count, 2u);  // 3 + 5 bytes fit in 9, the third packet does not
  EXPECT_EQ(std::string(arena + p[0].payload_offset, arena + p[0].payload_offset + p[0].size), "abc");
  EXPECT_EQ(std::string(arena + p[1].payload_offset, arena + p[1].payload_offset + p[1].size), "defgh");
  EXPECT_EQ(p[0].sender, 3);
  EXPECT_EQ(p[0].timestamp, 10'010u);
  EXPECT_EQ(p[0].t_robot_us, 10'010u);
  EXPECT_EQ(p[0].has_utc, 1);
  EXPECT_EQ(p[0].t_utc_ns, 5'010'000);
  EXPECT_EQ(p[0].has_fields, 0);

  ASSERT_EQ(quorl_host_poll(h.h, p, 1, arena, sizeof arena, &count), QUORL_HOST_OK);
  ASSERT_EQ(count, 1u);  // the packet count limit
  EXPECT_EQ(p[0].payload_offset, 0u);
  EXPECT_EQ(arena[0], 'i');

  EXPECT_EQ(quorl_host_poll(h.h, p, 8, arena, 99, &count), QUORL_HOST_ESPACE);
  EXPECT_EQ(count, 0u);
  EXPECT_STREQ(quorl_host_error(h.h), "the next packet needs 100 bytes, the array has 99");
  ASSERT_EQ(quorl_host_poll(h.h, p, 8, arena, sizeof arena, &count), QUORL_HOST_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(p[0].stream, 6);
  ASSERT_EQ(quorl_host_poll(h.h, p, 8, arena, sizeof arena, &count), QUORL_HOST_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(quorl_host_pending(h.h), 0u);
}

TEST(QuorlHostTest, WireErrorsAndBadArgumentsAreReturnCodes) {
  Handle h;
  std::vector<uint8_t> bytes = ImuStream(3);
  bytes[3] = 7;  // a constant header byte of the first block
  EXPECT_EQ(quorl_host_feed(h.h, bytes.data(), bytes.size()), QUORL_HOST_EWIRE);
  EXPECT_STREQ(quorl_host_error(h.h),
               "wire format error: byte 3: block header byte is 0x07, expected 0x01");
  EXPECT_EQ(quorl_host_feed(h.h, bytes.data(), bytes.size()), QUORL_HOST_EWIRE);
  ASSERT_EQ(quorl_host_reset(h.h), QUORL_HOST_OK);
  bytes[3] = 1;
  EXPECT_EQ(quorl_host_feed(h.h, bytes.data(), bytes.size()), QUORL_HOST_OK);
  EXPECT_EQ(quorl_host_pending(h.h), 3u);

  size_t count;
  quorl_host_packet p;
  uint8_t b[8];
  quorl_host_counts c;
  quorl_host_stream s;
  quorl_host_status st;
  uint8_t wire;
  EXPECT_EQ(quorl_host_feed(nullptr, bytes.data(), 1), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_feed(h.h, nullptr, 1), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_feed(h.h, nullptr, 0), QUORL_HOST_OK);
  EXPECT_EQ(quorl_host_poll(h.h, nullptr, 1, b, sizeof b, &count), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_poll(h.h, &p, 1, b, sizeof b, nullptr), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_poll(nullptr, &p, 1, b, sizeof b, &count), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_counts_of(nullptr, 1, &c), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_stream_of(h.h, 1, nullptr), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_stream_of(h.h, 1, &s), QUORL_HOST_ENOTFOUND);
  EXPECT_EQ(quorl_host_find_stream(h.h, "imu", &wire), QUORL_HOST_ENOTFOUND);
  EXPECT_EQ(quorl_host_find_stream(h.h, nullptr, &wire), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_get_status(nullptr, &st), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_reset(nullptr), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_pending(nullptr), 0u);
  EXPECT_STREQ(quorl_host_error(nullptr), "no handle");
  quorl_host_destroy(nullptr);
}

TEST(QuorlHostTest, StatusTellsADaemonWithoutMeta) {
  Handle h;
  std::vector<TestPacket> stream(1000, TestPacket{4, 1, Bytes("x")});
  stream.push_back({meta::kStreamId, 2, Bytes("posing")});
  const std::vector<uint8_t> bytes = Blocks(Records(stream), 1);
  ASSERT_EQ(quorl_host_feed(h.h, bytes.data(), bytes.size()), QUORL_HOST_OK);
  quorl_host_status st;
  ASSERT_EQ(quorl_host_get_status(h.h, &st), QUORL_HOST_OK);
  EXPECT_EQ(st.meta_seen, 0);
  EXPECT_EQ(st.no_meta, 1);
  EXPECT_EQ(st.has_clock, 0);
  EXPECT_EQ(st.not_meta_on_191, 1u);
  quorl_host_counts c;
  ASSERT_EQ(quorl_host_counts_of(h.h, 4, &c), QUORL_HOST_OK);
  EXPECT_EQ(c.received, 1000u);
  EXPECT_EQ(c.lost, 0u);
}

}  // namespace
}  // namespace quorl::host

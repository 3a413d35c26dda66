/*
 * Drives the host's C API with byte streams built in memory and checks the packets, losses, names,
 * counts and return codes that come back. Small helpers encode catalog, clock, loss and gone
 * records as TestPackets; Records and Blocks turn those into the bytes for quorl_host_feed, and
 * polling takes the results out. Some tests go through functions compiled as C, which return 0 or
 * the line of the check that failed. The recording tests pass the bytes through a file on the way.
 * Each test makes its own handle, so the order of the tests does not matter.
 */
#include "host/quorl_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/test_encoder.h"
#include "net/meta_format.h"

// These are defined in a C file and declared here by hand. C linkage carries no parameter types,
// so the linker will not notice a signature changed on one side only.
extern "C" int CApiDecode(const uint8_t* bytes, size_t size, size_t packets);
extern "C" int CApiTrace(const uint8_t* bytes, size_t size, int flags, char* out, size_t out_size);
extern "C" int CApiRecordAndReplay(const char* path, const uint8_t* bytes, size_t size, char* out,
                                   size_t out_size);

namespace quorl::host {
namespace {

using testing::Blocks;
using testing::Bytes;
using testing::Records;
using testing::TestPacket;

// Encodes into a buffer larger than needed, then cuts it to the size the encoder returns. The
// other record helpers work the same way.
TestPacket CatalogOf(const meta::CatalogEntry& entry) {
  std::vector<uint8_t> buf(4096);
  buf.resize(meta::EncodeCatalog(1, 0, 1, &entry, 1, buf.data(), buf.size()));
  return {meta::kStreamId, 0, buf};
}
// Ties a robot time in microseconds to a UTC time in nanoseconds; later packets get their UTC time
// from this pair.
TestPacket ClockAt(uint64_t mono, int64_t utc) {
  std::vector<uint8_t> buf(256);
  buf.resize(meta::EncodeClock(mono, utc, buf.data(), buf.size()));
  return {meta::kStreamId, 0, buf};
}

// CApiDecode checks for this wire id, name and layout by literal value, so a change here needs the
// same change there.
const meta::CatalogEntry kImu{77, 77, 3, 1, "imu_node", "imu/accel", "struct", "u32 seq", ""};

// The catalog goes first so that the name and layout are known when the first packet of stream 77
// is decoded. Packet i carries i both as timestamp and as counter, which is the seq that
// CApiDecode expects.
std::vector<uint8_t> ImuStream(size_t packets) {
  std::vector<TestPacket> stream = {CatalogOf(kImu)};
  for (uint32_t i = 0; i < packets; ++i) stream.push_back({77, i, testing::CounterPayload(i, 0)});
  return Blocks(Records(stream), 1);
}

// Owns a host for the length of a test. The destructor matters because a failing ASSERT returns
// from the test at once, past any destroy call at its end.
struct Handle {
  explicit Handle(int flags = QUORL_HOST_FIELDS) : h(quorl_host_create(0, flags, nullptr, 0)) {}
  ~Handle() { quorl_host_destroy(h); }
  quorl_host* h;
};

TEST(QuorlHostTest, CCallsDecodeAStream) {
  // CApiDecode polls four packets at a time, so these counts give no packet, a part of one array,
  // exactly one full array, and many polls: 250 packets take 62 full ones and a last one of 2.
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
  // Five records went in, but the clock record is used by the host itself and does not wait as a
  // packet.
  ASSERT_EQ(quorl_host_pending(h.h), 4u);

  quorl_host_packet p[8];
  uint8_t arena[200];
  // Starts at a value no poll here can give, so the check below shows that poll wrote it.
  size_t count = 99;
  ASSERT_EQ(quorl_host_poll(h.h, p, 8, arena, 9, &count), QUORL_HOST_OK);
  ASSERT_EQ(count, 2u);  // 3 + 5 bytes fit in 9, the third packet does not
  EXPECT_EQ(std::string(arena + p[0].payload_offset, arena + p[0].payload_offset + p[0].size), "abc");
  EXPECT_EQ(std::string(arena + p[1].payload_offset, arena + p[1].payload_offset + p[1].size), "defgh");
  EXPECT_EQ(p[0].sender, 3);
  EXPECT_EQ(p[0].timestamp, 10'010u);
  EXPECT_EQ(p[0].t_robot_us, 10'010u);
  EXPECT_EQ(p[0].has_utc, 1);
  // The packet is 10 us after the clock record's 10'000, which adds 10'000 ns to its 5'000'000.
  EXPECT_EQ(p[0].t_utc_ns, 5'010'000);
  EXPECT_EQ(p[0].has_fields, 0);

  ASSERT_EQ(quorl_host_poll(h.h, p, 1, arena, sizeof arena, &count), QUORL_HOST_OK);
  ASSERT_EQ(count, 1u);  // the packet count limit
  // Offsets count from the start of the array given to this call, so each poll overwrites the
  // payloads of the one before. Use or copy them first.
  EXPECT_EQ(p[0].payload_offset, 0u);
  EXPECT_EQ(arena[0], 'i');

  // The 100 byte packet misses by one byte. It must stay in the queue after the error, since the
  // next poll, with 200 bytes, is expected to return it.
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
  // The same bytes are refused again. Only after the reset, and with byte 3 restored, do they
  // decode, and then to exactly 3 packets, so the failed feeds left nothing behind.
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
  // A null pointer is an error only together with a size above 0; an empty feed is a plain
  // success.
  EXPECT_EQ(quorl_host_feed(h.h, nullptr, 0), QUORL_HOST_OK);
  EXPECT_EQ(quorl_host_poll(h.h, nullptr, 1, b, sizeof b, &count), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_poll(h.h, &p, 1, b, sizeof b, nullptr), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_poll(nullptr, &p, 1, b, sizeof b, &count), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_counts_of(nullptr, 1, &c), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_stream_of(h.h, 1, nullptr), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_stream_of(h.h, 1, &s), QUORL_HOST_ENOTFOUND);
  // The catalog holds "imu/accel" by now, so this shows that a lookup needs the whole name and not
  // just its beginning.
  EXPECT_EQ(quorl_host_find_stream(h.h, "imu", &wire), QUORL_HOST_ENOTFOUND);
  EXPECT_EQ(quorl_host_find_stream(h.h, nullptr, &wire), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_get_status(nullptr, &st), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_reset(nullptr), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_pending(nullptr), 0u);
  EXPECT_STREQ(quorl_host_error(nullptr), "no handle");
  // There is no result to compare: the test passes if destroying a null handle returns.
  quorl_host_destroy(nullptr);
}

// A thousand ordinary packets without a single meta record make the host report no_meta. The last
// packet uses the meta stream's id with a payload that is no meta record, so it must be counted
// apart and must not set meta_seen.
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
  // All the packets share timestamp 1, which is not taken for a loss; nothing in this stream
  // reports one.
  EXPECT_EQ(c.lost, 0u);
}

// The counts are in the order wire, id, written, sent, lost: {77, 77, 4, 2, 2} says that of 4
// packets written 2 were sent and 2 lost.
TestPacket LossOf(const std::vector<meta::StreamCounts>& counts) {
  std::vector<uint8_t> buf(4096);
  buf.resize(meta::EncodeLoss(counts.data(), counts.size(), buf.data(), buf.size()));
  return {meta::kStreamId, 0, buf};
}
// Takes a single stream, where a loss record can hold several.
TestPacket GoneOf(const meta::StreamCounts& counts) {
  std::vector<uint8_t> buf(4096);
  buf.resize(meta::EncodeGone(counts, buf.data(), buf.size()));
  return {meta::kStreamId, 0, buf};
}

// Stream 77 loses two packets, is renamed by a new catalog, then goes; a
// stream the catalog lacks (5) has no name.
std::vector<uint8_t> LossAndRename() {
  // Only the name changes. The wire id stays 77, so the name of a packet depends on which catalog
  // came last before it.
  meta::CatalogEntry renamed = kImu;
  renamed.name = "imu/gyro";
  std::vector<uint8_t> catalog2(4096);
  catalog2.resize(meta::EncodeCatalog(2, 0, 1, &renamed, 1, catalog2.data(), catalog2.size()));
  return Blocks(Records({CatalogOf(kImu),
                         {77, 1, testing::CounterPayload(1, 0)},
                         {5, 2, Bytes("x")},
                         LossOf({{77, 77, 4, 2, 2}}),
                         {77, 3, testing::CounterPayload(4, 0)},
                         {meta::kStreamId, 0, catalog2},
                         {77, 4, testing::CounterPayload(5, 0)},
                         LossOf({{77, 77, 5, 3, 2}}),  // no rise: still handed over
                         GoneOf({77, 77, 6, 3, 3})}),
                1);
}

TEST(QuorlHostTest, LossesComeInTheirPlaceAmongPacketsWithTheNamesOfTheirTime) {
  const std::vector<uint8_t> bytes = LossAndRename();
  char trace[512];
  ASSERT_EQ(CApiTrace(bytes.data(), bytes.size(), QUORL_HOST_LOSSES, trace, sizeof trace), 0);
  // The number after L or G is the rise in the lost count since the record before: the counts 2, 2
  // and 3 give L2, L0 and G1. The packet between the first loss and the second catalog still has
  // the old name.
  EXPECT_STREQ(trace,
               "P77:imu/accel P5: L2:imu/accel P77:imu/accel P77:imu/gyro L0:imu/gyro "
               "G1:imu/gyro ");
  // Without the flag no loss is kept and nothing stops the packets.
  ASSERT_EQ(CApiTrace(bytes.data(), bytes.size(), 0, trace, sizeof trace), 0);
  EXPECT_STREQ(trace, "P77:imu/accel P5: P77:imu/accel P77:imu/gyro ");
}

TEST(QuorlHostTest, LossEventsCarryTheRecordsCountsAndTheTotal) {
  Handle h(QUORL_HOST_LOSSES);
  const std::vector<uint8_t> bytes = LossAndRename();
  ASSERT_EQ(quorl_host_feed(h.h, bytes.data(), bytes.size()), QUORL_HOST_OK);
  ASSERT_EQ(quorl_host_reset(h.h), QUORL_HOST_OK);  // drops what waits, keeps the totals
  ASSERT_EQ(quorl_host_pending(h.h), 0u);
  ASSERT_EQ(quorl_host_feed(h.h, bytes.data(), bytes.size()), QUORL_HOST_OK);
  quorl_host_packet p[8];
  uint8_t arena[256];
  quorl_host_loss l[8];
  size_t n = 0;
  ASSERT_EQ(quorl_host_poll_losses(h.h, l, 8, &n), QUORL_HOST_OK);
  EXPECT_EQ(n, 0u) << "a loss is handed over only after the packets before it";
  // Four packets wait and the array takes eight, yet only two come: poll stops at the first loss
  // event so that the caller can fetch it in its place. A caller must therefore alternate the two
  // polls until both return nothing.
  ASSERT_EQ(quorl_host_poll(h.h, p, 8, arena, sizeof arena, &n), QUORL_HOST_OK);
  ASSERT_EQ(n, 2u);
  ASSERT_EQ(quorl_host_poll_losses(h.h, l, 8, &n), QUORL_HOST_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(l[0].wire, 77);
  EXPECT_EQ(l[0].id, 77);
  EXPECT_EQ(l[0].written, 4u);
  EXPECT_EQ(l[0].sent, 2u);
  EXPECT_EQ(l[0].lost, 2u);
  // The first feed ended at a lost count of 3 and this record says 2, yet the rise is 2 and not
  // negative, because the reset makes the comparison start from zero again.
  EXPECT_EQ(l[0].lost_since, 2u);
  EXPECT_EQ(l[0].lost_total, 5u);  // 3 of the first feed, 2 of this one so far
  EXPECT_EQ(l[0].gone, 0);
  EXPECT_EQ(quorl_host_poll_losses(nullptr, l, 8, &n), QUORL_HOST_EINVAL);
  EXPECT_EQ(quorl_host_poll_losses(h.h, nullptr, 8, &n), QUORL_HOST_EINVAL);
  // Ids that name nothing, and a null handle, are answered with a string and not a null pointer,
  // so callers can print the result without a test, as the trace does for stream 5.
  EXPECT_STREQ(quorl_host_name(h.h, 0), "");
  EXPECT_STREQ(quorl_host_name(h.h, 999), "");
  EXPECT_STREQ(quorl_host_name(nullptr, 1), "");
}

// The second connection must give the same trace as the first, starting with "imu/accel" although
// the first ended with "imu/gyro". That holds only if the connection entry resets the host. The
// first connection is also written in two pieces, so decoding has to carry on across data entries.
TEST(QuorlHostTest, ARecordingReplaysConnectionByConnection) {
  // The process id keeps test runs that share a temporary directory from writing to the same file.
  const std::string path = ::testing::TempDir() + "c_api_" + std::to_string(getpid()) + ".qrec";
  const std::vector<uint8_t> bytes = LossAndRename();
  char trace[1024];
  ASSERT_EQ(CApiRecordAndReplay(path.c_str(), bytes.data(), bytes.size(), trace, sizeof trace), 0);
  const std::string one =
      "P77:imu/accel P5: L2:imu/accel P77:imu/accel P77:imu/gyro L0:imu/gyro G1:imu/gyro ";
  EXPECT_EQ(trace, "C1000 " + one + "C2000 " + one);
  std::remove(path.c_str());
}

TEST(QuorlHostTest, BadRecordingsAreErrorsWithTheReason) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "c_api_bad_" + std::to_string(getpid()) + ".qrec";
  char err[200] = "";
  EXPECT_EQ(quorl_host_recording_open((dir + "no-such-file.qrec").c_str(), err, sizeof err),
            nullptr);
  EXPECT_NE(std::string(err).find("no-such-file.qrec"), std::string::npos) << err;
  { std::ofstream(path) << "not a recording at all, just text"; }
  // Cleared so that the text of the failure before cannot satisfy the check below. The file's 33
  // bytes are more than the 24 of a fixed header, so it is refused for its content and not its
  // length.
  err[0] = '\0';
  EXPECT_EQ(quorl_host_recording_open(path.c_str(), err, sizeof err), nullptr);
  EXPECT_NE(err[0], '\0');

  // A recording cut inside an entry, and one whose bytes break the wire format.
  std::vector<uint8_t> bytes = ImuStream(3);
  quorl_host_recorder* w = quorl_host_recorder_create(path.c_str(), "h:1", 1, err, sizeof err);
  ASSERT_NE(w, nullptr) << err;
  ASSERT_EQ(quorl_host_recorder_begin(w, 2), QUORL_HOST_OK);
  // The recorder stores bytes without looking at them, so the damage shows only when the recording
  // is replayed into a host.
  bytes[3] = 7;
  ASSERT_EQ(quorl_host_recorder_write(w, bytes.data(), bytes.size()), QUORL_HOST_OK);
  ASSERT_EQ(quorl_host_recorder_close(w, err, sizeof err), QUORL_HOST_OK);
  Handle h;
  int what;
  uint64_t micros;
  quorl_host_recording* r = quorl_host_recording_open(path.c_str(), err, sizeof err);
  ASSERT_NE(r, nullptr) << err;
  ASSERT_EQ(quorl_host_recording_next(r, h.h, &what, &micros), QUORL_HOST_OK);
  EXPECT_EQ(what, QUORL_HOST_REC_CONNECTION);
  EXPECT_EQ(quorl_host_recording_next(r, h.h, &what, &micros), QUORL_HOST_EWIRE);
  // The host found the fault, but its text must be readable through the recording's handle too.
  EXPECT_NE(std::string(quorl_host_recording_error(r)).find("byte 3"), std::string::npos);
  EXPECT_EQ(quorl_host_recording_next(nullptr, h.h, &what, &micros), QUORL_HOST_EINVAL);
  quorl_host_recording_close(r);

  // The file header (24 + 3 bytes), the connection entry (16), 5 bytes of the data entry.
  ASSERT_EQ(truncate(path.c_str(), 27 + 16 + 5), 0);
  r = quorl_host_recording_open(path.c_str(), err, sizeof err);
  ASSERT_NE(r, nullptr) << err;
  // h still carries the wire error of the replay before; the connection entry resets it, which
  // lets the same host be used again.
  ASSERT_EQ(quorl_host_recording_next(r, h.h, &what, &micros), QUORL_HOST_OK);
  EXPECT_EQ(quorl_host_recording_next(r, h.h, &what, &micros), QUORL_HOST_EFILE);
  EXPECT_NE(quorl_host_recording_error(r)[0], '\0');
  quorl_host_recording_close(r);
  std::remove(path.c_str());
}

TEST(QuorlHostTest, LayoutsParseIntoFieldsOrTheirError) {
  quorl_host_field f[4];
  size_t n = 0;
  uint32_t size = 0;
  char err[200] = "";
  ASSERT_EQ(quorl_host_parse_layout("u32 seq; f32 a[3]; char tag[5]; i64 t", f, 4, &n, &size,
                                    err, sizeof err),
            QUORL_HOST_OK)
      << err;
  ASSERT_EQ(n, 4u);
  // Fields are packed in order without padding: the offsets are 0, 4, 4 + 12 = 16 and 16 + 5 = 21,
  // so the i64 is not aligned, and the total is 29.
  EXPECT_EQ(size, 4u + 12 + 5 + 8);
  EXPECT_STREQ(f[1].name, "a");
  EXPECT_EQ(f[1].type, QUORL_FIELD_F32);
  EXPECT_EQ(f[1].count, 3u);
  EXPECT_EQ(f[1].array, 1);
  EXPECT_EQ(f[2].type, QUORL_FIELD_CHAR);
  EXPECT_EQ(f[2].offset, 16u);
  EXPECT_EQ(f[3].type, QUORL_FIELD_I64);
  EXPECT_EQ(f[3].offset, 21u);
  EXPECT_EQ(f[3].array, 0);

  struct Bad {
    const char* layout;
    size_t max;
    int code;
    const char* error;
  };
  // Positions count from 1: "u32 seq; " is 9 characters long, so f16 begins at 10. With room for 2
  // fields the error names the 3 needed, so a caller can try again with a larger array.
  for (const Bad& b : {Bad{"u32 seq; f16 x", 4, QUORL_HOST_EINVAL, "position 10: unknown type 'f16'"},
                       Bad{"u8 a; u8 b; u8 c", 2, QUORL_HOST_ESPACE, "the layout has 3 fields"},
                       Bad{"", 4, QUORL_HOST_EINVAL, ""}}) {
    err[0] = '\0';
    EXPECT_EQ(quorl_host_parse_layout(b.layout, f, b.max, &n, &size, err, sizeof err), b.code)
        << b.layout;
    EXPECT_NE(std::string(err).find(b.error), std::string::npos) << b.layout << ": " << err;
  }
  EXPECT_EQ(quorl_host_parse_layout(nullptr, f, 4, &n, &size, err, sizeof err), QUORL_HOST_EINVAL);
}

}  // namespace
}  // namespace quorl::host

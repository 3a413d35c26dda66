// Text output: the clock, strings as packets, printf into a stream or onto
// standard output.
#include "streams/text_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/fake_kernel.h"
#include "streams/test_region.h"

namespace quorl {
namespace {

using testing::FakeKernel;
using testing::TestStream;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The newest packet of `s` as text, with its timestamp.
std::string NewestText(PacketStream* s, uint32_t* timestamp = nullptr) {
  std::vector<uint8_t> buffer(4096);
  PacketInfo info;
  info.data = buffer.data();
  if (!s->Read(s->Newest(), info, 4096)) return "<none>";
  if (timestamp != nullptr) *timestamp = info.timestamp;
  return std::string(buffer.begin(), buffer.begin() + info.size);
}

TEST(NowMicros, CombinesTheClockInWrappingThirtyTwoBitArithmetic) {
  FakeKernel kernel;
  struct Case {
    uint64_t clock;
    uint32_t micros;
  };
  const Case cases[] = {
      {0, 0},
      {1234567, 1234567},
      {4294967295ull, 4294967295u},
      {4294967296ull, 0},  // 4294 s + 967296 us
      {4294967296ull + 5, 5},
  };
  for (const Case& c : cases) {
    kernel.SetClockMicros(c.clock);
    EXPECT_EQ(NowMicros(), c.micros) << c.clock;
  }
}

TEST(TextOutput, WritesStringsWithoutTheirTerminator) {
  FakeKernel kernel;
  kernel.SetClockMicros(900);
  TestStream t(1000, 8);
  uint32_t stamp = 0;
  EXPECT_EQ(WriteString(t.stream(), "abc", 5), 1);
  EXPECT_EQ(NewestText(t.stream(), &stamp), "abc");
  EXPECT_EQ(stamp, 5u);
  EXPECT_EQ(WriteStringNow(t.stream(), "hello"), 1);
  EXPECT_EQ(NewestText(t.stream(), &stamp), "hello");
  EXPECT_EQ(stamp, 900u);
  kernel.AdvanceClock(1);
  EXPECT_EQ(WriteNow(t.stream(), "xy", 2), 1);
  EXPECT_EQ(NewestText(t.stream(), &stamp), "xy");
  EXPECT_EQ(stamp, 901u);
  EXPECT_EQ(WriteNow(nullptr, "xy", 2), 0);
  EXPECT_EQ(WriteString(t.stream(), std::string(1001, 'a').c_str(), 0), 0);  // refused
}

TEST(StreamPrintf, WritesTheFormattedTextAsOnePacketStampedNow) {
  FakeKernel kernel;
  kernel.SetClockMicros(77);
  TestStream t(4000, 8);
  EXPECT_EQ(StreamPrintf(t.stream(), "QR:%s %d %lu\n", "got", -3, 12ul), 13);
  uint32_t stamp = 0;
  EXPECT_EQ(NewestText(t.stream(), &stamp), "QR:got -3 12\n");
  EXPECT_EQ(stamp, 77u);
  StreamPrintf(t.stream(), "%s:rate %f, time per event %g, total time pct %6.2f\n", "P", 50.0,
               500.0, 2.5);
  EXPECT_EQ(NewestText(t.stream()),
            "P:rate 50.000000, time per event 500, total time pct   2.50\n");
}

TEST(StreamPrintf, EmptyTextIsAnEmptyPacket) {
  FakeKernel kernel;
  TestStream t(100, 8);
  EXPECT_EQ(StreamPrintf(t.stream(), "%s", ""), 0);
  EXPECT_EQ(t->Newest(), 1);
  EXPECT_EQ(NewestText(t.stream()), "");
}

TEST(StreamPrintf, CutsLongTextToTheBufferButReturnsItsWholeLength) {
  FakeKernel kernel;
  TestStream t(4000, 8);
  const std::string longText(3000, 'z');
  EXPECT_EQ(StreamPrintf(t.stream(), "<%s>", longText.c_str()), 3002);
  EXPECT_EQ(NewestText(t.stream()), "<" + std::string(kPrintfBufferSize - 2, 'z'));
}

TEST(StreamPrintf, TextTheStreamRefusesIsLostButCounted) {
  FakeKernel kernel;
  TestStream t(4, 8);
  EXPECT_EQ(StreamPrintf(t.stream(), "%s", "too long"), 8);
  EXPECT_EQ(t->Newest(), 0);
}

TEST(StreamPrintf, WithoutAStreamPrintsTheTextAsItIs) {
  FakeKernel kernel;
  ASSERT_EQ(ownStream, nullptr);  // until the object creates its stream
  CaptureStdout();
  EXPECT_EQ(StreamPrintf(ownStream, "QR:%d", 5), 4);
  StreamPrintf(nullptr, " and more\n");
  EXPECT_EQ(GetCapturedStdout(), "QR:5 and more\n");
}

}  // namespace
}  // namespace quorl

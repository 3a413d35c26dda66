// Text output: the clock, strings as packets, printf into a stream or onto
// standard output.
#include "streams/text_output.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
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
  // The fourth clock value is 2^32: 4294 * 1000000 = 4294000000 still fits 32 bits, and adding
  // 967296 is what wraps to 0.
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
  EXPECT_EQ(WriteString(&t.writer(), "abc", 5), 1);
  EXPECT_EQ(NewestText(t.stream(), &stamp), "abc");
  EXPECT_EQ(stamp, 5u);
  EXPECT_EQ(WriteStringNow(&t.writer(), "hello"), 1);
  EXPECT_EQ(NewestText(t.stream(), &stamp), "hello");
  EXPECT_EQ(stamp, 900u);
  // One microsecond more, so that the 901 below proves a new reading rather than the 900 used
  // before.
  kernel.AdvanceClock(1);
  EXPECT_EQ(WriteNow(&t.writer(), "xy", 2), 1);
  EXPECT_EQ(NewestText(t.stream(), &stamp), "xy");
  EXPECT_EQ(stamp, 901u);
  EXPECT_EQ(WriteNow(nullptr, "xy", 2), 0);
  // One byte more than the 1000 the stream was made with. The temporary string lives until the
  // call has returned, so its c_str() stays valid.
  EXPECT_EQ(WriteString(&t.writer(), std::string(1001, 'a').c_str(), 0), 0);  // refused
}

TEST(StreamPrintf, WritesTheFormattedTextAsOnePacketStampedNow) {
  FakeKernel kernel;
  kernel.SetClockMicros(77);
  TestStream t(4000, 8);
  EXPECT_EQ(StreamPrintf(&t.writer(), "QR:%s %d %lu\n", "got", -3, 12ul), 13);
  uint32_t stamp = 0;
  EXPECT_EQ(NewestText(t.stream(), &stamp), "QR:got -3 12\n");
  EXPECT_EQ(stamp, 77u);
  // %f gives six decimals, %g drops the trailing zeros of 500.0, and %6.2f pads 2.50 with two
  // spaces, which follow the one in the format.
  StreamPrintf(&t.writer(), "%s:rate %f, time per event %g, total time pct %6.2f\n", "P", 50.0,
               500.0, 2.5);
  EXPECT_EQ(NewestText(t.stream()),
            "P:rate 50.000000, time per event 500, total time pct   2.50\n");
}

TEST(StreamPrintf, LinesUnderAHoldCarryItsStampAndHoldsNest) {
  FakeKernel kernel;
  TestStream t(4000, 16);
  uint32_t stamp = 0;
  // Prints one line and returns the stamp of its packet; NewestText overwrites `stamp`, so no
  // value from an earlier line is carried over.
  auto lineStamp = [&](const char* text) {
    StreamPrintf(&t.writer(), "%s", text);
    EXPECT_EQ(NewestText(t.stream(), &stamp), text);
    return stamp;
  };
  kernel.SetClockMicros(100);
  {
    StampHold outer;  // a fresh reading: 100
    // The clock moves away from the held 100, so a line that read the clock would show 200.
    kernel.SetClockMicros(200);
    EXPECT_EQ(lineStamp("a"), 100u);
    {
      StampHold inner;  // takes the outer's stamp, reads nothing
      EXPECT_EQ(lineStamp("b"), 100u);
      inner.Refresh();
      EXPECT_EQ(lineStamp("c"), 200u);
      // Now the three candidates differ: the outer hold has 100, the refreshed inner one 200, the
      // clock 300. Line "d" must show the first.
      kernel.SetClockMicros(300);
    }
    EXPECT_EQ(lineStamp("d"), 100u) << "the outer hold is back";
    // Destroyed before `outer`, in reverse order of declaration, so the holds unwind properly and
    // line "f" finds none in place.
    StampHold given(7);
    EXPECT_EQ(lineStamp("e"), 7u);
  }
  EXPECT_EQ(lineStamp("f"), 300u) << "no hold: the clock";
}

TEST(StreamPrintf, ALiteralLineIsWhatStreamPrintfMakesOfIt) {
  FakeKernel kernel;
  kernel.SetClockMicros(4321);
  TestStream t(4000, 16);
  uint32_t stamp = 0;
  // The two calls may be evaluated in either order; as both must write the same packet, the checks
  // below hold either way.
  EXPECT_EQ(StreamPrintLiteral(&t.writer(), "QR:got timer msg\n"),
            StreamPrintf(&t.writer(), "QR:got timer msg\n"));
  ASSERT_EQ(t->Newest(), 2);
  EXPECT_EQ(NewestText(t.stream(), &stamp), "QR:got timer msg\n");
  EXPECT_EQ(stamp, 4321u);
  // NewestText sees just the second packet, so the first is read by its number. Its 17 characters
  // fit the 64 bytes offered.
  PacketInfo first;
  std::vector<uint8_t> buffer(64);
  first.data = buffer.data();
  ASSERT_TRUE(t->Read(1, first, 64));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + first.size), "QR:got timer msg\n");
  EXPECT_EQ(first.timestamp, 4321u);
  EXPECT_EQ(StreamPrintLiteral(&t.writer(), ""), 0);
  EXPECT_EQ(NewestText(t.stream()), "");
  CaptureStdout();
  EXPECT_EQ(StreamPrintLiteral(nullptr, "QR:flushing\n"), 12);
  EXPECT_EQ(GetCapturedStdout(), "QR:flushing\n");
}

TEST(StreamPrintf, EmptyTextIsAnEmptyPacket) {
  FakeKernel kernel;
  TestStream t(100, 8);
  EXPECT_EQ(StreamPrintf(&t.writer(), "%s", ""), 0);
  EXPECT_EQ(t->Newest(), 1);
  EXPECT_EQ(NewestText(t.stream()), "");
}

TEST(StreamPrintf, CutsLongTextToTheBufferButReturnsItsWholeLength) {
  FakeKernel kernel;
  TestStream t(4000, 8);
  const std::string longText(3000, 'z');
  // 3000 characters and the two brackets make 3002. The packet keeps 2047 of them, "<" and 2046
  // times 'z', so the closing bracket is lost.
  EXPECT_EQ(StreamPrintf(&t.writer(), "<%s>", longText.c_str()), 3002);
  EXPECT_EQ(NewestText(t.stream()), "<" + std::string(kPrintfBufferSize - 2, 'z'));
}

TEST(StreamPrintf, TextTheStreamRefusesIsLostButCounted) {
  FakeKernel kernel;
  TestStream t(4, 8);
  EXPECT_EQ(StreamPrintf(&t.writer(), "%s", "too long"), 8);
  // The refused write uses up no packet number: Newest() stays at 0.
  EXPECT_EQ(t->Newest(), 0);
}

TEST(StreamPrintf, WithoutAStreamPrintsTheTextAsItIs) {
  FakeKernel kernel;
  ASSERT_EQ(ownStream, nullptr);  // until the object creates its stream
  // StreamPrintf does not flush; GetCapturedStdout does so before it reads, so buffered text is
  // not missed.
  CaptureStdout();
  EXPECT_EQ(StreamPrintf(ownStream, "QR:%d", 5), 4);
  StreamPrintf(nullptr, " and more\n");
  EXPECT_EQ(GetCapturedStdout(), "QR:5 and more\n");
}

// StreamPrintf formats the module's own conversions itself; whatever the
// format, its text must be byte for byte what snprintf makes of it, in the
// packet and on standard output, and its result the same count.
class StreamPrintfLikeSnprintf : public ::testing::Test {
 protected:
  // Formats (not literals) are the point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  template <typename... Args>
  void Check(const char* format, Args... args) {
    // As large as StreamPrintf's own buffer, so that snprintf cuts long text at the same character
    // while still returning the uncut length.
    char expected[kPrintfBufferSize];
    const int expectedLength = std::snprintf(expected, sizeof expected, format, args...);
    // A test calls Check many times on one stream, so the packet is counted relative to this
    // number; exactly one more means the text was not split.
    const int32_t before = t->Newest();
    EXPECT_EQ(StreamPrintf(&t.writer(), format, args...), expectedLength) << format;
    EXPECT_EQ(t->Newest(), before + 1) << format;
    // std::string(expected) stops at the first zero byte, which is what the packet and the printed
    // text are held to as well.
    EXPECT_EQ(NewestText(t.stream()), std::string(expected)) << format;
    CaptureStdout();
    EXPECT_EQ(StreamPrintf(nullptr, format, args...), expectedLength) << format;
    EXPECT_EQ(GetCapturedStdout(), std::string(expected)) << format;
  }
#pragma GCC diagnostic pop

  // Declared before the stream, so the kernel is built first and destroyed last.
  FakeKernel kernel;
  TestStream t{4096, 8};
};

TEST_F(StreamPrintfLikeSnprintf, StatusLinesWithoutConversions) {
  // "%%" takes no argument and prints one '%': "%%%%d" comes out as "%%d", with no number read.
  for (const char* line :
       {"QR:send buffers\n", "QR:full buffer, sending data\n", "QR:sb waiting for net ready\n",
        "QR:sb, no more data, returning\n", "QR:flushing\n", "QR:got net ready\n",
        "QR:got timer msg\n", "", "100%% done\n", "%%", "%%%%d"}) {
    Check(line);
  }
}

TEST_F(StreamPrintfLikeSnprintf, IntegersAcrossTheirRange) {
  // INT_MIN has no positive counterpart in int, and 9 to 10 or 99 to 100 is where the number of
  // digits grows.
  const int ints[] = {INT_MIN, INT_MIN + 1, -1000000, -10, -9,   -1,   0,         1,
                      9,       10,          99,       100, 1023, 1024, 123456789, INT_MAX};
  const unsigned long ulongs[] = {
      0, 1, 9, 10, 1006, 4294967295ul, 4294967296ul, ULONG_MAX - 1, ULONG_MAX};
  for (int i : ints) {
    Check("QR:sending %d bytes data\n", i);
    Check("%i|%d", i, -7);
    Check("%u", static_cast<unsigned>(i));
    // The cast comes before the multiplication, which would overflow in int for the larger values.
    Check("%ld %li", static_cast<long>(i) * 1000003, static_cast<long>(i));
    // A %lu before a %d: reading the first argument with the wrong width could spoil the second
    // too.
    for (unsigned long u : ulongs) Check("QR:copied %lu bytes data, %d bufs outstanding\n", u, i);
  }
  for (long l : {LONG_MIN, LONG_MIN + 1, -1l, 0l, LONG_MAX}) Check("<%ld>", l);
  // Conversions with nothing between them: "0" and "4294967295" run together.
  Check("%u%u", 0u, UINT_MAX);
}

// A StatusLine is StreamPrintf of the format it spells: the same packet and
// stamp, the same console text, the same result; a line longer than it holds
// is cut but counted whole.
TEST_F(StreamPrintfLikeSnprintf, AStatusLineIsWhatStreamPrintfMakesOfItsFormat) {
  // Write is not const and `line` is, so each destination gets its own copy, with the same
  // contents.
  auto check = [&](const StatusLine& line, const std::string& expected, int expectedLength) {
    StatusLine toStream = line, toConsole = line;
    const int32_t before = t->Newest();
    uint32_t stamp = 0;
    {
      StampHold hold(777);
      EXPECT_EQ(toStream.Write(&t.writer()), expectedLength) << expected;
    }
    EXPECT_EQ(t->Newest(), before + 1) << expected;
    EXPECT_EQ(NewestText(t.stream(), &stamp), expected);
    EXPECT_EQ(stamp, 777u);
    CaptureStdout();
    EXPECT_EQ(toConsole.Write(nullptr), expectedLength) << expected;
    EXPECT_EQ(GetCapturedStdout(), expected);
  };
  const long longs[] = {LONG_MIN, LONG_MIN + 1, INT_MIN, -10, -1, 0, 1, 9, 10, 1024, LONG_MAX};
  const unsigned long ulongs[] = {0, 1, 9, 10, 1014, 4294967296ul, ULONG_MAX};
  char expected[kPrintfBufferSize];
  for (long l : longs) {
    for (unsigned long u : ulongs) {
      const int n = std::snprintf(expected, sizeof expected,
                                  "QR:copied %lu bytes data, %ld bufs outstanding\n", u, l);
      check(StatusLine()
                .Add("QR:copied ")
                .Unsigned(u)
                .Add(" bytes data, ")
                .Signed(l)
                .Add(" bufs outstanding\n"),
            expected, n);
    }
  }
  check(StatusLine(), "", 0);
  StatusLine longLine;
  std::string whole;
  // Numbers 0 to 9 add 11 characters each and 10 to 19 add 12, 230 in all. The line holds 122
  // after k = 10, so the cut at 127 falls inside the next literal piece, after "01234".
  for (int k = 0; k < 20; ++k) {
    longLine.Add("0123456789").Signed(k);
    whole += "0123456789" + std::to_string(k);
  }
  check(longLine, whole.substr(0, StatusLine::kStatusLineSize - 1), static_cast<int>(whole.size()));
  // A line reset after it was cut is as good as a new one.
  longLine.Reset();
  // The result 27 also shows that Reset clears the total: the 230 counted before would otherwise
  // make it 257.
  check(longLine.Add("QR:sending ").Signed(1024).Add(" bytes data\n"), "QR:sending 1024 bytes data\n", 27);
}

TEST_F(StreamPrintfLikeSnprintf, StringsAndTheBufferEdge) {
  Check("%s", "");
  // The '%' signs inside an argument are copied as text and must not be taken for conversions.
  Check("QR:%s:%s.", "abc", "100% %d not a format");
  Check("[%s]", "\xc3\xa9\x80\xff");
  const std::string fits(kPrintfBufferSize - 3, 's');  // "<" + 2045 + ">" = 2047 characters
  Check("<%s>", fits.c_str());
  Check("<%s>>", fits.c_str());  // one more than the buffer holds: cut
  // 2045 + 5 = 2050 characters: the cut falls inside the number, of which "12" remains.
  Check("%s%d", fits.c_str(), 12345);
  const std::string literal(kPrintfBufferSize - 1, 'x');
  Check(literal.c_str());
  Check((literal + "y").c_str());
  // 2037 characters and ten digits make 2047, so the number ends exactly at the last place the
  // buffer has for text.
  Check((literal.substr(10) + "%d").c_str(), 1234567890);
}

TEST_F(StreamPrintfLikeSnprintf, OtherConversionsAsTheCLibraryMakesThem) {
  Check("%5d|%-5d|%05d", 42, 42, 42);
  Check("%x %X %o %c", 255u, 255u, 8u, 'A');
  // The result still counts all 3 characters, although the text compared is just "a".
  Check("a%cb", 0);  // a zero byte: the packet ends before it
  Check("%6.2f %g %e", 2.5, 500.0, 1e-7);
  // %hhd converts its argument to signed char, so 300 prints as 300 - 256 = 44.
  Check("%zu %lld %hhd", sizeof(int), -5ll, 300);
  Check("%.3s|%10s|%-4s|", "abcdef", "r", "l");
  Check("%lx", ULONG_MAX);
  const char* volatile none = nullptr;
  Check("%s", none);
}

}  // namespace
}  // namespace quorl

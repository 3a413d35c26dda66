/*
 * Pins the exact text of the formatting helpers: base64, the two ways of escaping, packet and loss
 * lines, and UTC times. Base64 and Escaped turn the appending functions into ones that return a
 * string, so that a table of cases can be compared directly. Expected values are whole strings, so
 * a changed key order, hex digit case or line end fails here.
 */
#include "tools/recv/text_format.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl::recv {
namespace {

std::string Base64(const std::string& in) {
  std::string out;
  AppendBase64(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &out);
  return out;
}

std::string Escaped(const std::string& in) {
  std::string out;
  AppendEscaped(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &out);
  return out;
}

// The lengths cover every remainder modulo 3, hence two, one and no padding characters. The last
// input has an explicit length because its zero byte would otherwise end the string.
TEST(TextFormatTest, Base64MatchesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64(in), want) << in;
}

// Escaping here goes by bytes, so the two bytes of an accented letter become two escapes, where
// Printable keeps the letter.
TEST(TextFormatTest, EscapingLeavesPrintableTextAndEscapesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"QR:send buffers", "QR:send buffers"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"back\\slash", "back\\\\slash"},
      {std::string("\x00\x1f\x7f\x80\xff", 5), "\\x00\\x1f\\x7f\\x80\\xff"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Escaped(in), want);
}

// ed a0 80 would encode a surrogate, which UTF-8 forbids, so its three bytes are escaped one by
// one. The split literals keep the digit 1 out of the hex escape before it.
TEST(TextFormatTest, PrintableKeepsUtf8TextAndEscapesControlsAndBadBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"imu/accel", "imu/accel"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80"},
      {"a\x1b[2Jb\x7f", "a\\x1b[2Jb\\x7f"},
      {"back\\slash\n", "back\\\\slash\\x0a"},
      {"c1\xc2\x9b""1m \xc2\xa0", "c1\\xc2\\x9b""1m \xc2\xa0"},  // CSI as U+009B; NBSP stays
      {"\xff\xc3(\xed\xa0\x80", "\\xff\\xc3(\\xed\\xa0\\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Printable(in), want) << in;
}

TEST(TextFormatTest, JsonLineHasItsKeysInAFixedOrder) {
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  std::string out;
  AppendJsonLine(host::Packet{1, 190, 5, 123, hello}, &out);
  // The largest 32-bit timestamp must not turn negative, and a null payload of size 0 gives an
  // empty string.
  AppendJsonLine(host::Packet{255, 0, 0, 4294967295u, nullptr}, &out);
  EXPECT_EQ(out,
            "{\"sender\":1,\"stream\":190,\"size\":5,\"timestamp\":123,\"payload\":\"aGVsbG8=\"}\n"
            "{\"sender\":255,\"stream\":0,\"size\":0,\"timestamp\":4294967295,\"payload\":\"\"}\n");
}

TEST(TextFormatTest, UtcTimesAreRfc3339WithMicroseconds) {
  const std::pair<int64_t, std::string> micros[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {951'782'400'000'001, "2000-02-29T00:00:00.000001Z"},
      {1'798'000'000'123'456, "2026-12-23T04:26:40.123456Z"},
      {4'102'444'799'999'999, "2099-12-31T23:59:59.999999Z"},
  };
  for (const auto& [in, want] : micros) {
    std::string out;
    AppendUtcMicros(in, &out);
    EXPECT_EQ(out, want) << in;
  }
  // Nanoseconds are cut to the microsecond below, before 1970 too.
  const std::pair<int64_t, std::string> nanos[] = {
      {1'798'000'000'123'456'999, "2026-12-23T04:26:40.123456Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-1000, "1969-12-31T23:59:59.999999Z"},
      {-1001, "1969-12-31T23:59:59.999998Z"},
  };
  // -1001 ns lies between -2 and -1 microseconds and must give -2, hence .999998; division that
  // truncates toward zero would give -1.
  for (const auto& [in, want] : nanos) {
    std::string out;
    AppendUtcNanos(in, &out);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(TextFormatTest, LossLinesEscapeNamesAndSayNullWithoutOne) {
  std::string out;
  AppendJsonLossLine(77, "imu/\"accel\"\n", 3, 10, &out);
  AppendJsonLossLine(5, "", 1, 1, &out);
  // A hub's rate cap: its skips follow, only when there were some.
  AppendJsonLossLine(9, "demo/frames", 0, 2, &out, 58, 120);
  // The rise decides, not the total: with 0 new skips the keys stay out although 120 were counted.
  AppendJsonLossLine(9, "demo/frames", 1, 3, &out, 0, 120);
  EXPECT_EQ(out,
            "{\"stream\":77,\"name\":\"imu/\\\"accel\\\"\\n\",\"lost\":3,\"lost_total\":10}\n"
            "{\"stream\":5,\"name\":null,\"lost\":1,\"lost_total\":1}\n"
            "{\"stream\":9,\"name\":\"demo/frames\",\"lost\":0,\"lost_total\":2,"
            "\"decimated\":58,\"decimated_total\":120}\n"
            "{\"stream\":9,\"name\":\"demo/frames\",\"lost\":1,\"lost_total\":3}\n");
}

}  // namespace
}  // namespace quorl::recv

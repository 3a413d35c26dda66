/*
 * Checks that both framings give the same packets wherever the input is cut. Each test feeds one
 * input several times in pieces of different sizes, collects what the sink receives as strings and
 * compares the list with the expected one. Broken record framing is tested separately, through the
 * return values of Feed and Finish and the text of Error.
 */
#include "tools/pub/pub_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl::pub {
namespace {

// Packets as strings; a too-long one as "<too long N>".
struct Collected {
  std::vector<std::string> packets;
  // The sink holds a pointer to this object, so the Collected must stay in place for as long as
  // the sink is used.
  PacketSink Sink() {
    return [this](const uint8_t* data, size_t size, bool tooLong) {
      // A too-long packet has null data with a nonzero size, so it must not be turned into a
      // string of its bytes.
      packets.push_back(tooLong ? "<too long " + std::to_string(size) + ">"
                                : std::string(reinterpret_cast<const char*>(data), size));
    };
  }
};

// Feeds `input` in pieces of `piece` bytes (every cut must give the same).
std::vector<std::string> Lines(const std::string& input, size_t max, bool keep, size_t piece) {
  Collected c;
  LineSplitter s(max, keep);
  for (size_t at = 0; at < input.size(); at += piece) {
    s.Feed(reinterpret_cast<const uint8_t*>(input.data()) + at, std::min(piece, input.size() - at),
           c.Sink());
  }
  s.Finish(c.Sink());
  return c.packets;
}

using V = std::vector<std::string>;

TEST(LineSplitter, CutsLinesIntoPacketsHoweverTheInputArrives) {
  struct Case {
    const char* what;
    std::string input;
    size_t max;
    bool keep;
    V expected;
  } cases[] = {
      {"line ends left out", "hello\nworld\n", 100, false, {"hello", "world"}},
      {"line ends kept", "hello\nworld\n", 100, true, {"hello\n", "world\n"}},
      {"CRLF left out", "a\r\nb\r\n", 100, false, {"a", "b"}},
      {"CRLF kept", "a\r\n", 100, true, {"a\r\n"}},
      {"a lone CR is data", "a\rb\n", 100, false, {"a\rb"}},
      {"empty lines are empty packets", "\n\nx\n", 100, false, {"", "", "x"}},
      {"a last line without line end", "one\ntwo", 100, false, {"one", "two"}},
      {"exactly the limit", "abcd\nabcde\n", 4, false, {"abcd", "<too long 5>"}},
      {"exactly the limit with CRLF", "abcd\r\n", 4, false, {"abcd"}},
      {"kept line end counts", "abc\nabcd\n", 4, true, {"abc\n", "<too long 5>"}},
      {"a long line is skipped, the next one is not",
       std::string(50, 'x') + "\nok\n",
       10,
       false,
       {"<too long 50>", "ok"}},
      {"a too long last line", "ok\n" + std::string(12, 'y'), 10, false, {"ok", "<too long 12>"}},
      {"nothing", "", 10, false, {}},
  };
  for (const Case& c : cases) {
    // Pieces of 1 put the "\r" and the "\n" of a line end into separate Feed calls; 1000 is longer
    // than each input here, so everything comes in one call.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(Lines(c.input, c.max, c.keep, piece), c.expected);
    }
  }
}

std::string Record(const std::string& bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  std::string out;
  // Lowest byte first, as RecordReader expects: 300 is 0x12c and becomes 2c 01 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i));
  return out + bytes;
}

TEST(RecordReader, ReadsLengthPrefixedRecordsAcrossAnyCuts) {
  // Record("abc") takes 7 bytes, so with pieces of 5 the second piece holds the last 2 bytes of
  // its body and 3 header bytes of the empty record. The 300 newlines must come through as data,
  // and 300 is exactly the reader's limit.
  const std::string input = Record("abc") + Record("") + Record(std::string(300, '\n'));
  for (size_t piece : {size_t{1}, size_t{5}, input.size()}) {
    SCOPED_TRACE(piece);
    Collected c;
    RecordReader r(300);
    for (size_t at = 0; at < input.size(); at += piece) {
      ASSERT_TRUE(r.Feed(reinterpret_cast<const uint8_t*>(input.data()) + at,
                         std::min(piece, input.size() - at), c.Sink()));
    }
    EXPECT_TRUE(r.Finish());
    EXPECT_EQ(c.packets, (V{"abc", "", std::string(300, '\n')}));
  }
}

TEST(RecordReader, StopsAtABrokenFraming) {
  Collected c;
  RecordReader tooLong(10);
  const std::string text = "hello world\n";  // read as length 0x6c6c6568
  EXPECT_FALSE(tooLong.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(), c.Sink()));
  EXPECT_NE(tooLong.Error().find("length-prefixed"), std::string::npos) << tooLong.Error();
  EXPECT_FALSE(tooLong.Finish());

  RecordReader cut(10);
  // Seven bytes are the 4 of the header and 3 of the 6 announced, so Feed succeeds and only Finish
  // can tell that the record is cut short.
  const std::string partial = Record("abcdef").substr(0, 7);
  EXPECT_TRUE(cut.Feed(reinterpret_cast<const uint8_t*>(partial.data()), partial.size(), c.Sink()));
  EXPECT_FALSE(cut.Finish());
  EXPECT_NE(cut.Error().find("ended inside a record"), std::string::npos);
  EXPECT_TRUE(c.packets.empty());
}

}  // namespace
}  // namespace quorl::pub

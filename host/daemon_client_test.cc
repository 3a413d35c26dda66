/*
 * Checks the text a host client sends to a hub and the packet gate that keeps a resumed stream in
 * order, without opening a socket. Table tests compare request lines byte for byte and see bad
 * user input refused. Gate tests feed encoded packets through a real Session and record what it
 * delivers as stream and counter. A resume runs in a fixed order: feed the first connection, call
 * BeginResume, reset the session, feed the second; the same gate must serve both, because it
 * remembers what was delivered.
 */
#include "host/daemon_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/session.h"
#include "host/test_encoder.h"

namespace quorl::host {
namespace {

// An age becomes a quoted JSON string and bare digits stay a number. The 19-digit case would fit
// in 64 bits and is refused all the same; the last case must be refused because its quote would
// end the JSON string early.
TEST(SinceValue, AgesAndRobotTimesBecomeRequestValuesAndTheRestIsRefused) {
  const struct {
    const char* text;
    const char* value;  // "" for refused
  } cases[] = {
      {"30s", "\"30s\""}, {"500ms", "\"500ms\""}, {"2m", "\"2m\""}, {"100us", "\"100us\""},
      {"1234567890", "1234567890"}, {"", ""}, {"3x", ""}, {"s", ""}, {"-5s", ""},
      {"1h", ""}, {"30 s", ""}, {"1234567890123456789", ""}, {"5s\"}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SinceValue(c.text), c.value) << c.text;
}

TEST(RequestLines, StreamsAreNamesOrIdsAndTextIsEscaped) {
  EXPECT_EQ(RequestLines(true, {"imu/*", "20", "a\"b\\c\x01"}, {}, "\"30s\""),
            "{\"streams\":[\"imu/*\",20,\"a\\\"b\\\\c\\u0001\"]}\n{\"since\":\"30s\"}\n");
  // Choosing no streams still sends a line, whereas without hasStreams the names are ignored and
  // nothing is sent.
  EXPECT_EQ(RequestLines(true, {}, {}, ""), "{\"streams\":[]}\n");
  EXPECT_EQ(RequestLines(false, {"x"}, {}, ""), "");
  EXPECT_EQ(RequestLines(false, {}, {}, "77"), "{\"since\":77}\n");
}

// Caps turn the streams request into its object form: each capped key once,
// at its lowest rate, then the plain streams; without --streams "**" keeps
// every other stream.
TEST(RequestLines, RateCapsGoAsTheObjectForm) {
  const std::vector<RateCapRequest> caps = {{"demo/frames", 2}, {"20", 0.5}, {"demo/frames", 1.5}};
  EXPECT_EQ(RequestLines(false, {}, caps, ""),
            R"({"streams":{"demo/frames":{"max_hz":1.5},"20":{"max_hz":0.5},"**":{}}})" "\n");
  // Object keys must be strings, so "7" keeps its quotes here. A stream both chosen and capped
  // appears once, with its cap, and "**" stays out because it would undo the choice.
  EXPECT_EQ(RequestLines(true, {"demo/log", "demo/frames", "7"}, {{"demo/frames", 2}}, "\"5s\""),
            R"({"streams":{"demo/frames":{"max_hz":2},"demo/log":{},"7":{}}})" "\n"
            R"({"since":"5s"})" "\n");
}

// The split is at the last '=', so "a=b=3" caps stream "a=b" at 3. The upper bound is inclusive:
// 1000000 passes and 1000001 does not. Hex, nan and inf are listed because the strtod family would
// accept them.
TEST(RateCap, StreamEqualsARateAboveZero) {
  const struct {
    const char* text;
    const char* stream;  // null: refused
    double hz;
  } cases[] = {
      {"demo/frames=2", "demo/frames", 2}, {"imu/*=0.5", "imu/*", 0.5}, {"20=1000000", "20", 1e6},
      {"a=b=3", "a=b", 3},                 {"demo/frames", nullptr, 0}, {"=2", nullptr, 0},
      {"x=", nullptr, 0},                  {"x=0", nullptr, 0},         {"x=-1", nullptr, 0},
      {"x=1e7", nullptr, 0},               {"x=nan", nullptr, 0},       {"x=inf", nullptr, 0},
      {"x=0x10", nullptr, 0},              {"x=2hz", nullptr, 0},       {"x=1000001", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RateCapRequest cap;
    std::string why;
    ASSERT_EQ(ParseRateCap(c.text, &cap, &why), c.stream != nullptr) << why;
    if (c.stream == nullptr) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(cap.stream, c.stream);
    EXPECT_EQ(cap.hz, c.hz);
  }
}

// Packet `counter` of stream `wire`: stamp counter * 10 + wire, so that the
// streams interleave in robot time.
testing::TestPacket Demo(uint8_t wire, uint32_t counter) {
  return {wire, counter * 10 + wire, testing::CounterPayload(counter, 4)};
}

// A session behind a gate, fed whole connections; what it delivered, as
// (wire, counter).
class Gated {
 public:
  Gated()
      : session_([this] {
          Session::Callbacks on;
          on.packet = [this](const SessionPacket& p) {
            // The payload's four bytes hold the counter, lowest byte first; the cast keeps a top
            // byte of 128 or more from shifting into the sign bit of an int.
            const uint8_t* b = p.packet.payload;
            got.push_back({p.packet.stream, b[0] | b[1] << 8 | b[2] << 16 |
                                                static_cast<uint32_t>(b[3]) << 24});
            return true;
          };
          return on;
        }()) {
    session_.SetGate(&gate);
  }
  void Feed(const std::vector<testing::TestPacket>& packets) {
    const auto bytes = testing::Blocks(testing::Records(packets), 1);
    session_.Feed(bytes.data(), bytes.size());
    // A fatal assertion leaves only this function, so the calling test still runs on to its own
    // checks.
    ASSERT_FALSE(session_.failed());
  }
  void NewConnection() { session_.Reset(); }

  // Declared before session_, so it is destroyed after the session that was given its address.
  PacketGate gate;
  std::vector<std::pair<uint8_t, uint32_t>> got;

 private:
  Session session_;
};

// Both ends are included and the streams alternate, so Counting(1, 10) ends with stream 2's
// counter 10, stamp 102.
std::vector<testing::TestPacket> Counting(uint32_t from, uint32_t to, std::vector<uint8_t> wires = {1, 2}) {
  std::vector<testing::TestPacket> out;
  for (uint32_t c = from; c <= to; ++c) {
    for (uint8_t w : wires) out.push_back(Demo(w, c));
  }
  return out;
}

// Per stream, the counters in the order they came.
std::vector<uint32_t> Of(const std::vector<std::pair<uint8_t, uint32_t>>& got, uint8_t wire) {
  std::vector<uint32_t> out;
  for (const auto& [w, c] : got) {
    if (w == wire) out.push_back(c);
  }
  return out;
}

std::vector<uint32_t> Span(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t c = from; c <= to; ++c) out.push_back(c);
  return out;
}

TEST(PacketGate, AResumeDropsTheReplayedPacketsAndHoldsEarlyLiveOnesBackUntilTheirTurn) {
  // What a hub may send a resumed connection, after counters 1..10 of both
  // streams were delivered on the first.
  const struct {
    const char* what;
    std::vector<testing::TestPacket> second;
  } cases[] = {
      {"replay from before the last packet", Counting(7, 15)},
      {"replay from the last packet alone", [] {
         // Stream 2 came last on the first connection, so this is the packet the gate waits for;
         // it is dropped and 11 is the first one new.
         std::vector<testing::TestPacket> v = {Demo(2, 10)};
         auto rest = Counting(11, 15);
         v.insert(v.end(), rest.begin(), rest.end());
         return v;
       }()},
      {"live packets before the replay (sent before the request took effect)", [] {
         // 13 and 14 arrive while the gate still waits for stream 2's counter 10, so they must
         // come out after 11 and 12 from the replay and before 15.
         auto v = Counting(13, 14);      // A
         auto b = Counting(8, 12);       // B: the replay, without A
         auto c = Counting(15, 15);      // C
         v.insert(v.end(), b.begin(), b.end());
         v.insert(v.end(), c.begin(), c.end());
         return v;
       }()},
  };
  for (const auto& c : cases) {
    Gated g;
    g.Feed(Counting(1, 10));
    uint64_t since = 0;
    ASSERT_TRUE(g.gate.BeginResume(&since)) << c.what;
    EXPECT_EQ(since, Demo(2, 10).timestamp) << c.what;
    g.NewConnection();
    g.Feed(c.second);
    EXPECT_EQ(Of(g.got, 1), Span(1, 15)) << c.what;
    EXPECT_EQ(Of(g.got, 2), Span(1, 15)) << c.what;
    EXPECT_FALSE(g.gate.resuming()) << c.what;
  }
}

TEST(PacketGate, ALastPacketTheBacklogNoLongerHoldsEndsTheWaitAfterTheHoldLimit) {
  Gated g;
  g.Feed(Counting(1, 10));
  uint64_t since = 0;
  ASSERT_TRUE(g.gate.BeginResume(&since));
  g.NewConnection();
  // The backlog begins at 20: 11..19 are lost, nothing repeats.
  const uint32_t last = 20 + PacketGate::kMaxHeld / 2 + 5;
  // Each stream sends 8198 packets, 16396 together, just 12 more than kMaxHeld, so the limit is
  // passed within this feed.
  g.Feed(Counting(20, last));
  auto want = Span(1, 10);
  const auto after = Span(20, last);
  want.insert(want.end(), after.begin(), after.end());
  EXPECT_EQ(Of(g.got, 1), want);
  EXPECT_EQ(Of(g.got, 2), want);
  // Nothing was replayed, so a count above zero would mean a new packet was mistaken for an old
  // one.
  EXPECT_EQ(g.gate.skipped(), 0u);
}

TEST(PacketGate, OnlyTheChosenStreamsPassAndANewConnectionWithoutResumeDeliversAll) {
  Gated g;
  // "2" selects by stream id, and a pattern that matches nothing does no harm beside it.
  g.gate.Choose({"2", "nothing/*"});
  g.Feed(Counting(1, 3, {1, 2, 3}));
  EXPECT_EQ(Of(g.got, 1), std::vector<uint32_t>{});
  EXPECT_EQ(Of(g.got, 2), Span(1, 3));
  EXPECT_EQ(Of(g.got, 3), std::vector<uint32_t>{});
  // With no resume pending, the repeated counters 1 and 2 must pass even though identical packets
  // were delivered before.
  g.gate.EndResume();
  g.NewConnection();
  g.Feed(Counting(1, 2, {2}));  // a daemon's new connection: its counters begin again
  EXPECT_EQ(Of(g.got, 2), (std::vector<uint32_t>{1, 2, 3, 1, 2}));
}

}  // namespace
}  // namespace quorl::host

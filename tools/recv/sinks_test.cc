// The stream table as a terminal sees it: rows by name, lost and lost per
// second, and the marker while disconnected.
#include "tools/recv/sinks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace quorl::recv {
namespace {

// Sinks write to a temporary file and get their times as arguments, so the tests check exact rates
// without waiting.
class TableSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override { std::fclose(out_); }

  // What was written since the previous call.
  std::string Take() {
    // The flush makes the position count all that was written. Reading starts where the last call
    // stopped, and the seek back to the end lets the sink go on appending; C also requires a seek
    // between reading and writing one stream.
    std::fflush(out_);
    const long end = std::ftell(out_);
    std::string text(static_cast<size_t>(end - taken_), '\0');
    std::fseek(out_, taken_, SEEK_SET);
    const size_t n = std::fread(text.data(), 1, text.size(), out_);
    text.resize(n);
    std::fseek(out_, end, SEEK_SET);
    taken_ = end;
    return text;
  }

  void Send(TableSink* sink, uint8_t stream, std::string_view name, int count) {
    // Packets are 1 ms of robot time apart, hold 4 bytes and use `i` as timestamp, so 20 of them
    // add 80 bytes and leave 19 as the last timestamp.
    for (int i = 0; i < count; ++i) {
      host::SessionPacket p;
      p.packet = host::Packet{1, stream, 4, static_cast<uint32_t>(i), payload_};
      p.name = name;
      p.robotUs = static_cast<uint64_t>(i) * 1000;
      sink->OnPacket(p, 0);
    }
  }

  static void Lose(TableSink* sink, uint8_t stream, uint64_t lost) {
    host::LossEvent e;
    e.wire = stream;
    e.lostSince = lost;
    sink->OnLoss(e);
  }

  // The row of `stream`, split into words.
  static std::vector<std::string> Row(const std::string& text, const std::string& stream) {
    // Matches the first word only, so in a fleet's table a row is found by its robot and not its
    // stream id. With no match the result is empty.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      if (!words.empty() && words[0] == stream) return words;
    }
    return {};
  }

  std::FILE* out_ = nullptr;
  long taken_ = 0;
  const uint8_t payload_[4] = {1, 2, 3, 4};
};

TEST_F(TableSinkTest, LiveRowsShowNamesLossesAndTheirRatesAndTheMarkerWhileDisconnected) {
  const auto start = Clock::now();
  TableSink sink(out_, true, "robot:54321", start);
  sink.OnConnect("robot:54321");
  Send(&sink, 7, "imu/accel", 20);
  Send(&sink, 9, "", 5);
  Lose(&sink, 7, 6);
  sink.Tick(start + std::chrono::seconds(2));
  const std::string first = Take();
  EXPECT_EQ(first.find("[disconnected]"), std::string::npos) << first;
  // stream name packets packets/s lost lost/s bytes/s, last robot time
  // (seconds of the robot's clock: no UTC yet)
  EXPECT_EQ(Row(first, "7"), (std::vector<std::string>{"7", "imu/accel", "20", "10.0", "6", "3.0",
                                                       "40", "B/s", "0.019s"}))
      << first;
  EXPECT_EQ(Row(first, "9"),
            (std::vector<std::string>{"9", "-", "5", "2.5", "0", "0.0", "10", "B/s", "0.004s"}))
      << first;

  // Rates cover the time since the previous redraw; counts keep growing.
  sink.OnDisconnect();
  Lose(&sink, 7, 4);
  sink.Tick(start + std::chrono::seconds(3));
  const std::string second = Take();
  EXPECT_NE(second.find("[disconnected]"), std::string::npos) << second;
  EXPECT_EQ(Row(second, "7"), (std::vector<std::string>{"7", "imu/accel", "20", "0.0", "10", "4.0",
                                                        "0", "B/s", "0.019s"}))
      << second;

  sink.OnConnect("robot:54321");
  sink.Tick(start + std::chrono::seconds(4));
  EXPECT_EQ(Take().find("[disconnected]"), std::string::npos);
}

// Every line within the terminal's width, the name column taking what is
// left; byte rates with units; robot time on UTC; a producer's escape
// sequence shown, never sent to the terminal.
TEST_F(TableSinkTest, LiveTableFitsTheTerminalAndShowsUtcAndByteUnits) {
  const std::string name = "robot/arm/\x1b[31mjoint_torque_estimates_of_every_axis";
  std::vector<uint8_t> big(25000, 7);
  for (const char* columns : {"80", "132", "40"}) {
    setenv("COLUMNS", columns, 1);
    const size_t width = std::max<size_t>(80, std::stoul(columns));
    const auto start = Clock::now();
    TableSink sink(out_, true, "robot:54321", start);
    sink.OnConnect("robot:54321");
    for (int i = 0; i < 200; ++i) {
      host::SessionPacket p;
      p.packet = host::Packet{1, 5, static_cast<uint32_t>(big.size()), 0, big.data()};
      p.name = name;
      p.robotUs = 1000 * static_cast<uint64_t>(i);
      p.hasUtc = true;
      p.utcNs = 1'798'000'000'123'456'000 + 1'000'000 * int64_t{i};  // 04:26:40.123 on
      sink.OnPacket(p, 0);
    }
    sink.Tick(start + std::chrono::seconds(2));
    const std::string text = Take();
    EXPECT_EQ(text.rfind("\x1b[H\x1b[2J", 0), 0u);
    EXPECT_EQ(text.find('\x1b', 1), text.find("\x1b[2J")) << "only the clear sequence";
    std::istringstream lines(text.substr(7));
    for (std::string line; std::getline(lines, line);) {
      size_t shown = 0;
      for (char c : line) shown += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      EXPECT_LE(shown, width) << columns << ": " << line;
    }
    const std::vector<std::string> row = Row(text, "5");
    ASSERT_EQ(row.size(), 9u) << text;
    const std::string shown = "robot/arm/\\x1b[31mjoint_torque_estimates_of_every_axis";
    const size_t room = std::max<size_t>(15, width - 65);  // beside the fixed columns
    EXPECT_EQ(row[1], shown.size() <= room ? shown : shown.substr(0, room - 1) + "~");
    EXPECT_EQ(
        std::vector<std::string>(row.begin() + 2, row.end()),
        (std::vector<std::string>{"200", "100.0", "0", "0.0", "2.5", "MB/s", "04:26:40.322"}));
    EXPECT_NE(text.find("robot 2026-12-23 04:26:40 UTC"), std::string::npos) << text;
  }
  unsetenv("COLUMNS");
}

// Not live, so the table appears only through Finish. Stream 13 never had a packet, hence the
// dashes for its rates and jitter.
TEST_F(TableSinkTest, ALossAloneMakesARowAndALossOfZeroDoesNot) {
  const auto start = Clock::now();
  TableSink sink(out_, false, "robot:54321", start);
  sink.OnConnect("robot:54321");
  Lose(&sink, 12, 0);
  Lose(&sink, 13, 8);
  sink.Finish(start + std::chrono::seconds(1));
  const std::string summary = Take();
  EXPECT_TRUE(Row(summary, "12").empty()) << summary;
  // stream name received lost min/s mean/s max/s jitter
  EXPECT_EQ(Row(summary, "13"), (std::vector<std::string>{"13", "-", "0", "8", "-", "-", "-", "-"}))
      << summary;
}

// What a hub skipped for a rate cap gets a column of its own in the summary,
// apart from the losses, and only when there was some: without, the summary
// is as it always was.
TEST_F(TableSinkTest, DecimatedPacketsHaveASummaryColumnOnlyWhenThereAreAny) {
  const auto start = Clock::now();
  for (const bool capped : {false, true}) {
    SCOPED_TRACE(capped);
    TableSink sink(out_, false, "hub:54322", start);
    sink.OnConnect("hub:54322");
    Lose(&sink, 13, 8);
    if (capped) {
      host::LossEvent e;
      e.wire = 14;
      e.decimatedSince = 50;
      sink.OnLoss(e);
      e.decimatedSince = 25;
      sink.OnLoss(e);
    }
    sink.Finish(start + std::chrono::seconds(1));
    const std::string summary = Take();
    EXPECT_EQ(summary.find("decimated") != std::string::npos, capped) << summary;
    if (!capped) {
      EXPECT_EQ(Row(summary, "13"),
                (std::vector<std::string>{"13", "-", "0", "8", "-", "-", "-", "-"}));
      EXPECT_EQ(Row(summary, "total"), (std::vector<std::string>{"total", "0", "8"}));
      continue;
    }
    EXPECT_EQ(Row(summary, "13"),
              (std::vector<std::string>{"13", "-", "0", "8", "0", "-", "-", "-", "-"}));
    EXPECT_EQ(Row(summary, "14"),
              (std::vector<std::string>{"14", "-", "0", "0", "75", "-", "-", "-", "-"}));
    EXPECT_EQ(Row(summary, "total"), (std::vector<std::string>{"total", "0", "8", "75"}));
  }
}

// --jsonl: a loss line for a rise of losses or of decimated packets; the
// decimated keys only when there were some.
TEST(JsonlSinkTest, LossLinesCarryDecimatedOnlyWhenThereWereSome) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    JsonlSink sink(out);
    host::StreamCounts totals;
    host::LossEvent e;
    e.wire = 9;
    e.totals = &totals;
    e.decimatedSince = 40;
    totals.decimated = 40;
    sink.OnLoss(e);
    e.decimatedSince = 0;
    e.lostSince = 2;
    totals.lost = 2;
    sink.OnLoss(e);
    e.lostSince = 0;
    sink.OnLoss(e);  // nothing new: no line
    sink.Flush();
  }
  std::fflush(out);
  std::rewind(out);
  char text[512] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(text, n),
            "{\"stream\":9,\"name\":null,\"lost\":0,\"lost_total\":0,\"decimated\":40,"
            "\"decimated_total\":40}\n"
            "{\"stream\":9,\"name\":null,\"lost\":2,\"lost_total\":2}\n");
}

// A fleet from JetStream: every row carries its robot, and one wire id of two
// robots is two rows (robots in name order, whatever order they came in).
TEST_F(TableSinkTest, FleetRowsAreKeyedByRobotAndStream) {
  const auto start = Clock::now();
  TableSink sink(out_, false, "nats://127.0.0.1:4222", start);
  sink.OnConnect("nats://127.0.0.1:4222");
  // r2 takes over the first source and r10 is inserted before it, as '1' sorts before '2'. Going
  // back to r2 must find its old counters, so its 3 packets become 4.
  sink.OnRobot("r2");
  Send(&sink, 7, "imu/accel", 3);
  sink.OnRobot("r10");
  Send(&sink, 7, "imu/accel", 5);
  Lose(&sink, 7, 2);
  sink.OnRobot("r2");
  Send(&sink, 7, "imu/accel", 1);
  sink.Finish(start + std::chrono::seconds(1));
  const std::string summary = Take();
  // robot stream name received lost ...
  EXPECT_EQ(Row(summary, "robot").at(1), "stream") << summary;
  const std::vector<std::string> r10 = Row(summary, "r10"), r2 = Row(summary, "r2");
  ASSERT_GE(r10.size(), 5u) << summary;
  ASSERT_GE(r2.size(), 5u) << summary;
  // Just the first five words are compared; the rates and jitter that follow are not what this
  // test is about.
  EXPECT_EQ(std::vector<std::string>(r10.begin(), r10.begin() + 5),
            (std::vector<std::string>{"r10", "7", "imu/accel", "5", "2"}));
  EXPECT_EQ(std::vector<std::string>(r2.begin(), r2.begin() + 5),
            (std::vector<std::string>{"r2", "7", "imu/accel", "4", "0"}));
  EXPECT_LT(summary.find("r10 "), summary.find("r2 ")) << summary;
  // The total row's robot column is blank and vanishes in the split, so `total` is still the first
  // word. Its count spans both robots: 5 + 4.
  EXPECT_EQ(Row(summary, "total").at(1), "9") << summary;
}

TEST_F(TableSinkTest, JsonAndTextLinesOfAFleetBeginWithTheRobot) {
  host::SessionPacket p;
  const uint8_t text[] = {'h', 'i', '\n'};
  p.packet = host::Packet{3, 10, 3, 77, text};
  p.name = "demo/log";
  host::LossEvent e;
  e.wire = 10;
  e.lostSince = 2;
  e.lost = 2;
  JsonlSink jsonl(out_);
  jsonl.OnRobot("r1");
  jsonl.OnPacket(p, 0);
  // The loss is only held here; Flush writes it, since no packet follows.
  jsonl.OnLoss(e);
  jsonl.Flush();
  const std::string lines = Take();
  // rfind at position 0 tests that the text begins this way. The line break leading the next
  // pattern shows that the loss has a line of its own after the packet's, and its null name that
  // the packet's name is not borrowed.
  EXPECT_EQ(lines.rfind("{\"robot\":\"r1\",\"sender\":3,\"stream\":10,", 0), 0u) << lines;
  EXPECT_NE(lines.find("\n{\"robot\":\"r1\",\"stream\":10,\"name\":null,\"lost\":2,"),
            std::string::npos)
      << lines;
  // With one stream chosen there is no "10: " prefix, and the payload's own line end is not
  // doubled.
  TextSink plain(out_, {10}, {});
  plain.OnRobot("r7");
  plain.OnPacket(p, 0);
  EXPECT_EQ(Take(), "r7: hi\n");
}

}  // namespace
}  // namespace quorl::recv

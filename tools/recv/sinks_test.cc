// The stream table as a terminal sees it: rows by name, lost and lost per
// second, and the marker while disconnected.
#include "tools/recv/sinks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace quorl::recv {
namespace {

class TableSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override { std::fclose(out_); }

  // What was written since the previous call.
  std::string Take() {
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
  // stream name packets packets/s lost lost/s bytes/s last
  EXPECT_EQ(Row(first, "7"),
            (std::vector<std::string>{"7", "imu/accel", "20", "10.0", "6", "3.0", "40.0", "19"}))
      << first;
  EXPECT_EQ(Row(first, "9"),
            (std::vector<std::string>{"9", "-", "5", "2.5", "0", "0.0", "10.0", "4"}))
      << first;

  // Rates cover the time since the previous redraw; counts keep growing.
  sink.OnDisconnect();
  Lose(&sink, 7, 4);
  sink.Tick(start + std::chrono::seconds(3));
  const std::string second = Take();
  EXPECT_NE(second.find("[disconnected]"), std::string::npos) << second;
  EXPECT_EQ(Row(second, "7"),
            (std::vector<std::string>{"7", "imu/accel", "20", "0.0", "10", "4.0", "0.0", "19"}))
      << second;

  sink.OnConnect("robot:54321");
  sink.Tick(start + std::chrono::seconds(4));
  EXPECT_EQ(Take().find("[disconnected]"), std::string::npos);
}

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

}  // namespace
}  // namespace quorl::recv

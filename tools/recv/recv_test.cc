// quorl-recv end to end: the binary against a fake daemon on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/recording.h"
#include "host/test_encoder.h"
#include "tests/support/fake_daemon.h"
#include "tests/support/recv_harness.h"

namespace quorl::recv {
namespace {

using host::testing::AppendRecord;
using host::testing::Blocks;
using host::testing::Bytes;
using host::testing::CounterPayload;
using host::testing::Records;
using host::testing::TestPacket;
using testing::Child;
using testing::DemoPackets;
using testing::ExpectJsonLines;
using testing::FakeDaemon;
using testing::Frame;
using testing::Lines;
using testing::Outcome;
using namespace std::chrono_literals;

class RecvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/recv_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  Child Start(const std::vector<std::string>& args) { return Child(args, dir_); }
  Outcome Run(const std::vector<std::string>& args) { return Start(args).Wait(); }
  static std::vector<std::string> At(uint16_t port, std::vector<std::string> args) {
    args.insert(args.begin(), {"127.0.0.1", "--port", std::to_string(port)});
    return args;
  }

  std::string dir_;
};

TEST_F(RecvTest, JsonlCountPrintsThatManyPacketsInOrderPerStream) {
  const auto packets = DemoPackets(0, 60, 1000);
  FakeDaemon daemon(Frame(Records(packets)), FakeDaemon::Ending::kHold);
  const Outcome run = Run(At(daemon.port(), {"--jsonl", "--count", "100"}));
  EXPECT_EQ(run.status, 0) << run.err;
  ExpectJsonLines(run.out, std::vector<TestPacket>(packets.begin(), packets.begin() + 100));
}

TEST_F(RecvTest, ReplayOfARecordingPrintsWhatTheLiveRunPrinted) {
  const auto packets = DemoPackets(0, 60, 1000);
  FakeDaemon daemon(Frame(Records(packets)), FakeDaemon::Ending::kHold, 0, 97);
  const Outcome live = Run(At(daemon.port(), {"--jsonl", "--count", "100", "--record",
                                              Path("run.qrec")}));
  ASSERT_EQ(live.status, 0) << live.err;
  ExpectJsonLines(live.out, std::vector<TestPacket>(packets.begin(), packets.begin() + 100));
  // No --count: the recording itself ends after the hundredth packet.
  const Outcome replay = Run({"--replay", Path("run.qrec"), "--jsonl"});
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(replay.out, live.out);
}

// The first daemon dies in the middle of a record; its successor on the same
// port starts a fresh stream whose counters go on.
TEST_F(RecvTest, ReconnectSurvivesADaemonRestartAndItsRecordingReplaysTheSame) {
  const auto first = DemoPackets(0, 20, 1000);
  auto sequence = Records(first);
  const size_t lost_at = sequence.size();
  AppendRecord(&sequence, {2, 5, CounterPayload(999, 46)});
  auto bytes = Blocks(sequence, 1, {lost_at});
  bytes.resize(bytes.size() - 30);
  const auto second = DemoPackets(20, 20, 500);

  auto one = std::make_unique<FakeDaemon>(bytes, FakeDaemon::Ending::kClose);
  const uint16_t port = one->port();
  Child recv = Start(At(port, {"--reconnect", "--jsonl", "--count", "120", "--record",
                               Path("run.qrec")}));
  for (int i = 0; i < 1000 && !one->served(); ++i) std::this_thread::sleep_for(5ms);
  one->Stop();
  std::this_thread::sleep_for(300ms);  // connection refused meanwhile
  FakeDaemon two(Frame(Records(second)), FakeDaemon::Ending::kHold, port);
  const Outcome live = recv.Wait();
  EXPECT_EQ(live.status, 0) << live.err;
  auto want = first;
  want.insert(want.end(), second.begin(), second.end());
  ExpectJsonLines(live.out, want);
  EXPECT_NE(live.err.find("closed by the daemon inside a packet record; reconnecting"),
            std::string::npos) << live.err;

  const Outcome replay = Run({"--replay", Path("run.qrec"), "--jsonl"});
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(replay.out, live.out);
}

TEST_F(RecvTest, ReconnectWaitsForADaemonThatIsNotUpYet) {
  const uint16_t port = testing::UnusedPort();
  Child recv = Start(At(port, {"--reconnect", "--jsonl", "--count", "30"}));
  std::this_thread::sleep_for(300ms);
  const auto packets = DemoPackets(0, 10, 7);
  FakeDaemon daemon(Frame(Records(packets)), FakeDaemon::Ending::kHold, port);
  const Outcome run = recv.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
  ExpectJsonLines(run.out, packets);
  EXPECT_NE(run.err.find("Connection refused (another host is connected, or the daemon is not "
                         "running); trying again"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("trying again"), run.err.rfind("trying again")) << "told more than once";
}

TEST_F(RecvTest, ConnectionFailuresExitWithOne) {
  const Outcome refused = Run(At(testing::UnusedPort(), {"--jsonl"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << refused.err;

  const auto packets = DemoPackets(0, 5, 7);
  FakeDaemon daemon(Frame(Records(packets)), FakeDaemon::Ending::kClose);
  const Outcome closed = Run(At(daemon.port(), {"--jsonl"}));
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.err.find("closed by the daemon"), std::string::npos) << closed.err;
  ExpectJsonLines(closed.out, packets);
}

TEST_F(RecvTest, BrokenWireFormatExitsWithThreeLiveAndInReplay) {
  const auto packets = DemoPackets(0, 10, 7);
  auto bytes = Blocks(Records(packets), 1);
  // The marker of packet 4, in the only block: 8 + the records before it.
  size_t marker = wire::kBlockHeaderSize;
  for (size_t i = 0; i < 4; ++i) marker += wire::kRecordHeaderSize + packets[i].payload.size();
  bytes[marker] = 0x81;
  FakeDaemon daemon(bytes, FakeDaemon::Ending::kHold);
  const Outcome live = Run(At(daemon.port(), {"--jsonl", "--record", Path("bad.qrec")}));
  EXPECT_EQ(live.status, 3);
  ExpectJsonLines(live.out, std::vector<TestPacket>(packets.begin(), packets.begin() + 4));
  const std::string message = "wire format error on connection 1: byte " +
                              std::to_string(marker) + ": record marker is 0x81, expected 0x80";
  EXPECT_NE(live.err.find(message), std::string::npos) << live.err;

  const Outcome replay = Run({"--replay", Path("bad.qrec"), "--jsonl"});
  EXPECT_EQ(replay.status, 3);
  EXPECT_EQ(replay.out, live.out);
  EXPECT_NE(replay.err.find(message), std::string::npos) << replay.err;
}

TEST_F(RecvTest, BadUsageExitsWithTwoAndOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--port", "0"},
      {"--port", "65536"},
      {"--text", "256"},
      {"--text", "x"},
      {"--jsonl", "--text", "1"},
      {"--replay", "f", "--reconnect"},
      {"--replay", "f", "--record", "g"},
      {"--replay", "f", "somehost"},
      {"--speed", "2"},
      {"--replay", "f", "--speed", "-1"},
      {"--count", "0"},
      {"--duration", "0"},
      {"a", "b"},
  };
  for (const auto& args : cases) {
    const Outcome run = Run(args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.err.rfind("quorl-recv: ", 0), 0u) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(RecvTest, HelpListsEveryOptionOnItsOwnLine) {
  const Outcome run = Run({"--help"});
  EXPECT_EQ(run.status, 0);
  for (const char* option : {"--text=", "--jsonl", "--quiet", "--port=", "--reconnect",
                             "--record=", "--replay=", "--speed=", "--count=", "--duration=",
                             "--max-packet=", "--help", "--version"}) {
    bool found = false;
    for (const std::string& line : Lines(run.out)) {
      const size_t text = line.find_first_not_of(' ');
      found = found || (text >= 2 && text != std::string::npos && line[text] == '-' &&
                        line.find(option) != std::string::npos);
    }
    EXPECT_TRUE(found) << option;
  }
}

TEST_F(RecvTest, TextPrintsTheChosenStreamsEscaped) {
  const std::vector<TestPacket> packets = {
      {190, 1, Bytes("QR:send buffers\n")},
      {5, 2, Bytes("not text")},
      {190, 3, Bytes(std::string("tab\there \x01\\ two\n\n", 17))},
      {7, 4, Bytes("other")},
      {190, 5, {}},
  };
  FakeDaemon daemon(Blocks(Records(packets), 1, {20}), FakeDaemon::Ending::kHold);
  const Outcome one = Run(At(daemon.port(), {"--text", "190", "--count", "3"}));
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "QR:send buffers\ntab\\there \\x01\\\\ two\\n\n\n");

  const Outcome two = Run(At(daemon.port(), {"--text", "190,5", "--count", "3"}));
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out, "190: QR:send buffers\n5: not text\n190: tab\\there \\x01\\\\ two\\n\n");
}

// Rows of a table: stream id -> packets.
std::map<std::string, uint64_t> TableRows(const std::string& out) {
  std::map<std::string, uint64_t> rows;
  for (const std::string& line : Lines(out)) {
    std::istringstream in(line);
    std::string first;
    uint64_t packets = 0;
    if (in >> first >> packets && first != "summary") rows[first] = packets;
  }
  return rows;
}

TEST_F(RecvTest, SummaryCountsEveryStreamWhenOutputIsNotATerminal) {
  FakeDaemon daemon(Frame(Records(DemoPackets(0, 20, 7))), FakeDaemon::Ending::kHold);
  const Outcome run = Run(At(daemon.port(), {"--count", "30"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("summary  127.0.0.1:", 0), 0u) << run.out;
  const std::map<std::string, uint64_t> want = {{"1", 10}, {"2", 10}, {"190", 10}, {"total", 30}};
  EXPECT_EQ(TableRows(run.out), want) << run.out;
}

TEST_F(RecvTest, InterruptEndsTheRunWithItsSummary) {
  FakeDaemon daemon(Frame(Records(DemoPackets(0, 20, 7))), FakeDaemon::Ending::kHold);
  Child recv = Start(At(daemon.port(), {}));
  for (int i = 0; i < 1000 && !daemon.served(); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  recv.Signal(SIGINT);
  const Outcome run = recv.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(TableRows(run.out)["total"], 60u) << run.out;
}

TEST_F(RecvTest, DurationEndsAQuietRunSilently) {
  FakeDaemon daemon(Frame(Records(DemoPackets(0, 3, 7))), FakeDaemon::Ending::kHold);
  const Outcome run = Run(At(daemon.port(), {"--duration", "0.3", "--quiet"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_GE(run.took, 300ms);
}

// Timestamps 200 ms apart across the 2^32 wrap: 600 ms of stream time.
TEST_F(RecvTest, ReplaySpeedPacesByTimestampsAcrossTheWrap) {
  std::vector<TestPacket> packets;
  for (uint32_t i = 0; i < 4; ++i) {
    packets.push_back({3, 4294767296u + i * 200000u, CounterPayload(i, 3)});
  }
  const auto bytes = Blocks(Records(packets), 1);
  host::RecordingWriter writer;
  std::string error;
  ASSERT_TRUE(writer.Open(Path("paced.qrec"), "test", 0, &error)) << error;
  ASSERT_TRUE(writer.BeginConnection(0, &error) && writer.WriteData(bytes.data(), bytes.size(), &error));
  ASSERT_TRUE(writer.Close(&error));

  const Outcome fast = Run({"--replay", Path("paced.qrec"), "--jsonl"});
  const Outcome paced = Run({"--replay", Path("paced.qrec"), "--jsonl", "--speed", "2"});
  EXPECT_EQ(paced.status, 0) << paced.err;
  EXPECT_EQ(paced.out, fast.out);
  EXPECT_EQ(Lines(paced.out).size(), 4u);
  EXPECT_GE(paced.took, 300ms);
}

TEST_F(RecvTest, ReplayOfSomethingElseExitsWithOne) {
  std::ofstream(Path("junk")) << "not a recording at all";
  const Outcome run = Run({"--replay", Path("junk")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("not a quorl-recv recording"), std::string::npos) << run.err;
  const Outcome missing = Run({"--replay", Path("missing")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace quorl::recv

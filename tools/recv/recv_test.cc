// quorl-recv end to end: the binary against a fake daemon on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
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
using testing::WithoutRecvTime;
using namespace std::chrono_literals;

// Gives each test a directory of its own for recordings and removes it afterwards. Run is Start
// followed by Wait, for tests that only need the Outcome; tests that must act while the binary
// runs keep the Child that Start returns.
class RecvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // is copied to dir_ only after the call.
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
  // Sixty rounds over three streams make 180 packets, so the count of 100 ends the run in the
  // middle of what the daemon sends.
  const auto packets = DemoPackets(0, 60, 1000);
  // With kHold the daemon leaves the connection open, so an exit with 0 can only come from --count
  // and not from a close.
  FakeDaemon daemon(Frame(Records(packets)), FakeDaemon::Ending::kHold);
  const Outcome run = Run(At(daemon.port(), {"--jsonl", "--count", "100"}));
  EXPECT_EQ(run.status, 0) << run.err;
  ExpectJsonLines(run.out, std::vector<TestPacket>(packets.begin(), packets.begin() + 100));
}

TEST_F(RecvTest, ReplayOfARecordingPrintsWhatTheLiveRunPrinted) {
  const auto packets = DemoPackets(0, 60, 1000);
  FakeDaemon daemon(Frame(Records(packets)), FakeDaemon::Ending::kHold, 0, 97);
  const Outcome live =
      Run(At(daemon.port(), {"--jsonl", "--count", "100", "--record", Path("run.qrec")}));
  ASSERT_EQ(live.status, 0) << live.err;
  ExpectJsonLines(live.out, std::vector<TestPacket>(packets.begin(), packets.begin() + 100));
  // No --count: the recording itself ends after the hundredth packet.
  const Outcome replay = Run({"--replay", Path("run.qrec"), "--jsonl"});
  EXPECT_EQ(replay.status, 0) << replay.err;
  // Receive times are the one part allowed to differ between the two runs, so both outputs are
  // stripped of them before the comparison.
  EXPECT_EQ(WithoutRecvTime(replay.out), WithoutRecvTime(live.out));
}

// The first daemon dies in the middle of a record; its successor on the same
// port starts a fresh stream whose counters go on.
TEST_F(RecvTest, ReconnectSurvivesADaemonRestartAndItsRecordingReplaysTheSame) {
  const auto first = DemoPackets(0, 20, 1000);
  auto sequence = Records(first);
  const size_t lostAt = sequence.size();
  // This record must not show up anywhere: `want` below leaves it out. If it were counted, the run
  // would also reach 120 one packet too early.
  AppendRecord(&sequence, {2, 5, CounterPayload(999, 46)});
  auto bytes = Blocks(sequence, 1, {lostAt});
  // The payload is a 4-byte counter plus 46 filler bytes. Dropping 30 bytes ends the stream within
  // it, so the packet is begun but not complete.
  bytes.resize(bytes.size() - 30);
  // Starts at round 20, where the first daemon stopped. Both halves have 20 rounds of three
  // packets, 60 + 60 = 120, which is exactly the --count given to the child.
  const auto second = DemoPackets(20, 20, 500);

  auto one = std::make_unique<FakeDaemon>(bytes, FakeDaemon::Ending::kClose);
  const uint16_t port = one->port();
  Child recv =
      Start(At(port, {"--reconnect", "--jsonl", "--count", "120", "--record", Path("run.qrec")}));
  // Gives the first daemon up to 1000 × 5 ms = 5 s to hand over its bytes. Stopping it earlier
  // could lose packets that `want` expects.
  for (int i = 0; i < 1000 && !one->served(); ++i) std::this_thread::sleep_for(5ms);
  // The port has to be free before the successor binds it, and `one` itself lives on to the end of
  // the test, so it is stopped explicitly.
  one->Stop();
  std::this_thread::sleep_for(300ms);  // connection refused meanwhile
  FakeDaemon two(Frame(Records(second)), FakeDaemon::Ending::kHold, port);
  const Outcome live = recv.Wait();
  EXPECT_EQ(live.status, 0) << live.err;
  auto want = first;
  want.insert(want.end(), second.begin(), second.end());
  ExpectJsonLines(live.out, want);
  EXPECT_NE(live.err.find("closed by the daemon inside a packet record; reconnecting"),
            std::string::npos)
      << live.err;

  // The recording holds two connections, the first cut inside a record. RunReplay mentions the cut
  // as a status line on stderr and goes on to the next connection, so stdout and the exit status
  // are unaffected.
  const Outcome replay = Run({"--replay", Path("run.qrec"), "--jsonl"});
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(WithoutRecvTime(replay.out), WithoutRecvTime(live.out));
}

TEST_F(RecvTest, ReconnectWaitsForADaemonThatIsNotUpYet) {
  // The port is picked before anything listens on it, so the child's first attempts are refused;
  // the daemon takes the same port 300 ms later.
  const uint16_t port = testing::UnusedPort();
  Child recv = Start(At(port, {"--reconnect", "--jsonl", "--count", "30"}));
  std::this_thread::sleep_for(300ms);
  const auto packets = DemoPackets(0, 10, 7);
  FakeDaemon daemon(Frame(Records(packets)), FakeDaemon::Ending::kHold, port);
  const Outcome run = recv.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
  ExpectJsonLines(run.out, packets);
  EXPECT_NE(run.err.find("Connection refused (is the daemon running?); trying again"),
            std::string::npos)
      << run.err;
  // First and last occurrence being the same place means the text appears once, however many
  // attempts failed. Two misses would compare equal as well, so the check above that the message
  // is there at all is needed too.
  EXPECT_EQ(run.err.find("trying again"), run.err.rfind("trying again")) << "told more than once";
}

TEST_F(RecvTest, ConnectionFailuresExitWithOne) {
  const Outcome refused = Run(At(testing::UnusedPort(), {"--jsonl"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << refused.err;
  // Refused means nothing listens there; only a close says another host.
  EXPECT_NE(refused.err.find("Connection refused (is the daemon running?)"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("another host"), std::string::npos) << refused.err;

  const auto packets = DemoPackets(0, 5, 7);
  // The close comes after the last whole record. Without --reconnect it is still a failure, but
  // the 15 packets received before it must have been printed.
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
  // Adds up packets 0 to 3, header and payload each, which leaves `marker` on the first byte of
  // packet 4's record. The sum holds only while all records share one block, since a second block
  // header would shift it.
  for (size_t i = 0; i < 4; ++i) marker += wire::kRecordHeaderSize + packets[i].payload.size();
  bytes[marker] = 0x81;
  // The connection stays open, so the run has to end because of the bad byte; a close would have
  // given status 1 instead.
  FakeDaemon daemon(bytes, FakeDaemon::Ending::kHold);
  const Outcome live = Run(At(daemon.port(), {"--jsonl", "--record", Path("bad.qrec")}));
  EXPECT_EQ(live.status, 3);
  // The four packets ahead of the bad marker are still printed; packets 4 to 9 are not, although
  // their bytes arrived.
  ExpectJsonLines(live.out, std::vector<TestPacket>(packets.begin(), packets.begin() + 4));
  // The offset counts from the start of the connection's bytes, block header included, and
  // connections are numbered from 1. A replay numbers both the same way, so one message serves for
  // the two runs.
  const std::string message = "wire format error on connection 1: byte " + std::to_string(marker) +
                              ": record marker is 0x81, expected 0x80";
  EXPECT_NE(live.err.find(message), std::string::npos) << live.err;

  // The recording keeps the bytes as received, the bad one included, so the replay fails at the
  // same place with the same status.
  const Outcome replay = Run({"--replay", Path("bad.qrec"), "--jsonl"});
  EXPECT_EQ(replay.status, 3);
  EXPECT_EQ(WithoutRecvTime(replay.out), WithoutRecvTime(live.out));
  EXPECT_NE(replay.err.find(message), std::string::npos) << replay.err;
}

TEST_F(RecvTest, BadUsageExitsWithTwoAndOneLine) {
  // Values just outside their range (port 0 and 65536, stream 256), options that exclude each
  // other, --speed without --replay, and one argument too many. The test starts no daemon and
  // writes no file "f", so status 2 rather than 1 shows that the arguments are judged before
  // anything is opened.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--port", "0"},
      {"--port", "65536"},
      {"--text", "256"},
      {"--text", "1000"},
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
    // rfind with position 0 can match only at the very start, which makes this a "begins with"
    // check.
    EXPECT_EQ(run.err.rfind("quorl-recv: ", 0), 0u) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(RecvTest, HelpListsEveryOptionOnItsOwnLine) {
  const Outcome run = Run({"--help"});
  EXPECT_EQ(run.status, 0);
  for (const char* option :
       {"--text=", "--jsonl", "--quiet", "--port=", "--reconnect", "--record=", "--replay=",
        "--speed=", "--count=", "--duration=", "--max-packet=", "--help", "--version"}) {
    bool found = false;
    for (const std::string& line : Lines(run.out)) {
      const size_t text = line.find_first_not_of(' ');
      // An option counts only on a line indented by at least two blanks whose first other
      // character is a dash, so a mention in running text does not pass. On a blank line
      // find_first_not_of gives npos, which also satisfies `text >= 2`; the second test keeps
      // line[text] from being read then.
      found = found || (text >= 2 && text != std::string::npos && line[text] == '-' &&
                        line.find(option) != std::string::npos);
    }
    EXPECT_TRUE(found) << option;
  }
}

TEST_F(RecvTest, TextPrintsTheChosenStreamsEscaped) {
  // Stream 190 brings the three cases of interest: a payload ending in one newline, one with
  // control characters, a backslash and two newlines at the end, and an empty one. Streams 5 and 7
  // are there to be filtered out.
  const std::vector<TestPacket> packets = {
      {190, 1, Bytes("QR:send buffers\n")},
      {5, 2, Bytes("not text")},
      {190, 3, Bytes(std::string("tab\there \x01\\ two\n\n", 17))},
      {7, 4, Bytes("other")},
      {190, 5, {}},
  };
  FakeDaemon daemon(Blocks(Records(packets), 1, {20}), FakeDaemon::Ending::kHold);
  // --count counts printed packets only. The third packet of stream 190 is the fifth one sent; if
  // the others counted too, the run would end after two lines.
  const Outcome one = Run(At(daemon.port(), {"--text", "190", "--count", "3"}));
  EXPECT_EQ(one.status, 0) << one.err;
  // One newline at the end of a payload is dropped, and any further one is escaped: "two\n\n"
  // prints as two followed by a visible \n. The empty payload still gets its own, blank line.
  EXPECT_EQ(one.out, "QR:send buffers\ntab\\there \\x01\\\\ two\\n\n\n");

  const Outcome two = Run(At(daemon.port(), {"--text", "190,5", "--count", "3"}));
  EXPECT_EQ(two.status, 0) << two.err;
  // With more than one stream chosen, each line starts with its stream. The count of 3 is used up
  // by streams 190, 5 and 190, so the empty packet is not reached.
  EXPECT_EQ(two.out, "190: QR:send buffers\n5: not text\n190: tab\\there \\x01\\\\ two\\n\n");
}

// Rows of a summary: stream id -> received ("total" has no name column).
std::map<std::string, uint64_t> TableRows(const std::string& out) {
  std::map<std::string, uint64_t> rows;
  for (const std::string& line : Lines(out)) {
    std::istringstream in(line);
    std::string first, name;
    uint64_t packets = 0;
    if (!(in >> first) || first == "summary") continue;
    if (first != "total") in >> name;
    // A heading has a word where the number is expected, so the extraction fails and the line adds
    // no row.
    if (in >> packets) rows[first] = packets;
  }
  return rows;
}

TEST_F(RecvTest, SummaryCountsEveryStreamWhenOutputIsNotATerminal) {
  FakeDaemon daemon(Frame(Records(DemoPackets(0, 20, 7))), FakeDaemon::Ending::kHold);
  const Outcome run = Run(At(daemon.port(), {"--count", "30"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("summary  127.0.0.1:", 0), 0u) << run.out;
  // The three streams take turns, so stopping after 30 of the 60 packets leaves 10 for each.
  const std::map<std::string, uint64_t> want = {{"1", 10}, {"2", 10}, {"190", 10}, {"total", 30}};
  EXPECT_EQ(TableRows(run.out), want) << run.out;
}

TEST_F(RecvTest, InterruptEndsTheRunWithItsSummary) {
  FakeDaemon daemon(Frame(Records(DemoPackets(0, 20, 7))), FakeDaemon::Ending::kHold);
  Child recv = Start(At(daemon.port(), {}));
  for (int i = 0; i < 1000 && !daemon.served(); ++i) std::this_thread::sleep_for(5ms);
  // served() tells only that the daemon has sent its bytes; the pause gives the child time to read
  // and count them before the signal.
  std::this_thread::sleep_for(200ms);
  recv.Signal(SIGINT);
  const Outcome run = recv.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
  // Twenty rounds of three packets. If the row were missing, operator[] would give 0 and the check
  // would fail.
  EXPECT_EQ(TableRows(run.out)["total"], 60u) << run.out;
}

TEST_F(RecvTest, DurationEndsAQuietRunSilently) {
  FakeDaemon daemon(Frame(Records(DemoPackets(0, 3, 7))), FakeDaemon::Ending::kHold);
  // Nine packets arrive during the run, yet with --quiet neither they nor a summary may appear on
  // either output.
  const Outcome run = Run(At(daemon.port(), {"--duration", "0.3", "--quiet"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // Only the lower bound is checked, as a busy machine may take longer to start and end the
  // process.
  EXPECT_GE(run.took, 300ms);
}

// Timestamps 200 ms apart across the 2^32 wrap: 600 ms of stream time.
TEST_F(RecvTest, ReplaySpeedPacesByTimestampsAcrossTheWrap) {
  std::vector<TestPacket> packets;
  for (uint32_t i = 0; i < 4; ++i) {
    // The first stamp is 2^32 - 200000, and unsigned arithmetic carries the rest over the wrap:
    // 4294767296, 0, 200000, 400000.
    packets.push_back({3, 4294767296u + i * 200000u, CounterPayload(i, 3)});
  }
  const auto bytes = Blocks(Records(packets), 1);
  // Writes the recording directly instead of capturing a live run. BeginConnection comes before
  // the data because the replay restarts its pacing at that entry, and Close comes before the file
  // is read back.
  host::RecordingWriter writer;
  ASSERT_EQ(writer.Open(Path("paced.qrec"), "test", 0).ToString(), "OK");
  ASSERT_EQ(writer.BeginConnection(0).ToString(), "OK");
  ASSERT_EQ(writer.WriteData(bytes.data(), bytes.size()).ToString(), "OK");
  ASSERT_EQ(writer.Close().ToString(), "OK");

  const Outcome fast = Run({"--replay", Path("paced.qrec"), "--jsonl"});
  const Outcome paced = Run({"--replay", Path("paced.qrec"), "--jsonl", "--speed", "2"});
  EXPECT_EQ(paced.status, 0) << paced.err;
  // Compared with receive times left in: a replay takes them from the recording, not from the
  // clock, so pacing must not change a single character.
  EXPECT_EQ(paced.out, fast.out);
  EXPECT_EQ(Lines(paced.out).size(), 4u);
  // The last packet lies 600 ms after the first, which at speed 2 is due after 300 ms. Pacing that
  // mistook the wrap for an older stamp would finish sooner.
  EXPECT_GE(paced.took, 300ms);
}

TEST_F(RecvTest, ReplayOfSomethingElseExitsWithOne) {
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the binary opens the file.
  std::ofstream(Path("junk")) << "not a recording at all";
  const Outcome run = Run({"--replay", Path("junk")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("not a quorl-recv recording"), std::string::npos) << run.err;
  const Outcome missing = Run({"--replay", Path("missing")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

// ---- The meta stream: names, robot time, UTC, fields, losses ----

uint32_t Low(uint64_t t) { return static_cast<uint32_t>(t); }

// The daemon's clock 2.5 ms before its stamps wrap (a multiple of 2^32), and
// the UTC it reads at that instant: 2026-12-23T04:26:40.123456Z.
constexpr uint64_t kMono = (uint64_t{5} << 32) - 2500;
constexpr int64_t kUtcNs = 1'798'000'000'123'456'000;

// Eight bytes in the layout the catalogs below declare, "u32 seq; f32 x": the counter at offset 0
// and the float at offset 4.
std::vector<uint8_t> CounterStruct(uint32_t seq, float x) {
  std::vector<uint8_t> payload(8);
  wire::PutU32(payload.data(), seq);
  std::memcpy(payload.data() + 4, &x, 4);
  return payload;
}

// A connection as the daemon begins it (hello, catalog, clock), then six
// rounds of two packets 500 us apart across the stamp wrap: a struct stream
// and a text stream, loss records in between (listing stream 2 first) and
// stream 1 going at the end.
std::vector<TestPacket> NamedSession() {
  // An entry begins with the number its packets carry on the wire, then the stream's id. Here the
  // two are equal; the catalog of the --list test has them differ.
  const std::vector<meta::CatalogEntry> catalog = {
      {1, 1, 4, 100, "demo", "demo/counter", "struct", "u32 seq; f32 x", ""},
      {2, 2, 3, 100, "demo", "demo/log", "text", "", ""}};
  std::vector<TestPacket> p = {testing::MetaHello(Low(kMono)),
                               testing::MetaCatalog(1, catalog, Low(kMono)),
                               testing::MetaClock(kMono, kUtcNs)};
  for (uint32_t i = 0; i < 6; ++i) {
    // The stamps wrap 2500 us after kMono, which is round 2's text packet: 2 × 1000 + 500. That
    // packet carries stamp 0.
    const uint64_t t = kMono + 1000 * i;
    // The last number of an entry is the total lost since the connection began, not a rise. Stream
    // 1 goes 5, 5, 7 over the three records and stream 2 goes 3, 7, which yields rises of 5 and 2,
    // and of 3 and 4.
    if (i == 2) p.push_back(testing::MetaLoss({{2, 2, 10, 7, 3}, {1, 1, 20, 15, 5}}, Low(t)));
    if (i == 4) p.push_back(testing::MetaLoss({{1, 1, 30, 25, 5}, {2, 2, 15, 8, 7}}, Low(t)));
    p.push_back({1, Low(t), CounterStruct(i, static_cast<float>(i) + 0.5f)});
    // Comes after stream 1's last packet but before the last text packet, so a run that counts to
    // 12 still gets to process it.
    if (i == 5) p.push_back(testing::MetaGone({1, 1, 35, 28, 7}, Low(t)));
    p.push_back({2, Low(t + 500), Bytes("line " + std::to_string(i) + "\n")});
  }
  return p;
}

// The wall clock to the second, rounded down, or up with `up`. Read
// precisely (time() is the coarse clock, up to a tick behind the one
// receive times are stamped with).
std::string UtcNow(bool up = false) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Adding a full second to the truncated time gives a bound later than the present instant,
  // whatever its fraction.
  const std::time_t now = ts.tv_sec + (up ? 1 : 0);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

TEST_F(RecvTest, JsonlNamesTimesFieldsAndLossLinesFromTheMetaStream) {
  FakeDaemon daemon(Frame(Records(NamedSession())), FakeDaemon::Ending::kHold);
  // These bounds work as plain string comparisons. "…:40" sorts before "…:40.123456Z" because it
  // is a prefix of it, and rounding the later bound up puts it above every fraction of the second
  // before.
  const std::string before = UtcNow();
  // --count 12 covers the two data streams alone; neither the meta packets nor the loss lines use
  // it up.
  const Outcome run =
      Run(At(daemon.port(), {"--jsonl", "--count", "12", "--record", Path("named.qrec")}));
  const std::string after = UtcNow(true) + "Z";
  ASSERT_EQ(run.status, 0) << run.err;
  // The notice about an absent meta stream must not be given here.
  EXPECT_EQ(run.err.find("meta"), std::string::npos) << run.err;
  const auto lines = Lines(run.out);
  // Twelve packets and four loss lines. It is an ASSERT because the loop below relies on fixed
  // line positions.
  ASSERT_EQ(lines.size(), 16u) << run.out;

  // Loss lines: in stream order, only the rise since the stream's previous
  // line, none when it did not rise; the gone record's final counts too.
  const std::vector<std::pair<size_t, std::string>> losses = {
      {4, R"({"stream":1,"name":"demo/counter","lost":5,"lost_total":5})"},
      {5, R"({"stream":2,"name":"demo/log","lost":3,"lost_total":3})"},
      {10, R"({"stream":2,"name":"demo/log","lost":4,"lost_total":7})"},
      {14, R"({"stream":1,"name":"demo/counter","lost":2,"lost_total":7})"}};
  // ordered_json keeps keys in the order they were printed, so the dump of "fields" below also
  // checks that they follow the layout.
  std::vector<nlohmann::ordered_json> packets;
  size_t nextLoss = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A loss line must match in both place and text. One that comes too early or too late fails
    // here, or ends up among the packets and upsets their number.
    if (nextLoss < losses.size() && losses[nextLoss].first == i) {
      EXPECT_EQ(lines[i], losses[nextLoss++].second) << "line " << i;
    } else {
      packets.push_back(nlohmann::ordered_json::parse(lines[i]));
    }
  }
  ASSERT_EQ(packets.size(), 12u);
  uint64_t previous = 0;
  for (size_t k = 0; k < packets.size(); ++k) {
    const auto& j = packets[k];
    const uint32_t i = static_cast<uint32_t>(k / 2);
    const bool counter = k % 2 == 0;
    EXPECT_EQ(j["stream"], counter ? 1 : 2) << j;
    EXPECT_EQ(j["name"], counter ? "demo/counter" : "demo/log") << j;
    // Robot time is the full 64-bit value although a packet carries only its low half. For packet
    // 5 the stamp is 0 and the expected time is kMono + 2500 = 21474836480, which is 5 × 2^32.
    const uint64_t robot = kMono + 1000 * i + (counter ? 0 : 500);
    EXPECT_EQ(j["t_robot_us"].get<uint64_t>(), robot) << j;
    EXPECT_GT(robot, previous);
    previous = robot;
    const std::string recv = j["t_recv"];
    EXPECT_GE(recv, before) << recv;
    EXPECT_LE(recv, after) << recv;
    // 19 characters up to the seconds, a point, six digits and the Z.
    EXPECT_EQ(recv.size(), 27u) << recv;
    if (counter) {
      EXPECT_EQ(j["fields"].dump(),
                "{\"seq\":" + std::to_string(i) + ",\"x\":" + std::to_string(i) + ".5}");
    } else {
      EXPECT_FALSE(j.contains("fields")) << j;
    }
  }
  // UTC is the clock record's reading plus the robot time passed since kMono. Packet 11 lies 5500
  // us after it, so .123456 becomes .128956.
  EXPECT_EQ(packets[0]["t_utc"], "2026-12-23T04:26:40.123456Z");
  EXPECT_EQ(packets[7]["t_utc"], "2026-12-23T04:26:40.126956Z");  // past the wrap
  EXPECT_EQ(packets[11]["t_utc"], "2026-12-23T04:26:40.128956Z");

  // The recording holds the meta packets: a replay prints the same lines,
  // its receive times counted from the connection's start.
  const Outcome replay = Run({"--replay", Path("named.qrec"), "--jsonl"});
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(WithoutRecvTime(replay.out), WithoutRecvTime(run.out));
}

TEST_F(RecvTest, TextChoosesStreamsByNameAndTableShowsNamesAndLosses) {
  // The same daemon serves the four runs below one after another, and each connection gets the
  // whole session from its hello on.
  FakeDaemon daemon(Frame(Records(NamedSession())), FakeDaemon::Ending::kHold);
  const Outcome one = Run(At(daemon.port(), {"--text", "demo/log", "--count", "3"}));
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "line 0\nline 1\nline 2\n");

  const Outcome two = Run(At(daemon.port(), {"--text", "demo/log,1", "--count", "3"}));
  EXPECT_EQ(two.status, 0) << two.err;
  // The label is the stream as written on the command line, so stream 1 stays "1" although the
  // catalog names it. Its payload is the counter and a little-endian float: 0.5 is 00 00 00 3f,
  // and 3f is the printable "?".
  EXPECT_EQ(two.out,
            "1: \\x00\\x00\\x00\\x00\\x00\\x00\\x00?\ndemo/log: line 0\n"
            "1: \\x01\\x00\\x00\\x00\\x00\\x00\\xc0?\n");

  // A name the catalog lacks is told once; the others go on.
  const Outcome typo = Run(At(daemon.port(), {"--text", "demo/lgo,demo/log", "--count", "1"}));
  EXPECT_EQ(typo.status, 0) << typo.err;
  // The label is there because two streams were asked for, even though only one of them exists.
  EXPECT_EQ(typo.out, "demo/log: line 0\n");
  const std::string told = "no stream of the daemon is named demo/lgo";
  EXPECT_NE(typo.err.find(told), std::string::npos) << typo.err;
  EXPECT_EQ(typo.err.find(told), typo.err.rfind(told)) << typo.err;
  EXPECT_EQ(typo.err.find("named demo/log"), std::string::npos) << typo.err;

  const Outcome table = Run(At(daemon.port(), {"--count", "12"}));
  EXPECT_EQ(table.status, 0) << table.err;
  std::map<std::string, std::pair<std::string, uint64_t>> rows;  // id -> name, lost
  for (const std::string& line : Lines(table.out)) {
    std::istringstream in(line);
    std::string id, name;
    uint64_t received = 0, lost = 0;
    // Headings drop out because they have no number in the third column. "total" is excluded by
    // name: lacking a name, its row would be read one column off.
    if (in >> id >> name >> received >> lost && id != "total") {
      rows[id] = {name, lost};
      EXPECT_EQ(received, 6u) << line;
    }
  }
  const std::map<std::string, std::pair<std::string, uint64_t>> want = {{"1", {"demo/counter", 7}},
                                                                        {"2", {"demo/log", 7}}};
  EXPECT_EQ(rows, want) << table.out;  // the meta stream is no row
}

// The table's summary: rates over whole 1 s windows of robot time, jitter
// as the standard deviation of the intervals between a stream's packets.
TEST_F(RecvTest, SummaryRatesAndJitterComeFromRobotTime) {
  // The daemon sends all packets at once, so the expected rates can come only from the stamps and
  // not from the times of arrival.
  std::vector<std::pair<uint64_t, uint8_t>> times;                        // ms, stream
  for (uint64_t ms = 0; ms <= 5000; ms += 100) times.push_back({ms, 1});  // steady 10/s
  for (uint64_t ms = 0; ms <= 5000; ms += 200) {                          // 50 ms, 150 ms, ...
    times.push_back({ms, 2});
    if (ms < 5000) times.push_back({ms + 50, 2});
  }
  for (uint64_t ms = 0; ms < 1000; ms += 100) times.push_back({ms, 3});  // two silent seconds
  for (uint64_t ms = 3000; ms <= 4000; ms += 100) times.push_back({ms, 3});
  // The streams were listed one after another; sorting interleaves them as a daemon would send
  // them. A stable sort keeps the order of packets with equal times fixed.
  std::stable_sort(times.begin(), times.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TestPacket> packets;
  for (const auto& [ms, stream] : times) {
    packets.push_back({stream, static_cast<uint32_t>(4'000'000'000u + ms * 1000),
                       CounterPayload(static_cast<uint32_t>(packets.size()), 2)});
  }
  FakeDaemon daemon(Frame(Records(packets)), FakeDaemon::Ending::kHold);
  const Outcome run = Run(At(daemon.port(), {"--count", std::to_string(packets.size())}));
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> rows;
  for (const std::string& line : Lines(run.out)) {
    std::istringstream in(line);
    std::string id, rest;
    if (!(in >> id) || id.find_first_not_of("0123456789") != std::string::npos) continue;
    // Joins the words with single blanks, so the comparison does not depend on column widths.
    for (std::string word; in >> word;) rest += (rest.empty() ? "" : " ") + word;
    rows[id] = rest;
  }
  // name received lost min/s mean/s max/s jitter-us
  const std::map<std::string, std::string> want = {{"1", "- 51 0 10 10.0 10 0.0"},
                                                   {"2", "- 51 0 10 10.0 10 50000.0"},
                                                   {"3", "- 21 0 0 5.0 10 435889.9"}};
  EXPECT_EQ(rows, want) << run.out;
}

// A daemon without a meta stream: the packets still come, unnamed, on a
// robot time unwrapped from the first stamp; said once.
TEST_F(RecvTest, WithoutAMetaStreamPacketsComeUnnamedAndItIsSaidOnce) {
  std::vector<TestPacket> packets;
  // Lies 1000001 us before the wrap. Packet 10 has the highest stamp there is, and packet 11
  // continues at 99999.
  const uint32_t first = 0xFFFFFFFFu - 1'000'000;
  for (uint32_t i = 0; i < 50; ++i) {
    packets.push_back(
        {static_cast<uint8_t>(1 + i % 2), first + i * 100'000u, CounterPayload(i / 2, 3)});
  }
  FakeDaemon daemon(Frame(Records(packets)), FakeDaemon::Ending::kHold);
  const Outcome run =
      Run(At(daemon.port(), {"--jsonl", "--count", "50", "--record", Path("old.qrec")}));
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string notice = "no meta stream";
  ASSERT_NE(run.err.find(notice), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(notice), run.err.rfind(notice)) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 50u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto j = nlohmann::ordered_json::parse(lines[i]);
    EXPECT_TRUE(j["name"].is_null()) << j;
    EXPECT_TRUE(j["t_utc"].is_null()) << j;
    EXPECT_FALSE(j.contains("fields")) << j;
    // Widened before adding, so the expected time passes 2^32 where the stamp wraps: packet 11
    // must show 4295067295.
    EXPECT_EQ(j["t_robot_us"].get<uint64_t>(), uint64_t{first} + i * 100'000) << j;
  }
  const Outcome text = Run({"--replay", Path("old.qrec"), "--text", "2"});
  EXPECT_EQ(text.status, 0) << text.err;
  const auto shown = Lines(text.out);
  ASSERT_EQ(shown.size(), 25u) << text.out;
  // Stream 2 has the odd packets, 25 of 50. Its first one holds counter 0 in four bytes, then the
  // filler 0, 1, 2.
  EXPECT_EQ(shown[0], "\\x00\\x00\\x00\\x00\\x00\\x01\\x02");
  EXPECT_NE(text.err.find(notice), std::string::npos) << text.err;
}

// Each connection's loss records count from that connection's start;
// lost_total goes on across connections.
TEST_F(RecvTest, LostTotalGoesOnAcrossAReconnect) {
  const std::vector<meta::CatalogEntry> catalog = {
      {2, 2, 3, 100, "demo", "demo/log", "text", "", ""}};
  // Builds a complete connection with its own hello, catalog and clock. The loss record goes ahead
  // of the packets so that its line is printed before the count can end the run.
  auto connection = [&](uint64_t lost, uint32_t first) {
    std::vector<TestPacket> p = {testing::MetaHello(Low(kMono)),
                                 testing::MetaCatalog(1, catalog, Low(kMono)),
                                 testing::MetaClock(kMono, kUtcNs),
                                 testing::MetaLoss({{2, 2, 10 + lost, 10, lost}}, Low(kMono))};
    for (uint32_t i = 0; i < 5; ++i) {
      p.push_back({2, Low(kMono + 1000 * i), Bytes("line " + std::to_string(first + i))});
    }
    return Frame(Records(p));
  };
  // Closes after five packets, so the count of 10 is reached only if the child connects to the
  // second daemon.
  auto one = std::make_unique<FakeDaemon>(connection(3, 0), FakeDaemon::Ending::kClose);
  const uint16_t port = one->port();
  Child recv = Start(At(port, {"--reconnect", "--jsonl", "--count", "10"}));
  for (int i = 0; i < 1000 && !one->served(); ++i) std::this_thread::sleep_for(5ms);
  one->Stop();
  FakeDaemon two(connection(4, 5), FakeDaemon::Ending::kHold, port);
  const Outcome run = recv.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> losses;
  size_t packets = 0;
  for (const std::string& line : Lines(run.out)) {
    // The closing quote belongs to the search text: it keeps the key "lost_total" from matching by
    // itself.
    if (line.find("\"lost\"") != std::string::npos) {
      losses.push_back(line);
    } else {
      ++packets;
    }
  }
  EXPECT_EQ(packets, 10u) << run.out;
  const std::vector<std::string> want = {
      R"({"stream":2,"name":"demo/log","lost":3,"lost_total":3})",
      R"({"stream":2,"name":"demo/log","lost":4,"lost_total":7})"};
  EXPECT_EQ(losses, want) << run.out;
}

// --list: the catalog as a table or JSON lines, with each stream's rate
// over the first second of robot time, then the run ends by itself though
// the daemon holds the connection open. A producer's escape sequence is
// shown escaped in the table and as JSON in the lines.
TEST_F(RecvTest, ListPrintsTheCatalogWithRatesThenExits) {
  // Listed out of order on purpose of the checks below, which expect rows by id: 2, 3, 257.
  // Packets sent under wire number 1 must count towards id 257.
  const std::vector<meta::CatalogEntry> catalog = {
      {2, 2, 3, 100, "demo", "demo/log", "text", "", ""},
      {1, 257, 4, 0, "", "arm/\x1b[2Jq", "struct", "u32 seq; f32 x", "x:m"},
      {3, 3, 3, 100, "demo", "idle", "raw", "", ""}};
  std::vector<TestPacket> p = {testing::MetaHello(Low(kMono)),
                               testing::MetaCatalog(1, catalog, Low(kMono)),
                               testing::MetaClock(kMono, kUtcNs)};
  // Stream 1 every 100 ms, stream 2 every 250 ms, for 1.5 s.
  for (uint32_t ms = 0; ms <= 1500; ms += 50) {
    const uint64_t t = kMono + 1000 * uint64_t{ms};
    if (ms % 100 == 0) p.push_back({1, Low(t), CounterStruct(ms, 0.5f)});
    if (ms % 250 == 0) p.push_back({2, Low(t), Bytes("line")});
  }
  FakeDaemon daemon(Frame(Records(p)), FakeDaemon::Ending::kHold);
  const Outcome table = Run(At(daemon.port(), {"--list"}));
  ASSERT_EQ(table.status, 0) << table.err;
  const std::vector<std::string> rows = Lines(table.out);
  ASSERT_EQ(rows.size(), 4u) << table.out;
  auto words = [](const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  };
  using W = std::vector<std::string>;
  EXPECT_EQ(words(rows[0]), (W{"id", "name", "encoding", "layout", "units", "producer", "rate"}));
  EXPECT_EQ(words(rows[1]), (W{"2", "demo/log", "text", "-", "-", "demo[100]", "4.0/s"}));
  EXPECT_EQ(words(rows[2]), (W{"3", "idle", "raw", "-", "-", "demo[100]", "0.0/s"}));
  // The layout contains blanks, so it falls into four words here. The entry has neither program
  // nor pid, which the producer column shows as "-".
  EXPECT_EQ(words(rows[3]),
            (W{"257", "arm/\\x1b[2Jq", "struct", "u32", "seq;", "f32", "x", "x:m", "-", "10.0/s"}));
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
  // Columns line up: each name and encoding where its header begins.
  for (const std::string& row : rows) {
    EXPECT_EQ(row.find(words(row)[1]), rows[0].find("name")) << row;
    // The blanks around the encoding keep it from matching inside a name, and the + 1 steps over
    // the leading one. If it is not found, npos + 1 is 0, which differs from the header's column.
    EXPECT_EQ(row.find(" " + words(row)[2] + " ") + 1, rows[0].find("encoding")) << row;
  }

  FakeDaemon again(Frame(Records(p)), FakeDaemon::Ending::kHold);
  const Outcome jsonl = Run(At(again.port(), {"--list", "--jsonl"}));
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  const std::vector<std::string> lines = Lines(jsonl.out);
  ASSERT_EQ(lines.size(), 3u) << jsonl.out;
  EXPECT_EQ(lines[2],
            R"({"id":257,"wire":1,"name":"arm/\u001b[2Jq","encoding":"struct",)"
            R"("layout":"u32 seq; f32 x","units":"x:m","program":"","pid":0,"rate":10.0})");
  // A whole-numbered rate still has to be written with a decimal, as 4.0 and not 4.
  EXPECT_EQ(nlohmann::json::parse(lines[0])["rate"].dump(), "4.0");

  EXPECT_EQ(Run(At(again.port(), {"--list", "--text", "1"})).status, 2);
}

}  // namespace
}  // namespace quorl::recv

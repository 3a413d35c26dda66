// quorl-pub and quorl-tail as a user runs them, against a bus server in this
// process (tests/support/test_bus.h): what pub puts into its region, what tail prints,
// and how both treat their command lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "demo/demo_payload.h"
#include "quorl/producer.h"
#include "streams/format.h"
#include "streams/packet_stream.h"
#include "streams/stream_set.h"
#include "tests/support/child_process.h"
#include "tests/support/test_bus.h"

namespace quorl {
namespace {

using support::ChildProcess;
using bustest::TestBus;

// What one shell command left behind. `status` stays -1 until the child has been reaped, so a run
// that never finished can't pass for exit status 0. `lines` holds standard output only; a test
// that wants error messages adds 2>&1 to its command.
struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs a shell command to its end (at most 20 s) and collects its output.
Outcome Shell(const std::string& command) {
  Outcome r;
  std::string error;
  auto child = ChildProcess::Start({"sh", "-c", command}, &error);
  EXPECT_NE(child, nullptr) << error;
  // Output is read to its end before the wait, so the child can't hang on a full pipe that nobody
  // drains.
  std::string line;
  while (child->ReadLine(20000, &line)) r.lines.push_back(line);
  EXPECT_TRUE(child->Wait(20000, &r.status)) << command;
  return r;
}

// The packets stream 0 of the newest region of `type` holds, live or left
// by a producer that has exited.
std::vector<std::string> Held(TestBus& hub, int32_t type, int32_t* id = nullptr) {
  // Reads the shared region directly, without going through quorl-tail, so pub is checked
  // independently of tail. An unregistered type, a missing stream and bounds that fail their check
  // all give an empty list.
  std::vector<std::string> out;
  std::vector<RCRegion*> regions = hub.Ever(type);
  if (regions.empty()) return out;
  const RCRegion* r = regions.back();
  // Size() counts the region header too. The stream set starts right behind that header, and the
  // record offset and bounds below are relative to the set.
  const size_t bytes = r->Size() - layout::kRegionHeaderSize;
  const PacketStream* s =
      PacketStreamSet::At(r->DataAddress() + layout::kRegionHeaderSize)->GetStream(0);
  // The bounds are copied once, checked against the payload size, and then used for every Read.
  StreamBounds bounds;
  if (s == nullptr || !s->SnapshotBounds(layout::RecordOffset(0), bytes, &bounds)) return out;
  // Written only once the stream has been found; on the earlier returns the caller's value stays
  // as it was.
  if (id != nullptr) *id = s->Id();
  // As large as the whole data area, so no packet in it can be too big for the buffer.
  std::vector<uint8_t> buffer(bounds.dataEnd - bounds.dataStart + 1);
  // Both ends are inclusive. A packet that can't be read is left out, so a loss shows up as a
  // shorter list in the caller's comparison.
  for (int32_t seq = s->Oldest(); seq <= s->Newest(); ++seq) {
    PacketInfo info;
    info.data = buffer.data();
    if (s->Read(seq, info, static_cast<int32_t>(buffer.size()), bounds)) {
      out.emplace_back(reinterpret_cast<char*>(buffer.data()), info.size);
    }
  }
  return out;
}

// Gives each test a bus of its own with the server already running, so regions of one test are
// never seen by another.
class BusToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.StartServer();
    hub.StartLoop();
  }
  // The arguments come last, so callers can append redirections or further flags to the returned
  // string.
  std::string Pub(const std::string& args) {
    return std::string(QUORL_PUB) + " --bus " + hub.path + " " + args;
  }
  std::string Tail(const std::string& args) {
    return std::string(QUORL_TAIL) + " --bus " + hub.path + " " + args;
  }
  TestBus hub;
};

TEST_F(BusToolsTest, PubTurnsLinesIntoPacketsWithoutTheirLineEnds) {
  // The shell's printf expands the doubled backslashes. The input covers a plain line end, a CR LF
  // pair, an empty line, which must become a packet of size 0, and a last line with no end at all.
  Outcome r = Shell("printf 'one\\ntwo\\r\\n\\nlast' | " + Pub("--type 4 --stream-id 9"));
  EXPECT_EQ(r.status, 0);
  int32_t id = 0;
  EXPECT_EQ(Held(hub, 4, &id), (std::vector<std::string>{"one", "two", "", "last"}));
  EXPECT_EQ(id, 9);
}

TEST_F(BusToolsTest, PubReadsLengthPrefixedRecordsWithBinary) {
  // Records "abc" and "\n\0": lengths 3 and 2, little-endian.
  Outcome r = Shell("printf '\\003\\000\\000\\000abc\\002\\000\\000\\000\\n\\000' | " +
                    Pub("--type 6 --binary"));
  EXPECT_EQ(r.status, 0);
  // The explicit length 2 is needed because a string built from the bare literal would stop at its
  // NUL byte.
  EXPECT_EQ(Held(hub, 6), (std::vector<std::string>{"abc", std::string("\n\0", 2)}));

  // Read as a little-endian length, the first four bytes "not " are 0x20746f6e, or 544501614,
  // while only 15 bytes follow.
  r = Shell("printf 'not length-prefixed' | " + Pub("--type 6 --binary") + " 2>&1");
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_NE(r.lines[0].find("is the input length-prefixed?"), std::string::npos) << r.lines[0];
}

// A line that cannot become a packet (longer than the ring, or than the
// largest packet the daemon sends) is reported and counted as refused, the
// other lines still go out, and the exit status says that not all did.
TEST_F(BusToolsTest, PubRefusesLinesThatCanNeverReachTheHost) {
  // Each long line is one byte over the limit under test. In the second case the ring has 200000
  // bytes, so only the 102400 limit can refuse the line.
  struct Case {
    const char* name;
    const char* buffer;
    size_t longLine;
    const char* says;
  } cases[] = {
      {"longer than --buffer", "1000", 1001, "line 2 (1001 bytes) is longer than the stream's 1000"},
      {"above 102400", "200000", 102401,
       "line 2 (102401 bytes) is longer than 102400 bytes, the largest packet the daemon sends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bus per case, so that Held finds the region of this case and not that of the one before.
    TestBus bus;
    bus.StartServer();
    bus.StartLoop();
    // The long line sits between two short ones, which shows that pub carries on after a refusal.
    const std::string input = "first\n" + std::string(c.longLine, 'x') + "\nlast\n";
    const std::string command = "printf '%s' '" + input + "' | " + std::string(QUORL_PUB) +
                                " --bus " + bus.path + " --type 3 --stats --buffer " + c.buffer +
                                " 2>&1";
    Outcome r = Shell(command);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_NE(r.lines[0].find(c.says), std::string::npos) << r.lines[0];
    EXPECT_EQ(r.lines[1], "quorl-pub: 2 packets written, 1 refused");
    EXPECT_EQ(Held(bus, 3), (std::vector<std::string>{"first", "last"}));
  }
}

TEST_F(BusToolsTest, PubAtARateWritesCountedPayloads) {
  Outcome r = Shell(Pub("--type 3 --stream-id 5 --rate 5000 --count 200 --size 32 --stats 2>&1"));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "quorl-pub: 200 packets written, 0 refused");
  std::vector<std::string> held = Held(hub, 3);
  // All 200 must still be in the ring; the loop below relies on nothing having been overwritten.
  ASSERT_EQ(held.size(), 200u);
  for (size_t i = 0; i < held.size(); ++i) {
    uint32_t counter = 0;
    ASSERT_TRUE(demo::CheckPayload(5, reinterpret_cast<const uint8_t*>(held[i].data()),
                                   held[i].size(), &counter));
    // Counters start at 1 and have no gaps: held[0] carries 1, held[199] carries 200.
    EXPECT_EQ(counter, i + 1);
    EXPECT_EQ(held[i].size(), 32u);
  }
}

TEST(BusTools, PubWithoutADaemonSaysSoAndFails) {
  TestBus nobody;  // a scratch directory; nothing listens in it
  Outcome r = Shell("echo x | " QUORL_PUB " --bus " + nobody.path + " 2>&1");
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_NE(r.lines[0].find("no daemon at " + nobody.path), std::string::npos) << r.lines[0];
  EXPECT_NE(r.lines[1].find("not delivered"), std::string::npos) << r.lines[1];
}

TEST_F(BusToolsTest, TailPrintsWhatTheStreamsHoldOldestFirst) {
  std::unique_ptr<Producer> p;
  ASSERT_TRUE(Producer::Create(4, 65536, &p).ok());
  int a = -1;
  ASSERT_TRUE(p->AddStream(5, 8192, &a).ok());
  int b = -1;
  ASSERT_TRUE(p->AddStream(300, 8192, &b).ok());
  ASSERT_EQ(p->Publish(hub.path).ToString(), "OK");
  ASSERT_TRUE(p->Write(a, "first\n", 6, 1000).ok());
  ASSERT_TRUE(p->Write(b, "\x01\xff", 2, 1500).ok());
  ASSERT_TRUE(p->Write(a, "third", 5, 2000).ok());

  Outcome r = Shell(Tail("--type 4"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"5 1000 first", "300 1500 \\x01\\xff", "5 2000 third"}));
  r = Shell(Tail("--type 4 --hex --stream-id 300"));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"300 1500 01 ff"}));

  r = Shell(Tail("--type 9 2>&1"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"quorl-tail: no region of type 9 is registered"}));
}

TEST_F(BusToolsTest, TailFollowsNewPacketsAndANewerRegionOfItsType) {
  std::unique_ptr<Producer> first;
  ASSERT_TRUE(Producer::Create(3, 65536, &first).ok());
  int s = -1;
  ASSERT_TRUE(first->AddStream(1, 8192, &s).ok());
  ASSERT_EQ(first->Publish(hub.path).ToString(), "OK");
  ASSERT_TRUE(first->Write(s, "a", 1, 1).ok());

  std::string error;
  auto tail = ChildProcess::Start(
      {QUORL_TAIL, "--bus", hub.path, "--type", "3", "--follow", "--count", "3"}, &error);
  ASSERT_NE(tail, nullptr) << error;
  std::string line;
  ASSERT_TRUE(tail->ReadLine(10000, &line));
  EXPECT_EQ(line, "1 1 a");
  ASSERT_TRUE(first->Write(s, "b", 1, 2).ok());
  ASSERT_TRUE(tail->ReadLine(10000, &line));
  EXPECT_EQ(line, "1 2 b");

  // A restarted producer: a new region of the same type.
  std::unique_ptr<Producer> second;
  ASSERT_TRUE(Producer::Create(3, 65536, &second).ok());
  int t = -1;
  ASSERT_TRUE(second->AddStream(2, 8192, &t).ok());
  ASSERT_EQ(second->Publish(hub.path).ToString(), "OK");
  ASSERT_TRUE(second->Write(t, "c", 1, 3).ok());
  ASSERT_TRUE(tail->ReadLine(10000, &line));
  EXPECT_EQ(line, "2 3 c");
  int status = -1;
  ASSERT_TRUE(tail->Wait(10000, &status));
  EXPECT_EQ(status, 0);
}

TEST(BusTools, HelpDocumentsEveryFlagAndBadArgumentsGiveOneLineAndExitTwo) {
  struct Tool {
    const char* path;
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> bad;
  } tools[] = {
      {QUORL_PUB,
       "quorl-pub",
       {"--type", "--stream-id", "--bus", "--binary", "--keep-newline", "--rate", "--size",
        "--count", "--duration", "--buffer", "--slots", "--kind-flag", "--no-wake", "--wait",
        "--stats", "--help"},
       {"--bogus", "--type x", "--slots 0", "--slots 257", "--rate -1", "--binary --rate 5",
        "--keep-newline --binary", "--rate 10 --size 100 --buffer 50", "--kind-flag 256", "extra"}},
      {QUORL_TAIL,
       "quorl-tail",
       {"--type", "--bus", "--hex", "--follow", "--count", "--stream-id", "--help"},
       {"--bogus", "--type", "--count -3", "--stream-id x", "extra"}},
  };
  for (const Tool& tool : tools) {
    Outcome help = Shell(std::string(tool.path) + " --help");
    EXPECT_EQ(help.status, 0) << tool.name;
    std::string text;
    for (const std::string& l : help.lines) text += l + "\n";
    for (const std::string& flag : tool.flags) {
      // The flag must follow the start, a space or a comma and end at a word boundary, so a longer
      // word that merely begins with it doesn't count.
      EXPECT_TRUE(std::regex_search(text, std::regex("(^|[ ,])" + flag + "\\b")))
          << tool.name << " --help does not document " << flag;
    }
    for (const std::string& args : tool.bad) {
      // Standard error only; standard output must stay empty.
      Outcome r = Shell(std::string(tool.path) + " " + args + " 2>&1 >/dev/null");
      // Status 2 marks a bad command line, as distinct from the 1 that the other tests expect for
      // failures at run time.
      EXPECT_EQ(r.status, 2) << tool.name << " " << args;
      ASSERT_EQ(r.lines.size(), 1u) << tool.name << " " << args;
      EXPECT_EQ(r.lines[0].rfind(std::string(tool.name) + ": ", 0), 0u) << r.lines[0];
    }
  }
}

}  // namespace
}  // namespace quorl

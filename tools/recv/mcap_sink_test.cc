/*
 * Runs McapSink against real files and checks both sides of it: what it stores, by reading the
 * finished file back as JSON, and what it passes on, by counting the calls that reach the next
 * sink. A test opens a sink, feeds it packets built by Fixture and calls Finish before it looks at
 * the file or at failure(). Where the number of lost packets matters, Gate stops the writer thread
 * at a known point, which makes that number exact instead of a matter of timing.
 */
#include "tools/recv/mcap_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/mcap_check.h"

namespace quorl::recv {
namespace {

using Json = nlohmann::json;

// Counts what reaches the other outputs.
class CountingSink : public PacketSink {
 public:
  // The counters belong to the test, because the sink itself is handed over to McapSink; they must
  // outlive it.
  explicit CountingSink(int* packets, int* finishes) : packets_(packets), finishes_(finishes) {}
  void OnPacket(const host::SessionPacket&, uint64_t) override { ++*packets_; }
  void Finish(Clock::time_point) override { ++*finishes_; }

 private:
  int* packets_;
  int* finishes_;
};

// Holds the writer thread in beforeWrite until Open() is called.
class Gate {
 public:
  // waiting_ only ever goes up, so AwaitWriter() returns even if the writer got here first. open_
  // stays true once set, so later calls pass straight through.
  void Wait() {
    std::unique_lock<std::mutex> lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void AwaitWriter() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  // Shared by two different waits, on waiting_ and on open_, hence notify_all: notify_one could
  // wake the side whose condition has not changed.
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Gives one JSON value per message in the file, in file order, and a last one holding the summary;
// the sizes expected below are therefore messages plus one.
std::vector<Json> Check(const std::string& path) { return support::McapCheck(path); }

struct Fixture {
  host::StreamInfo info;
  std::vector<uint8_t> payload = {'h', 'i', '\n'};
  Fixture() {
    info.wire = 5;
    info.name = "demo/log";
    info.encodingName = "text";
    info.encoding = Encoding::kText;
  }
  // The packet borrows info and payload from this Fixture, so it is usable only while the Fixture
  // lives and payload is not reassigned.
  host::SessionPacket Packet() const {
    host::SessionPacket sp;
    sp.packet.stream = info.wire;
    sp.packet.size = static_cast<uint32_t>(payload.size());
    sp.packet.payload = payload.data();
    sp.info = &info;
    sp.name = info.name;
    // In microseconds; the file's publish_time is in nanoseconds, so it reads 77000.
    sp.robotUs = 77;
    return sp;
  }
};

class McapSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/quorl-mcap-sink-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A sink writing `path`, whose next sink counts into packets_/finishes_.
  std::unique_ptr<McapSink> Open(const std::string& path) {
    std::unique_ptr<McapSink> sink;
    const Status opened = McapSink::Open(
        path, std::make_unique<CountingSink>(&packets_, &finishes_), {},
        [](const std::string&) {}, &sink);
    // An ASSERT_ would return without a value, which does not compile in this function; callers
    // check the result for null instead.
    EXPECT_TRUE(opened.ok()) << opened.Message();
    return sink;
  }
  std::string dir_;
  int packets_ = 0, finishes_ = 0;
};

// A writer that stalls never holds up the receiving side: what the queue
// cannot take is dropped from the file only, counted, reported and written
// into the file's metadata; the rest is in the file.
TEST_F(McapSinkTest, AStalledWriterDropsFromTheFileOnlyAndCountsIt) {
  // Declared before the sink and so destroyed after it, since the writer thread calls into the
  // gate.
  Gate gate;
  McapSink::Options options;
  options.queueMessages = 4;
  options.beforeWrite = [&] { gate.Wait(); };
  std::vector<std::string> reports;
  int packets = 0, finishes = 0;
  const std::string path = dir_ + "/stall.mcap";
  std::unique_ptr<McapSink> sink;
  const Status opened = McapSink::Open(
      path, std::make_unique<CountingSink>(&packets, &finishes), options,
      [&](const std::string& line) { reports.push_back(line); }, &sink);
  ASSERT_TRUE(opened.ok()) << opened.Message();
  ASSERT_NE(sink, nullptr);
  const Fixture f;
  sink->OnPacket(f.Packet(), 1000);
  // Without this wait the first packet could still fill one of the 4 places, and 6 packets would
  // be dropped instead of 5.
  gate.AwaitWriter();  // the first packet is taken: the queue is empty again
  for (int i = 1; i < 10; ++i) sink->OnPacket(f.Packet(), 1000 + i);
  // Of 10 packets, 1 is held by the writer, 4 are queued and 5 are lost. This is an EXPECT because
  // an ASSERT would leave the test, and destroy the sink, with the gate still shut.
  EXPECT_EQ(sink->dropped(), 5u);  // 4 fit
  // All 5 losses have happened by now, so one report covers them and Finish has nothing new to
  // tell.
  sink->Tick(Clock::now());
  gate.Open();
  sink->Finish(Clock::now());
  sink->Finish(Clock::now());  // once only
  EXPECT_EQ(sink->failure(), "");
  EXPECT_EQ(packets, 10);
  EXPECT_EQ(finishes, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "mcap: 5 packets not written to the file: its writer fell behind (5 in all)");

  const std::vector<Json> lines = Check(path);
  ASSERT_EQ(lines.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i]["sequence"], i + 1);
    // Receive times go in as microseconds and come out as nanoseconds: the last, 1004, is stored
    // as 1004000.
    EXPECT_EQ(lines[i]["log_time"], std::to_string((1000 + i) * 1000));
    EXPECT_EQ(lines[i]["publish_time"], "77000") << "the robot's clock without UTC";
    EXPECT_EQ(lines[i]["data"]["message"], "hi");
  }
  const Json& meta = lines.back()["summary"]["metadata"]["quorl"];
  EXPECT_EQ(meta["not_in_file"], "5");
  const Json loss = Json::parse(meta["loss"].get<std::string>());
  ASSERT_EQ(loss.size(), 1u);
  EXPECT_EQ(loss[0]["name"], "demo/log");
  EXPECT_EQ(loss[0]["received"], 10);
  EXPECT_EQ(loss[0]["not_in_file"], 5);
}

// A description that changes on a wire id makes a new channel (the old
// one's messages keep their schema); a stream counter field gives the
// sequence.
TEST_F(McapSinkTest, ADescriptionChangeMakesANewChannelAndCountersGiveSequences) {
  const std::string path = dir_ + "/change.mcap";
  std::unique_ptr<McapSink> sink = Open(path);
  ASSERT_NE(sink, nullptr);
  Fixture f;
  sink->OnPacket(f.Packet(), 1);
  // The first packet may still be queued when info and payload are overwritten here, so the checks
  // on lines[0] also need OnPacket to keep no pointers into them. The wire id stays 5.
  f.info.name = "imu";
  f.info.encoding = Encoding::kStruct;
  f.info.encodingName = "struct";
  f.info.layoutText = "u8 x; u16 seq";
  ASSERT_TRUE(ParseLayout(f.info.layoutText, &f.info.layout).ok());
  // One byte for x, then seq in little-endian order: 0x34, 0x12 is 0x1234, or 4660. It is set
  // before Packet() and Fields take payload.data().
  f.payload = {9, 0x34, 0x12};
  host::SessionPacket p = f.Packet();
  p.fields = host::Fields(host::Fields::Kind::kStruct, &f.info.layout, f.payload.data(), 3);
  sink->OnPacket(p, 2);
  sink->Finish(Clock::now());
  ASSERT_EQ(sink->failure(), "");

  const std::vector<Json> lines = Check(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["topic"], "demo/log");
  EXPECT_EQ(lines[0]["schema"], "foxglove.Log");
  EXPECT_EQ(lines[1]["topic"], "imu");
  EXPECT_EQ(lines[1]["sequence"], 0x1234);
  EXPECT_EQ(lines[1]["data"], Json::parse(R"({"x":9,"seq":4660})"));
  EXPECT_EQ(lines[2]["summary"]["channels"], 2);
}

// Read from a fleet, the same wire id of two robots is two channels, each
// topic under its robot, and each robot's sequences stay its own.
TEST_F(McapSinkTest, EachRobotOfAFleetHasChannelsOfItsOwn) {
  const std::string path = dir_ + "/fleet.mcap";
  std::unique_ptr<McapSink> sink = Open(path);
  ASSERT_NE(sink, nullptr);
  Fixture f;
  // OnRobot applies to the packets after it, so it is called before each one. The robots alternate
  // to show that a switch does not restart a count: r1 gets 1, 2 and r2 gets 1, 2, 3.
  for (const char* robot : {"r1", "r2", "r1", "r2", "r2"}) {
    sink->OnRobot(robot);
    sink->OnPacket(f.Packet(), 1);
  }
  sink->Finish(Clock::now());
  ASSERT_EQ(sink->failure(), "");
  EXPECT_EQ(packets_, 5);

  const std::vector<Json> lines = Check(path);
  ASSERT_EQ(lines.size(), 6u);
  std::vector<std::pair<std::string, int>> got;
  // Leaves out the summary line; i + 1 also keeps an empty result from wrapping around.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    got.emplace_back(lines[i]["topic"], lines[i]["sequence"]);
  }
  const std::vector<std::pair<std::string, int>> want = {{"r1/demo/log", 1},
                                                         {"r2/demo/log", 1},
                                                         {"r1/demo/log", 2},
                                                         {"r2/demo/log", 2},
                                                         {"r2/demo/log", 3}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(lines.back()["summary"]["channels"], 2);
}

TEST_F(McapSinkTest, AFileThatCannotBeWrittenIsReportedOnceAndFailsTheRun) {
  std::vector<std::string> reports;
  int packets = 0, finishes = 0;
  std::unique_ptr<McapSink> none;
  // The directory "no" does not exist, so this fails in Open itself and the error comes back as a
  // Status.
  const Status failed = McapSink::Open(
      dir_ + "/no/dir.mcap", std::make_unique<CountingSink>(&packets, &finishes), {},
      [&](const std::string& line) { reports.push_back(line); }, &none);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(failed.Message().find("cannot create"), std::string::npos) << failed.Message();
  EXPECT_TRUE(reports.empty()) << "the caller reports a file that did not open: " << reports[0];

  std::unique_ptr<McapSink> sink;
  // /dev/full opens normally but fails each write with ENOSPC, so the error arises only after Open
  // has succeeded.
  const Status opened = McapSink::Open(
      "/dev/full", std::make_unique<CountingSink>(&packets, &finishes), {},
      [&](const std::string& line) { reports.push_back(line); }, &sink);
  ASSERT_TRUE(opened.ok()) << opened.Message();
  ASSERT_NE(sink, nullptr);
  const Fixture f;
  for (int i = 0; i < 3; ++i) sink->OnPacket(f.Packet(), 1);
  sink->Finish(Clock::now());
  EXPECT_NE(sink->failure().find("No space left on device"), std::string::npos) << sink->failure();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "mcap: " + sink->failure());
  EXPECT_EQ(packets, 3) << "the other outputs go on";
}

}  // namespace
}  // namespace quorl::recv

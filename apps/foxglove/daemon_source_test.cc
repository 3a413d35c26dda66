// The daemon as the bridge's packet source: a fake daemon on loopback
// serves framed bytes; a recording Feed shows what the bridge was given.
#include "apps/foxglove/daemon_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/fake_daemon.h"
#include "tests/support/recv_harness.h"

namespace quorl::foxglove {
namespace {

DaemonSourceOptions At(uint16_t port) {
  DaemonSourceOptions o;
  o.port = port;
  return o;
}

using host::testing::CounterPayload;
using host::testing::Records;
using host::testing::TestPacket;
using recv::testing::FakeDaemon;
using recv::testing::Frame;
using recv::testing::MetaCatalog;
using recv::testing::MetaClock;
using recv::testing::MetaHello;
using recv::testing::MetaLoss;
using namespace std::chrono_literals;

// Every call, in order, as text: "channels imu/accel(imu_node 1234) log",
// a channel's producer in brackets when it has one; "message 77 <ns>
// <json>", "loss 77 3 3", "up ...", "down ...".
class RecordingFeed : public Feed {
 public:
  // Runs on the source's thread. Besides noting the topics it checks that each schema parses as
  // JSON and that each key fits the one-byte wire id.
  void SetChannels(std::vector<ChannelSpec> channels) override {
    std::string line = "channels";
    for (const ChannelSpec& c : channels) {
      line += " " + c.topic;
      if (c.pid != 0 || !c.program.empty()) {
        line += "(" + c.program + " " + std::to_string(c.pid) + ")";
      }
      EXPECT_TRUE(nlohmann::json::accept(c.schema)) << c.topic;
      EXPECT_EQ(c.key < 256, true);
    }
    Add(line);
  }
  void Message(uint32_t key, uint64_t ns, std::string_view json) override {
    Add("message " + std::to_string(key) + " " + std::to_string(ns) + " " + std::string(json));
  }
  void Loss(uint32_t key, uint64_t lost, uint64_t total) override {
    Add("loss " + std::to_string(key) + " " + std::to_string(lost) + " " + std::to_string(total));
  }
  void SourceUp(std::string what) override { Add("up " + what); }
  void SourceDown(std::string what) override { Add("down " + what); }
  // Nothing to do: Message records its line at once, so no line is held back.
  void Flush() override {}
  // A line of another party, in the same order as the feed's.
  void Note(std::string line) { Add(std::move(line)); }

  // Waits until a line begins with `prefix` (after the first `from` lines);
  // its index, or -1 after `limit`.
  int WaitFor(const std::string& prefix, size_t from = 0, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    int found = -1;
    // The predicate is checked before the first wait and again at each wake-up, so a line added
    // before the call is found too. It scans under the mutex that Add takes.
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (lines_[i].rfind(prefix, 0) == 0) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Returns a copy, since the source's thread may add lines while the caller reads.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The struct layout decides the expected JSON: "u32 seq; f32 ax" is eight bytes and becomes
// {"seq":7,"ax":0.5}.
const meta::CatalogEntry kImu{77, 77, 3, 1234, "imu_node", "imu/accel", "struct",
                              "u32 seq; f32 ax", "; m/s^2"};
// The first two numbers differ here, 5 and 261, and the tests expect key 5 in the feed: channels
// go by the wire id that packets carry.
const meta::CatalogEntry kLog{5, 261, 4, 99, "logger", "log", "text", "", ""};

// The clock record pairs these two instants, in microseconds and nanoseconds. A packet at kMonoUs
// + 250 must therefore be stamped kUtcNs + 250'000.
constexpr uint64_t kMonoUs = 10'000'000;
constexpr int64_t kUtcNs = 1'800'000'000'000'000'000;

// The order of the records matters: the catalog comes before the packets, so that streams 77 and 5
// have names, and the clock before them, so that their stamps are on UTC. The loss comes last and
// marks the end for the waiting tests.
std::vector<uint8_t> DaemonBytes() {
  std::vector<uint8_t> ax(CounterPayload(7, 0));
  const float half = 0.5f;
  // Widens the payload to the catalog's eight bytes; the float goes in at offset 4, behind the
  // four-byte counter.
  ax.resize(8);
  std::memcpy(ax.data() + 4, &half, 4);
  const std::string line = "hello\n";
  return Frame(Records({
      MetaHello(0),
      MetaCatalog(1, {kImu, kLog}, 0),
      MetaClock(kMonoUs, kUtcNs),
      {77, static_cast<uint32_t>(kMonoUs + 250), ax},
      {5, static_cast<uint32_t>(kMonoUs + 500), std::vector<uint8_t>(line.begin(), line.end())},
      {9, static_cast<uint32_t>(kMonoUs + 600), {1, 2, 3}},  // a stream the catalog lacks
      MetaLoss({{77, 77, 10, 7, 3}}, static_cast<uint32_t>(kMonoUs + 700)),
  }));
}

TEST(DaemonSource, TheCatalogBecomesChannelsAndPacketsBecomeMessagesOnTheRobotsUtc) {
  // The daemon holds the connection open after its bytes, so no "down" line of a closed connection
  // gets into the list.
  FakeDaemon daemon(DaemonBytes(), FakeDaemon::Ending::kHold);
  RecordingFeed feed;
  DaemonSource source(At(daemon.port()), &feed);
  source.Start();
  // The loss is the last record sent, so once its line is there every earlier one is too.
  ASSERT_GE(feed.WaitFor("loss"), 0);
  source.Stop();
  // The whole list is compared, so order counts as well. Stream 9 makes the channels be told again
  // just before its first message, and its bytes 1, 2, 3 appear as base64 "AQID". The log line
  // loses its newline, and its 500 microseconds become nsec 500000.
  const std::vector<std::string> want = {
      "up connected to the daemon at 127.0.0.1:" + std::to_string(daemon.port()),
      "channels imu/accel(imu_node 1234) log(logger 99)",
      "message 77 " + std::to_string(kUtcNs + 250'000) + R"( {"seq":7,"ax":0.5})",
      "message 5 " + std::to_string(kUtcNs + 500'000) +
          R"( {"timestamp":{"sec":1800000000,"nsec":500000},"level":2,"message":"hello",)"
          R"("name":"log","file":"","line":0})",
      "channels imu/accel(imu_node 1234) log(logger 99) stream/9",
      "message 9 " + std::to_string(kUtcNs + 600'000) + R"( {"size":3,"data":"AQID"})",
      "loss 77 3 3",
  };
  EXPECT_EQ(feed.Lines(), want);
}

TEST(DaemonSource, ADaemonThatGoesIsToldAndReconnectedTo) {
  // Held by pointer so that the test can destroy this daemon and later put another on the same
  // port.
  auto daemon = std::make_unique<FakeDaemon>(DaemonBytes(), FakeDaemon::Ending::kClose);
  const uint16_t port = daemon->port();
  RecordingFeed feed;
  DaemonSource source(At(port), &feed);
  source.Start();
  const int down = feed.WaitFor("down ");
  ASSERT_GE(down, 0);
  EXPECT_EQ(feed.Lines()[static_cast<size_t>(down)],
            "down lost the daemon at 127.0.0.1:" + std::to_string(port) +
                ": closed by the daemon; reconnecting");
  // While nothing listens, the refusal is told once, however often it is
  // tried.
  daemon.reset();
  std::this_thread::sleep_for(1500ms);
  const auto lines = feed.Lines();
  const size_t refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Connection refused") != std::string::npos;
  });
  EXPECT_LE(refusals, 1u);
  daemon = std::make_unique<FakeDaemon>(DaemonBytes(), FakeDaemon::Ending::kHold, port);
  // The search starts at the "down" line; from 0 it would find the first connection's "up" and
  // pass without any reconnection.
  const int up = feed.WaitFor("up ", static_cast<size_t>(down));
  ASSERT_GE(up, 0) << "no reconnection";
  // The new connection starts afresh: its catalog is told again.
  EXPECT_GE(feed.WaitFor("channels", static_cast<size_t>(up)), up);
  // Refused attempts do not count: the counter rises only in Connected, once for each of the two
  // daemons.
  EXPECT_EQ(source.connections(), 2u);
  source.Stop();
}

// A sink that watches the source notes each call on the feed's list, so that
// the test sees it comes before the feed's.
class ObservingSink : public host::PacketSink {
 public:
  explicit ObservingSink(RecordingFeed* feed) : feed_(feed) {}
  void OnConnect(const std::string& peer) override { feed_->Note("sink connect " + peer); }
  void OnCatalog(const host::Session& session) override {
    feed_->Note("sink catalog " + std::to_string(session.catalog().size()));
  }
  // The receive time cannot be known beforehand, so the note says only whether one was given: "
  // at" for a positive time, " ?" for zero.
  void OnPacket(const host::SessionPacket& p, uint64_t recvMicros) override {
    feed_->Note("sink packet " + std::to_string(p.packet.stream) + (recvMicros > 0 ? " at" : " ?"));
  }
  void OnLoss(const host::LossEvent& e) override {
    feed_->Note("sink loss " + std::to_string(e.wire) + " " + std::to_string(e.lostSince));
  }
  // Flushes are counted rather than noted, because their number depends on how TCP splits the
  // bytes into reads. The count is atomic, as the source's thread writes it and the test may read
  // it.
  void Flush() override { flushes_.fetch_add(1); }
  int flushes() const { return flushes_.load(); }

 private:
  RecordingFeed* feed_;
  std::atomic<int> flushes_{0};
};

TEST(DaemonSource, AnObservingSinkSeesEachConnectionPacketAndLossBeforeTheFeed) {
  FakeDaemon daemon(DaemonBytes(), FakeDaemon::Ending::kHold);
  RecordingFeed feed;
  // Declared before the source, and so destroyed after it, as the options require of a sink.
  ObservingSink sink(&feed);
  DaemonSourceOptions options = At(daemon.port());
  options.observe = &sink;
  DaemonSource source(std::move(options), &feed);
  source.Start();
  ASSERT_GE(feed.WaitFor("loss"), 0);
  source.Stop();
  const std::string peer = "127.0.0.1:" + std::to_string(daemon.port());
  std::vector<std::string> order;  // the feed's lines cut to their first word
  for (const std::string& line : feed.Lines()) {
    // Sink notes stay whole, while feed lines shrink to their kind; this test is about order, and
    // the feed's contents are compared in the first one.
    order.push_back(line.rfind("sink ", 0) == 0 ? line : line.substr(0, line.find(' ')));
  }
  // The second "channels" has no "sink catalog" before it: it comes from the unnamed stream 9, not
  // from a new catalog, and so follows that packet's note.
  const std::vector<std::string> want = {
      "sink connect " + peer, "up",      "sink catalog 2", "channels",
      "sink packet 77 at",    "message", "sink packet 5 at", "message",
      "sink packet 9 at",     "channels", "message",       "sink loss 77 3",
      "loss",
  };
  EXPECT_EQ(order, want);
  EXPECT_GE(sink.flushes(), 1) << "the sink is flushed after each read";
}

}  // namespace
}  // namespace quorl::foxglove

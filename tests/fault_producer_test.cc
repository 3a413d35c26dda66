// Producer processes that die: killed in the middle of a write, or
// restarted again and again. The daemon keeps running and its host keeps
// getting intact packets, in order per producer incarnation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "quorl/producer.h"
#include "tests/support/fault_host.h"
#include "tests/support/fault_process.h"

namespace quorl::fault {
namespace {

// A host that reads on a thread of its own until Finish().
class BackgroundHost {
 public:
  explicit BackgroundHost(uint16_t port) : fd_(ConnectHostWhenAccepted(port)) {
    if (fd_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~BackgroundHost() { Finish(); }
  bool Connected() const { return fd_ >= 0; }
  uint64_t Packets() const { return packets_.load(); }
  // Stops reading; the checker may be looked at afterwards.
  StreamChecker& Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return checker_;
  }

 private:
  void Run() {
    uint8_t buf[65536];
    while (!stop_.load() && !checker_.FormatError()) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      checker_.Feed(buf, static_cast<size_t>(n));
      packets_ = checker_.packets;
    }
  }

  int fd_;
  StreamChecker checker_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> packets_{0};
  std::thread thread_;
};

void ExpectIntact(const StreamChecker& c) {
  EXPECT_FALSE(c.FormatError()) << c.ErrorMessage();
  EXPECT_EQ(c.corrupt, 0u);
  EXPECT_EQ(c.outOfOrder, 0u);
}

// Waits until the newest region of `type` (the producer's, registered last)
// holds a packet on `stream`: the producer has written, not only started.
bool HasWritten(const Daemon& daemon, int32_t type, int32_t stream) {
  BusRegion region(daemon.bus(), type);
  for (int64_t end = NowMillis() + 5000; NowMillis() < end; usleep(1000)) {
    if (region.Newest(stream) > 0) return true;
  }
  return false;
}

bool Seen(const StreamChecker& c, uint8_t stream, uint32_t incarnation) {
  return c.last.count(OrderKey(stream, incarnation << kIncarnationShift)) != 0;
}

TEST(FaultProducer, ProducerKilledInTheMiddleOfWritingLeavesTheDaemonRunningAndItsPacketsIntact) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  BackgroundHost host(daemon.port());
  ASSERT_TRUE(host.Connected());
  constexpr int kKills = 10;
  for (int i = 0; i < kKills; ++i) {
    // Packets of up to 100000 bytes, written without pause: the copy of
    // one takes long enough that the kill almost always lands inside it.
    ProducerProcess producer(QUORL_FAULT_PRODUCER, daemon.bus(), 4, static_cast<uint32_t>(i), 0,
                             100000, {60, 61});
    ASSERT_TRUE(producer.Published()) << producer.State();
    ASSERT_TRUE(HasWritten(daemon, 4, 60));
    usleep(static_cast<useconds_t>(10 + 17 * i) * 1000);
    EXPECT_EQ(producer.Kill(SIGKILL), 128 + SIGKILL);
  }
  // The demo streams go on, and so does the host.
  const uint64_t before = host.Packets();
  for (int64_t end = NowMillis() + 5000; host.Packets() < before + 200 && NowMillis() < end;) {
    usleep(10 * 1000);
  }
  EXPECT_TRUE(daemon.Alive());
  StreamChecker& c = host.Finish();
  ExpectIntact(c);
  int seen = 0;
  for (int i = 0; i < kKills; ++i) seen += Seen(c, 60, static_cast<uint32_t>(i)) ? 1 : 0;
  // Each killed producer left at least its last whole packets in its ring,
  // and the daemon reads them from the region it keeps.
  EXPECT_EQ(seen, kKills) << "a killed producer's packets never reached the host";
  EXPECT_GE(c.packets, before + 200);
  EXPECT_EQ(daemon.Terminate(), 0);
}

TEST(FaultProducer, ProducerRestartedAHundredTimesIsHeardEveryTimeAndLeavesNothingBehind) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  BackgroundHost host(daemon.port());
  ASSERT_TRUE(host.Connected());
  constexpr int kRestarts = 100;
  constexpr int32_t kMaxSize = 2000;  // rings of 64 KiB: regions of 153 KiB
  int64_t rssFirst = 0;
  int fdsFirst = 0;
  for (int i = 0; i < kRestarts; ++i) {
    ProducerProcess producer(QUORL_FAULT_PRODUCER, daemon.bus(), 3, static_cast<uint32_t>(i), 2000,
                             kMaxSize, {50});
    ASSERT_TRUE(producer.Published()) << "restart " << i << ": " << producer.State();
    ASSERT_TRUE(HasWritten(daemon, 3, 50)) << "restart " << i;
    usleep(10 * 1000);
    if (i == 0) {
      rssFirst = daemon.RssKb();
      fdsFirst = daemon.OpenFds();
    }
    producer.Kill(i % 2 == 0 ? SIGKILL : SIGTERM);
  }
  usleep(100 * 1000);
  EXPECT_TRUE(daemon.Alive());
  const int64_t rssLast = daemon.RssKb();
  const int fdsLast = daemon.OpenFds();
  StreamChecker& c = host.Finish();
  ExpectIntact(c);
  int heard = 0;
  for (int i = 0; i < kRestarts; ++i) heard += Seen(c, 50, static_cast<uint32_t>(i)) ? 1 : 0;
  EXPECT_EQ(heard, kRestarts) << "some incarnations never reached the host";

  // A producer's region goes with it: its mapping, its descriptor and its
  // sources. What is left after the restarts is what one producer costs.
  const int restarts = kRestarts - 1;
  std::printf(
      "[ figures  ] after %d restarts: RSS %lld -> %lld kB (%.1f kB per restart), "
      "descriptors %d -> %d\n",
      restarts, static_cast<long long>(rssFirst), static_cast<long long>(rssLast),
      static_cast<double>(rssLast - rssFirst) / restarts, fdsFirst, fdsLast);
  EXPECT_LE(fdsLast - fdsFirst, 2) << "descriptors of dead producers are kept";
  constexpr int64_t kRegionKb = 153;  // 8 + 86816 + 65536 bytes in whole pages
  EXPECT_LE(rssLast - rssFirst, 4 * kRegionKb * kResidentPerByte + 2048)
      << "regions of dead producers are kept";
  EXPECT_EQ(daemon.Terminate(), 0);
}

// Ten thousand producers come and go (as many as fit in a bounded time),
// each registering, writing and leaving, while a host is served: the
// daemon's descriptors and memory stay where they were after the first
// hundred, and the next producer is never refused.
TEST(FaultProducer, TenThousandProducerLifetimesLeaveDescriptorsAndMemoryFlat) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  BackgroundHost host(daemon.port());
  ASSERT_TRUE(host.Connected());
  constexpr int kLifetimes = 10000;
  constexpr int kWarmUp = 100;
  const int64_t end = NowMillis() + 60000;
  int64_t rssWarm = 0;
  int fdsWarm = 0;
  int done = 0;
  for (; done < kLifetimes && NowMillis() < end; ++done) {
    std::unique_ptr<Producer> p;
    ASSERT_EQ(Producer::Create(3, 64 * 1024, &p).ToString(), "OK");
    int s = -1;
    ASSERT_TRUE(p->AddStream(70, 32 * 1024, &s).ok());
    ASSERT_EQ(p->Publish(daemon.bus()).ToString(), "OK") << "lifetime " << done;
    const uint32_t n = static_cast<uint32_t>(done);
    ASSERT_TRUE(p->WriteNow(s, &n, sizeof n).ok());
    if (done == kWarmUp) {
      rssWarm = daemon.RssKb();
      fdsWarm = daemon.OpenFds();
    }
  }
  ASSERT_GT(done, kWarmUp * 5) << "too few lifetimes in the time given to tell";
  // The last hang-up has to reach the daemon.
  int fdsLast = daemon.OpenFds();
  for (int64_t until = NowMillis() + 5000; fdsLast > fdsWarm && NowMillis() < until; usleep(10000)) {
    fdsLast = daemon.OpenFds();
  }
  const int64_t rssLast = daemon.RssKb();
  std::printf("[ figures  ] %d lifetimes: descriptors %d -> %d, RSS %lld -> %lld kB\n", done,
              fdsWarm, fdsLast, static_cast<long long>(rssWarm),
              static_cast<long long>(rssLast));
  EXPECT_LE(fdsLast, fdsWarm);
  EXPECT_LE(rssLast - rssWarm, 2048 * kResidentPerByte);
  EXPECT_TRUE(daemon.Alive());
  ExpectIntact(host.Finish());
  EXPECT_EQ(daemon.Terminate(), 0);
}

// A reader that asks for a type gets the newest region of a producer that is
// still there, never one of a producer that died.
TEST(FaultProducer, AReaderIsAnsweredWithALiveRegionNotADeadProducers) {
  Daemon daemon(WithoutDemo());
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  ProducerProcess live(QUORL_FAULT_PRODUCER, daemon.bus(), 3, 1, 1000, 64, {80});
  ASSERT_TRUE(live.Published()) << live.State();
  ASSERT_TRUE(HasWritten(daemon, 3, 80));
  {
    ProducerProcess dead(QUORL_FAULT_PRODUCER, daemon.bus(), 3, 2, 1000, 64, {81});
    ASSERT_TRUE(dead.Published()) << dead.State();
    ASSERT_TRUE(HasWritten(daemon, 3, 81));
    EXPECT_EQ(dead.Kill(SIGKILL), 128 + SIGKILL);
  }
  bool live_answers = false;
  for (int64_t end = NowMillis() + 5000; !live_answers && NowMillis() < end; usleep(10000)) {
    BusRegion region(daemon.bus(), 3);
    live_answers = region.Ok() && region.Newest(81) < 0 && region.Newest(80) > 0;
  }
  EXPECT_TRUE(live_answers) << "the dead producer's region is still handed out";
  live.Kill(SIGTERM);
  EXPECT_EQ(daemon.Terminate(), 0);
}

// What the daemon maps for producers is capped by its settings: a region
// above the cap for one region, or one that would take the total above its
// cap, is refused with the reason, and the memory of a producer that left is
// available again.
TEST(FaultProducer, RegionsBeyondTheMemoryCapsAreRefusedUntilMemoryIsGivenBack) {
  CardCopy card;
  card.Write("config/config.cfg", "producer_memory_mb = 3;\nproducer_region_mb = 2;\n");
  Daemon daemon(WithoutDemo(card.root()));
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  constexpr uint32_t kMiB = 1 << 20;
  auto publish = [&](uint32_t bytes, std::string* error) {
    std::unique_ptr<Producer> p;
    int s = -1;
    Status made = Producer::Create(3, bytes, &p);
    if (made.ok()) made = p->AddStream(90, 4096, &s);
    EXPECT_TRUE(made.ok()) << made.ToString();
    if (!made.ok()) return std::unique_ptr<Producer>();
    const Status published = p->Publish(daemon.bus());
    *error = published.Message();
    return published.ok() ? std::move(p) : std::unique_ptr<Producer>();
  };
  std::string error;
  EXPECT_EQ(publish(2 * kMiB + kMiB / 2, &error), nullptr);
  EXPECT_NE(error.find("for one region"), std::string::npos) << error;
  auto first = publish(kMiB + kMiB / 2, &error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(publish(kMiB + kMiB / 2, &error), nullptr);
  EXPECT_NE(error.find("limit of 3 MiB"), std::string::npos) << error;
  first.reset();
  std::unique_ptr<Producer> second;
  for (int64_t end = NowMillis() + 5000; second == nullptr && NowMillis() < end; usleep(10000)) {
    second = publish(kMiB + kMiB / 2, &error);
  }
  EXPECT_NE(second, nullptr) << "the first producer's memory was not given back: " << error;
  EXPECT_EQ(daemon.Terminate(), 0);
}

// A host tells streams apart by the low byte of their ids: a second live
// stream with the same low byte, or one posing as the daemon's meta stream,
// is refused with the stream that holds it named; once the holder is gone,
// its id is free.
TEST(FaultProducer, StreamIdsAHostCouldNotTellApartAreRefused) {
  Daemon daemon(WithoutDemo());
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  auto make = [&](int32_t type, std::vector<int32_t> ids) {
    std::unique_ptr<Producer> p;
    EXPECT_EQ(Producer::Create(type, 64 * 1024, &p).ToString(), "OK");
    for (int32_t id : ids) {
      int s = -1;
      EXPECT_TRUE(p->AddStream(id, 8192, &s).ok());
    }
    return p;
  };
  auto holder = make(3, {40, 41});
  ASSERT_EQ(holder->Publish(daemon.bus()).ToString(), "OK");
  struct Case {
    const char* what;
    int32_t type;
    std::vector<int32_t> ids;
    const char* text;
  } cases[] = {
      {"the same id in another region", 4, {40}, "40 is taken by a stream of a live region of type 3"},
      {"the same low byte", 6, {7, 296}, "stream id 296: a host tells streams apart"},
      {"two alike in one region", 4, {9, 265}, "another stream of this region"},
      {"the meta stream's id", 4, {191}, "the daemon's meta stream's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = make(c.type, c.ids);
    const Status published = p->Publish(daemon.bus());
    EXPECT_EQ(published.code(), Status::Code::kRefused);
    EXPECT_NE(published.message().find(c.text), std::string::npos) << published.ToString();
  }
  holder.reset();
  auto successor = make(4, {40});
  Status published = Status::Refused("not tried");
  for (int64_t end = NowMillis() + 5000; !published.ok() && NowMillis() < end; usleep(10000)) {
    successor = make(4, {40});
    published = successor->Publish(daemon.bus());
  }
  EXPECT_EQ(published.ToString(), "OK");
  EXPECT_EQ(daemon.Terminate(), 0);
}

}  // namespace
}  // namespace quorl::fault

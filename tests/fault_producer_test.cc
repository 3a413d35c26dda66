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

#include "tests/fault_host.h"
#include "tests/fault_process.h"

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

TEST(FaultProducer, ProducerRestartedAHundredTimesLeavesTheDaemonRunningAndEveryIncarnationHeard) {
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

  // Every region registered stays mapped, with its descriptor, for the
  // daemon's life: the dead producers' streams remain sources of the
  // multiplexer. Growth is that and nothing more.
  const int restarts = kRestarts - 1;
  std::printf(
      "[ figures  ] after %d restarts: RSS %lld -> %lld kB (%.1f kB per restart), "
      "descriptors %d -> %d\n",
      restarts, static_cast<long long>(rssFirst), static_cast<long long>(rssLast),
      static_cast<double>(rssLast - rssFirst) / restarts, fdsFirst, fdsLast);
  EXPECT_LE(fdsLast - fdsFirst, restarts + 2);
  constexpr int64_t kRegionKb = 153;  // 8 + 86816 + 65536 bytes in whole pages
  EXPECT_LE(rssLast - rssFirst, restarts * kRegionKb * kResidentPerByte + 2048)
      << "more than the kept regions explain";
  EXPECT_EQ(daemon.Terminate(), 0);
}

}  // namespace
}  // namespace quorl::fault

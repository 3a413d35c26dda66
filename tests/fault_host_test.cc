// Hosts that misbehave, against the real daemon over loopback: hosts that
// vanish in the middle of a block, a host that stops reading, and hosts that
// knock while another is connected.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/fault_support.h"

namespace quorl::fault {
namespace {

void ExpectIntact(const StreamChecker& c, const char* who) {
  EXPECT_FALSE(c.FormatError()) << who << ": " << c.ErrorMessage();
  EXPECT_EQ(c.corrupt, 0u) << who;
  EXPECT_EQ(c.outOfOrder, 0u) << who;
}

TEST(FaultHost, HostsThatVanishMidBlockAgainAndAgainLeaveEveryNewHostParsingFromItsFirstByte) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  // One host first, so that every descriptor the daemon keeps for good is
  // open before the count is taken.
  int warm = ConnectHostWhenAccepted(daemon.port());
  ASSERT_GE(warm, 0);
  StreamChecker warmCheck;
  ASSERT_TRUE(ReceivePackets(warm, warmCheck, 20, 5000));
  close(warm);
  usleep(100 * 1000);
  const int fdsBefore = daemon.OpenFds();

  constexpr int kHosts = 30;
  int midBlock = 0;
  for (int i = 0; i < kHosts; ++i) {
    int fd = ConnectHostWhenAccepted(daemon.port());
    ASSERT_GE(fd, 0) << "host " << i << " was never accepted";
    // Lengths that end anywhere in a block: in a header, in a record, in a
    // payload.
    const size_t want = 1 + (static_cast<size_t>(i) * 1237 + 501) % 5000;
    StreamChecker c;
    EXPECT_EQ(ReceiveBytes(fd, c, want, 5000), want) << "host " << i;
    ExpectIntact(c, "host");
    if (!c.decoder().at_boundary()) ++midBlock;
    // Half of them reset the connection, half end it in order; either way
    // they leave unread bytes behind.
    if (i % 2 == 0) {
      ResetHost(fd);
    } else {
      close(fd);
    }
  }
  EXPECT_GT(midBlock, kHosts / 2) << "the hosts did not vanish in the middle of blocks";

  int last = ConnectHostWhenAccepted(daemon.port());
  ASSERT_GE(last, 0);
  StreamChecker c;
  EXPECT_TRUE(ReceivePackets(last, c, 300, 10000));
  ExpectIntact(c, "last host");
  EXPECT_GE(c.last.size(), 4u) << "not every demo stream reached the last host";
  close(last);
  usleep(200 * 1000);
  EXPECT_TRUE(daemon.Alive());
  EXPECT_EQ(daemon.OpenFds(), fdsBefore) << "connections left descriptors behind";
  EXPECT_EQ(daemon.Terminate(), 0);
}

// Bytes queued in the host's receive buffer.
int Queued(int fd) {
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

TEST(FaultHost, HostThatStopsReadingLeavesTheLoopResponsiveProducersWritingMemoryFlatAndThenParses) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  // A small receive buffer, so that the connection fills within moments.
  int fd = ConnectHostWhenAccepted(daemon.port(), 5000, 4096);
  ASSERT_GE(fd, 0);
  StreamChecker c;
  ASSERT_TRUE(ReceivePackets(fd, c, 200, 5000));

  // The host stops reading. Once its buffer stops growing, the daemon's
  // socket and its staging fill behind it and the pump has to wait.
  int queued = -1;
  for (int64_t end = NowMillis() + 5000; NowMillis() < end;) {
    usleep(200 * 1000);
    int now = Queued(fd);
    if (now > 0 && now == queued) break;
    queued = now;
  }
  ASSERT_GT(queued, 0);
  usleep(500 * 1000);  // let the daemon's side fill up as well

  BusRegion region(daemon.bus(), 3);
  ASSERT_TRUE(region.Ok()) << "the daemon's loop did not answer the bus while the host stalled";
  EXPECT_LT(region.AnswerMillis(), 2000.0);
  std::vector<int64_t> rss;
  const int32_t newestBefore = region.Newest(11);
  for (int i = 0; i < 15; ++i) {
    rss.push_back(daemon.RssKb());
    usleep(100 * 1000);
  }
  const int32_t newestAfter = region.Newest(11);
  // Stream 11 writes 500 packets a second from a timer of the daemon's own
  // loop: it goes on while the host stalls.
  EXPECT_GT(newestAfter - newestBefore, 200) << "the producers stopped while the host stalled";
  const auto [low, high] = std::minmax_element(rss.begin(), rss.end());
  EXPECT_GT(*low, 0);
  EXPECT_LT(*high - *low, 1024) << "RSS grew while the host stalled: " << *low << " -> " << *high
                                << " kB";
  BusRegion again(daemon.bus(), 4);
  EXPECT_TRUE(again.Ok());

  // The host reads again: first what the buffers held, then new packets,
  // every one intact and in order.
  for (int64_t end = NowMillis() + 10000; c.last[11] < static_cast<uint32_t>(newestAfter) &&
                                          !c.FormatError() && NowMillis() < end;) {
    if (!ReceivePackets(fd, c, c.packets + 100, 5000)) break;
  }
  ExpectIntact(c, "resumed host");
  EXPECT_GE(c.last[11], static_cast<uint32_t>(newestAfter))
      << "the host never got the packets written during the stall";
  close(fd);
  EXPECT_EQ(daemon.Terminate(), 0);
}

TEST(FaultHost, HostThatConnectsWhileAnotherIsConnectedIsRefusedAndTheFirstLosesNothing) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  int first = ConnectHostWhenAccepted(daemon.port());
  ASSERT_GE(first, 0);
  StreamChecker c;
  ASSERT_TRUE(ReceivePackets(first, c, 50, 5000));

  std::atomic<bool> knocking{true};
  std::thread reader([&] {
    uint8_t buf[65536];
    while (knocking.load() && !c.FormatError()) {
      ssize_t n = recv(first, buf, sizeof buf, 0);
      if (n <= 0) break;
      c.Feed(buf, static_cast<size_t>(n));
    }
  });
  int accepted = 0;
  for (int i = 0; i < 40; ++i) {
    int other = ConnectHost(daemon.port());
    if (other >= 0) {
      ++accepted;
      close(other);
    }
    usleep(20 * 1000);
  }
  knocking = false;
  reader.join();
  EXPECT_EQ(accepted, 0);

  ExpectIntact(c, "first host");
  EXPECT_EQ(c.skipped, 0u) << "the first host lost packets while others knocked";
  EXPECT_GE(c.last.size(), 4u);
  // The first host's connection still carries packets.
  const uint64_t before = c.packets;
  EXPECT_TRUE(ReceivePackets(first, c, before + 100, 5000));
  ExpectIntact(c, "first host");
  close(first);
  // The refusals were for the first host's sake only.
  int next = ConnectHostWhenAccepted(daemon.port());
  EXPECT_GE(next, 0);
  if (next >= 0) close(next);
  EXPECT_EQ(daemon.Terminate(), 0);
}

}  // namespace
}  // namespace quorl::fault

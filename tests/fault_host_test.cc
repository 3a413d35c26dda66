// Hosts that misbehave, against the real daemon over loopback: hosts that
// vanish in the middle of a block, a host that stops reading, and hosts that
// knock while another is connected.
#include "tests/support/fault_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/fault_process.h"

namespace quorl::fault {
namespace {

void ExpectIntact(const StreamChecker& c, const char* who) {
  EXPECT_FALSE(c.FormatError()) << who << ": " << c.ErrorMessage();
  EXPECT_EQ(c.corrupt, 0u) << who;
  EXPECT_EQ(c.outOfOrder, 0u) << who;
}

TEST(FaultHost,
     HostsThatVanishMidBlockAgainAndAgainLeaveEveryNewHostParsingFromItsFirstByteAndNothingBehind) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  constexpr int kHosts = 40;
  // Descriptors and memory are counted once the first ten hosts have come
  // and gone, so that everything the daemon keeps for good (and whatever
  // its allocator keeps at hand) is in place.
  constexpr int kCountFrom = 10;
  int fdsBefore = 0;
  int64_t rssBefore = 0;
  int midBlock = 0;
  for (int i = 0; i < kHosts; ++i) {
    if (i == kCountFrom) {
      usleep(100 * 1000);
      fdsBefore = daemon.OpenFds();
      rssBefore = daemon.PrivateRssKb();
    }
    if (i % 5 == 4) {
      // Gone at once, maybe before the daemon took it from the backlog.
      int gone = ConnectHost(daemon.port());
      if (gone >= 0) ResetHost(gone);
    }
    int fd = ConnectHostWhenAccepted(daemon.port());
    ASSERT_GE(fd, 0) << "host " << i << " was never accepted";
    // Lengths that end anywhere in a block: in a header, in a record, in a
    // payload; and every fifth host leaves before reading anything.
    const size_t want = i % 5 == 3 ? 0 : 1 + (static_cast<size_t>(i) * 1237 + 501) % 5000;
    StreamChecker c;
    EXPECT_EQ(ReceiveBytes(fd, c, want, 5000), want) << "host " << i;
    ExpectIntact(c, "host");
    if (!c.decoder().atBoundary()) ++midBlock;
    // Half of them reset the connection, half end it in order; either way
    // they leave unread bytes behind.
    if (i % 2 == 0) {
      ResetHost(fd);
    } else {
      close(fd);
    }
  }
  EXPECT_GE(midBlock, kHosts / 2) << "the hosts did not vanish in the middle of blocks";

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
  EXPECT_GT(rssBefore, 0);
  // ThreadSanitizer's own allocator grows with the connections' threads'
  // work: its builds get kResidentPerByte times the room.
  EXPECT_LT(daemon.PrivateRssKb() - rssBefore, 1024 * kResidentPerByte)
      << "connections left memory behind";
  EXPECT_EQ(daemon.Terminate(), 0);
}

// Waits until the daemon's send queue toward the host is the same in two
// readings `gapMs` apart; returns it (-1 when it never settles).
int64_t SettledSendQueue(uint16_t daemonPort, uint16_t hostPort, int gapMs, int timeoutMs) {
  int64_t before = -2;
  for (int64_t end = NowMillis() + timeoutMs; NowMillis() < end;) {
    usleep(static_cast<useconds_t>(gapMs) * 1000);
    const int64_t now = SendQueue(daemonPort, hostPort);
    if (now > 0 && now == before) return now;
    before = now;
  }
  return -1;
}

TEST(FaultHost,
     HostThatStopsReadingLeavesTheLoopResponsiveProducersWritingMemoryFlatAndThenParses) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  // About 20 MB/s besides the demo streams, so that the connection fills
  // within moments.
  ProducerProcess producer(QUORL_FAULT_PRODUCER, daemon.bus(), 6, 0, 20000, 2000, {70});
  ASSERT_TRUE(producer.Published()) << producer.State();
  int fd = ConnectHostWhenAccepted(daemon.port(), 5000, 4096);
  ASSERT_GE(fd, 0);
  StreamChecker c;
  ASSERT_TRUE(ReceivePackets(fd, c, 200, 5000));

  // The host stops reading. The daemon's socket fills, then its staging
  // behind it; from then on the pump waits and the send queue stays put.
  const int64_t full = SettledSendQueue(daemon.port(), LocalPort(fd), 300, 5000);
  ASSERT_GT(full, 0) << "the daemon's send buffer never filled";

  BusRegion own(daemon.bus(), 3);       // the demo streams 10 and 11
  BusRegion external(daemon.bus(), 6);  // the newest of type 6: the producer's
  ASSERT_TRUE(own.Ok()) << "the daemon's loop did not answer the bus while the host stalled";
  ASSERT_TRUE(external.Ok());
  EXPECT_LT(own.AnswerMillis(), 2000.0);
  std::vector<int64_t> rss;
  const int32_t demoBefore = own.Newest(11);
  const int32_t externalBefore = external.Newest(70);
  for (int i = 0; i < 15; ++i) {
    rss.push_back(daemon.RssKb());
    usleep(100 * 1000);
  }
  const int32_t demoAfter = own.Newest(11);
  const int32_t externalAfter = external.Newest(70);
  EXPECT_EQ(SendQueue(daemon.port(), LocalPort(fd)), full) << "the stalled host got bytes";
  // Stream 11 writes 500 packets a second on a timer of the daemon's loop,
  // stream 70 20000 a second in a process of its own: both go on.
  EXPECT_GT(demoAfter - demoBefore, 200) << "the daemon's loop stopped while the host stalled";
  EXPECT_GT(externalAfter - externalBefore, 5000) << "the producer was blocked";
  const auto [low, high] = std::minmax_element(rss.begin(), rss.end());
  EXPECT_GT(*low, 0);
  EXPECT_LT(*high - *low, 1024) << "RSS grew while the host stalled: " << *low << " -> " << *high
                                << " kB";
  BusRegion again(daemon.bus(), 4);
  EXPECT_TRUE(again.Ok());

  // The host reads again: first what the buffers held, then packets
  // written during the stall, every one intact and in order.
  for (int64_t end = NowMillis() + 10000; (c.last[11] < static_cast<uint32_t>(demoAfter) ||
                                           c.last[70] < static_cast<uint32_t>(externalAfter)) &&
                                          !c.FormatError() && NowMillis() < end;) {
    if (!ReceivePackets(fd, c, c.packets + 100, 5000)) break;
  }
  ExpectIntact(c, "resumed host");
  EXPECT_GE(c.last[11], static_cast<uint32_t>(demoAfter)) << "the pump did not resume";
  EXPECT_GE(c.last[70], static_cast<uint32_t>(externalAfter)) << "the pump did not resume";
  EXPECT_GT(c.skipped, 0u) << "the rings should have overwritten what the host missed";

  // Stalled once more, the host goes away; the held send fails and the
  // next host is served from its first byte.
  EXPECT_GT(SettledSendQueue(daemon.port(), LocalPort(fd), 300, 5000), 0);
  ResetHost(fd);
  int next = ConnectHostWhenAccepted(daemon.port());
  ASSERT_GE(next, 0);
  StreamChecker n;
  EXPECT_TRUE(ReceivePackets(next, n, 500, 5000));
  ExpectIntact(n, "next host");
  close(next);
  EXPECT_EQ(daemon.Terminate(), 0);
}

TEST(FaultHost, HostThatConnectsWhileAnotherIsConnectedIsClosedAtOnceAndTheFirstLosesNothing) {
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
  // Each knock is taken and closed at once, with nothing sent: never left
  // in the backlog, never reset.
  int servedBytes = 0, turnedAway = 0;
  for (int i = 0; i < 40; ++i) {
    int other = ConnectHost(daemon.port());
    ASSERT_GE(other, 0) << "the port was not the daemon's";
    pollfd p{other, POLLIN, 0};
    uint8_t buf[16];
    if (poll(&p, 1, 1000) == 1) {
      ssize_t n = recv(other, buf, sizeof buf, 0);
      if (n == 0) ++turnedAway;
      if (n > 0) servedBytes += static_cast<int>(n);
    }
    close(other);
    usleep(20 * 1000);
  }
  knocking = false;
  reader.join();
  EXPECT_EQ(servedBytes, 0);
  EXPECT_EQ(turnedAway, 40);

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

// The daemon's network life as a user meets it, against the real binary over
// loopback: start-up failures, listens that keep failing, hosts that stall,
// half-close or knock while another is served, and SIGHUP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fault_host.h"
#include "tests/support/fault_process.h"

namespace quorl::fault {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A loopback TCP socket bound to an ephemeral port; listening if asked.
int BoundSocket(bool listening, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || (listening && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Whether the daemon closes a newly connected host at once with nothing sent.
bool TurnedAway(uint16_t port) {
  int fd = ConnectHost(port);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  uint8_t byte;
  bool away = poll(&p, 1, 2000) == 1 && recv(fd, &byte, 1, 0) == 0;
  close(fd);
  return away;
}

TEST(FaultNet, ADaemonThatCannotListenSaysWhereAndWhyInOneLineAndExitsOne) {
  Daemon first;
  ASSERT_TRUE(first.Started()) << first.Error();
  uint16_t listening = 0, bound = 0;
  int plain = BoundSocket(true, &listening);
  int quiet = BoundSocket(false, &bound);
  ASSERT_GE(plain, 0);
  ASSERT_GE(quiet, 0);
  struct Case {
    const char* name;
    std::string bind;
    std::string port;
    std::string line;
  } cases[] = {
      {"port of another daemon", "127.0.0.1", std::to_string(first.port()),
       "quorl: cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
           ": Address already in use"},
      {"port of a listening socket", "127.0.0.1", std::to_string(listening),
       "quorl: cannot listen on 127.0.0.1:" + std::to_string(listening) +
           ": Address already in use"},
      {"port of a bound socket", "127.0.0.1", std::to_string(bound),
       "quorl: cannot listen on 127.0.0.1:" + std::to_string(bound) + ": Address already in use"},
      // Documentation addresses: never this machine's. Only bound, never sent to.
      {"an address the machine lacks", "192.0.2.1", "0",
       "quorl: cannot listen on 192.0.2.1:0: Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DaemonOptions o;
    o.bind = c.bind;
    o.port = c.port;
    o.stderrPath = dir.path() + "/stderr";
    Daemon d(o);
    EXPECT_FALSE(d.Started());
    EXPECT_EQ(d.WaitExit(5000), 1);
    EXPECT_EQ(ReadText(o.stderrPath), c.line + "\n");
    EXPECT_TRUE(d.StartupLines().empty()) << d.StartupLines()[0];
    EXPECT_FALSE(std::filesystem::exists(d.bus())) << "the bus socket was left behind";
  }
  close(plain);
  close(quiet);
  EXPECT_TRUE(first.Alive());
  EXPECT_EQ(first.Terminate(), 0);
}

// Accepting needs a descriptor: with none left, every listen fails, and the
// host waits in the backlog. The daemon retries at a pace, and stops at once.
TEST(FaultNet, ListensThatKeepFailingArePacedAndSigtermStillStopsTheDaemonAtOnce) {
  TempDir dir;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (UBSan tests memory
  // through a pipe at every dynamic type check, and reports each failure to
  // make one as an error), so this cannot run out of them: the release and
  // TSan builds run it.
  GTEST_SKIP() << "a sanitizer runtime cannot run without descriptors";
#endif
  DaemonOptions o;
  o.demo = false;  // an idle daemon: any CPU it uses is the retrying
  o.stderrPath = dir.path() + "/stderr";
  Daemon d(o);
  ASSERT_TRUE(d.Started()) << d.Error();
  // The lowest free descriptor once it stays put: a loaded machine may still
  // be finishing the daemon's start when it says it listens.
  int lowest = d.LowestFreeFd();
  for (int i = 0; i < 50; ++i) {
    usleep(50 * 1000);
    const int again = d.LowestFreeFd();
    if (again == lowest) break;
    lowest = again;
  }
  ASSERT_GT(lowest, 0);
  rlimit restored{};
  ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &restored), 0);
  const rlimit none{static_cast<rlim_t>(lowest), restored.rlim_max};  // the hard limit stays
  ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &none, nullptr), 0);

  int host = ConnectHost(d.port());  // into the backlog; the daemon cannot take it
  ASSERT_GE(host, 0);
  const char* kFailed = "EchoServer::ListenCont() : FAILED. listenMsg->error";
  // The first failure, on a loaded machine within a few seconds.
  for (int64_t end = NowMillis() + 5000;
       NowMillis() < end && Count(ReadText(o.stderrPath), kFailed) == 0;) {
    usleep(20 * 1000);
  }
  const size_t first = Count(ReadText(o.stderrPath), kFailed);
  ASSERT_GE(first, 1u) << ReadText(o.stderrPath);
  const int64_t ticks = d.CpuTicks();
  const int64_t start = NowMillis();
  usleep(1600 * 1000);
  const int64_t spent = d.CpuTicks() - ticks;
  const int64_t elapsedMs = NowMillis() - start;
  const std::string log = ReadText(o.stderrPath);
  // Retried, logged at most once a second: at most two more in 1.6 s.
  const size_t failed = Count(log, kFailed) - first;
  EXPECT_LE(failed, 2u) << log;
  EXPECT_NE(log.find("Too many open files"), std::string::npos) << log;
  // Ticks are 10 ms: a spinning daemon would show about 160.
  EXPECT_LT(spent * 10, elapsedMs / 5) << "the daemon is busy while the listen fails";
  EXPECT_TRUE(d.Alive());

  // Descriptors again: the next retry takes the waiting host.
  ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &restored, nullptr), 0);
  for (int64_t end = NowMillis() + 8000; NowMillis() < end && !TurnedAway(d.port());) {
    usleep(50 * 1000);
  }
  EXPECT_TRUE(TurnedAway(d.port())) << "the waiting host was never taken";

  ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  close(host);
  int second = ConnectHost(d.port());  // fails again once the first is gone
  usleep(300 * 1000);
  const int64_t asked = NowMillis();
  ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.WaitExit(5000), 0);
  const int64_t stopMs = NowMillis() - asked;
  EXPECT_LT(stopMs, 1000) << "SIGTERM took " << stopMs << " ms";
  RecordProperty("stopMillis", std::to_string(stopMs));
  EXPECT_FALSE(std::filesystem::exists(d.bus()));
  if (second >= 0) close(second);
}

struct Stall {
  const char* name;
  size_t readFirst;  // packets the host reads before it falls silent
};

TEST(FaultNet, AHostThatTakesNoByteForTheTimeoutIsDroppedWithALineAndTheNextIsServed) {
  const Stall stalls[] = {{"stops reading", 50}, {"silent from its connect", 0}};
  for (const Stall& s : stalls) {
    SCOPED_TRACE(s.name);
    CardCopy card;
    card.Write("config/wavelan.cfg", "SenderID = 1; OutputOn = 1; HostTimeoutMs = 400;");
    TempDir dir;
    DaemonOptions o;
    o.card = card.root();
    o.stderrPath = dir.path() + "/stderr";
    Daemon d(o);
    ASSERT_TRUE(d.Started()) << d.Error();
    int stalled = ConnectHostWhenAccepted(d.port(), 5000, 4096);
    ASSERT_GE(stalled, 0);
    StreamChecker c;
    if (s.readFirst > 0) {
      ASSERT_TRUE(ReceivePackets(stalled, c, s.readFirst, 5000));
    }
    const int64_t silent = NowMillis();

    int next = ConnectHostWhenAccepted(d.port(), 10000);
    ASSERT_GE(next, 0) << "the stalled host kept the slot";
    const int64_t freedMs = NowMillis() - silent;
    EXPECT_GE(freedMs, 350) << "dropped before its timeout";
    StreamChecker n;
    EXPECT_TRUE(ReceivePackets(next, n, 300, 5000));
    EXPECT_FALSE(n.FormatError()) << n.ErrorMessage();
    EXPECT_EQ(n.corrupt, 0u);
    const std::string log = ReadText(o.stderrPath);
    EXPECT_EQ(Count(log, "took no byte for"), 1u) << log;
    EXPECT_NE(log.find("quorl: host 127.0.0.1:" + std::to_string(LocalPort(stalled))),
              std::string::npos)
        << log;
    close(next);
    close(stalled);
    EXPECT_EQ(d.Terminate(), 0);
  }
}

// Reads `bytes` every `gapMs` for `forMs`; false when the connection ended.
bool ReadSlowly(int fd, StreamChecker& c, size_t bytes, int gapMs, int forMs) {
  for (int64_t end = NowMillis() + forMs; NowMillis() < end;) {
    if (ReceiveBytes(fd, c, bytes, 2000) != bytes) return false;
    usleep(static_cast<useconds_t>(gapMs) * 1000);
  }
  return true;
}

TEST(FaultNet, SlowAndHalfClosedHostsKeepTheirSlotAndTheirPackets) {
  CardCopy card;
  card.Write("config/wavelan.cfg", "SenderID = 1; OutputOn = 1; HostTimeoutMs = 300;");
  Daemon d(CardOptions(card));
  ASSERT_TRUE(d.Started()) << d.Error();

  // A reader far slower than the demo writes: its window shuts between reads.
  int slow = ConnectHostWhenAccepted(d.port(), 5000, 4096);
  ASSERT_GE(slow, 0);
  StreamChecker c;
  EXPECT_TRUE(ReadSlowly(slow, c, 2048, 100, 1500)) << "a slow reader was dropped";
  EXPECT_TRUE(TurnedAway(d.port())) << "the slow reader lost its slot";
  EXPECT_FALSE(c.FormatError()) << c.ErrorMessage();
  close(slow);

  // A host that ends its own stream at once, as `nc -N` does, and reads on.
  int half = ConnectHostWhenAccepted(d.port(), 5000);
  ASSERT_GE(half, 0);
  ASSERT_EQ(shutdown(half, SHUT_WR), 0);
  StreamChecker h;
  const int64_t start = NowMillis();
  EXPECT_TRUE(ReceivePackets(half, h, 500, 5000));
  usleep(500 * 1000);  // beyond the host timeout, and past many sends
  const uint64_t before = h.packets;
  EXPECT_TRUE(ReceivePackets(half, h, before + 500, 5000)) << "the half-closed host was dropped";
  EXPECT_GT(NowMillis() - start, 500);
  EXPECT_FALSE(h.FormatError()) << h.ErrorMessage();
  EXPECT_EQ(h.corrupt, 0u);
  EXPECT_EQ(h.outOfOrder, 0u);
  EXPECT_TRUE(TurnedAway(d.port()));
  close(half);
  EXPECT_EQ(d.Terminate(), 0);
}

// quorl-recv, run to its end; standard error in a file.
struct Recv {
  int status = -1;
  std::vector<std::string> out;
  std::string err;
};

std::unique_ptr<support::ChildProcess> StartRecv(const TempDir& dir, uint16_t port,
                                               std::vector<std::string> args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", dir.path() + "/err",
                                   QUORL_RECV_BINARY, "127.0.0.1", "--port", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  return support::ChildProcess::Start(argv, &error);
}

Recv Finish(const TempDir& dir, support::ChildProcess& child, int timeoutMs) {
  Recv r;
  std::string line;
  for (int64_t end = NowMillis() + timeoutMs; NowMillis() < end;) {
    if (!child.ReadLine(static_cast<int>(end - NowMillis()), &line)) break;
    r.out.push_back(line);
  }
  if (!child.Wait(2000, &r.status)) child.Stop(0);
  r.err = ReadText(dir.path() + "/err");
  return r;
}

TEST(FaultNet, ASecondHostIsClosedAtOnceAndQuorlRecvSaysWhyOrWaitsForTheSlot) {
  Daemon d;
  ASSERT_TRUE(d.Started()) << d.Error();
  int first = ConnectHostWhenAccepted(d.port());
  ASSERT_GE(first, 0);
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    uint8_t buf[65536];
    while (reading && recv(first, buf, sizeof buf, 0) > 0) {
    }
  });

  TempDir once;
  auto plain = StartRecv(once, d.port(), {"--jsonl", "--count", "5"});
  ASSERT_TRUE(plain);
  const Recv refused = Finish(once, *plain, 5000);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.empty());
  EXPECT_NE(refused.err.find("another host is connected"), std::string::npos) << refused.err;

  TempDir waiting;
  auto patient = StartRecv(waiting, d.port(), {"--jsonl", "--count", "50", "--reconnect"});
  ASSERT_TRUE(patient);
  usleep(1500 * 1000);  // several attempts, each turned away
  reading = false;
  shutdown(first, SHUT_RDWR);
  reader.join();
  close(first);
  const Recv served = Finish(waiting, *patient, 10000);
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out.size(), 50u);
  EXPECT_EQ(Count(served.err, "another host is connected"), 1u) << served.err;
  EXPECT_EQ(d.Terminate(), 0);
}

TEST(FaultNet, SighupReadsTheSettingsAgainAndTheDaemonServesOn) {
  CardCopy card;
  TempDir dir;
  DaemonOptions o;
  o.card = card.root();
  o.stderrPath = dir.path() + "/stderr";
  Daemon d(o);
  ASSERT_TRUE(d.Started()) << d.Error();
  int fd = ConnectHostWhenAccepted(d.port());
  ASSERT_GE(fd, 0);
  StreamChecker c;
  ASSERT_TRUE(ReceivePackets(fd, c, 100, 5000));
  EXPECT_EQ(c.senders.count(77), 0u);

  card.Write("config/wavelan.cfg", "SenderID = 77;");
  ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
  for (int64_t end = NowMillis() + 5000; c.senders.count(77) == 0 && NowMillis() < end;) {
    if (!ReceivePackets(fd, c, c.packets + 50, 2000)) break;
  }
  EXPECT_GT(c.senders.count(77), 0u) << "SIGHUP did not apply the new SenderID";
  EXPECT_FALSE(c.FormatError()) << c.ErrorMessage();
  EXPECT_EQ(c.outOfOrder, 0u);
  EXPECT_TRUE(d.Alive());
  EXPECT_TRUE(std::filesystem::exists(d.bus()));
  EXPECT_NE(ReadText(o.stderrPath).find("SIGHUP: settings read again: SenderID 77"),
            std::string::npos);
  close(fd);
  EXPECT_EQ(d.Terminate(), 0);
  EXPECT_FALSE(std::filesystem::exists(d.bus()));
}

}  // namespace
}  // namespace quorl::fault

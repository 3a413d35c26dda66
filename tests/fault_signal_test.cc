// Stopping the daemon while packets flow: SIGTERM (and SIGINT) end it
// cleanly and at once, with exit code 0 and no error line, at any moment of
// its work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/fault_host.h"
#include "tests/support/fault_process.h"

namespace quorl::fault {
namespace {

struct Stop {
  const char* name;
  int signal;
  int afterMillis;  // of traffic before the signal
  bool hostReads;   // false: the host stalls, so the pump waits on a held send
};

TEST(FaultSignal, SigtermWhileTrafficFlowsExitsCleanlyWithCodeZero) {
  const Stop stops[] = {
      {"SIGTERM at once", SIGTERM, 0, true},
      {"SIGTERM after 150 ms", SIGTERM, 150, true},
      {"SIGTERM after 400 ms", SIGTERM, 400, true},
      {"SIGTERM with a stalled host", SIGTERM, 300, false},
      {"SIGINT after 200 ms", SIGINT, 200, true},
  };
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.name);
    TempDir logDir;
    DaemonOptions options;
    options.stderrPath = logDir.path() + "/stderr";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Started()) << daemon.Error();
    // A producer process besides the demo streams, writing all along.
    ProducerProcess producer(QUORL_FAULT_PRODUCER, daemon.bus(), 4, 0, 5000, 1500, {80, 81});
    ASSERT_TRUE(producer.Published()) << producer.State();
    int fd = ConnectHostWhenAccepted(daemon.port(), 5000, s.hostReads ? 0 : 4096);
    ASSERT_GE(fd, 0);
    StreamChecker c;
    ASSERT_TRUE(ReceivePackets(fd, c, 50, 5000));

    const uint64_t before = c.packets;
    std::atomic<uint64_t> received{before};
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      uint8_t buf[65536];
      while (s.hostReads && !c.FormatError()) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        c.Feed(buf, static_cast<size_t>(n));
        received = c.packets;
      }
      ended = true;
    });
    usleep(static_cast<useconds_t>(s.afterMillis) * 1000);
    const uint64_t atSignal = received.load();
    const int64_t signalled = NowMillis();
    ASSERT_EQ(kill(daemon.pid(), s.signal), 0);
    EXPECT_EQ(daemon.WaitExit(), 0);
    // Far more than it takes (a few milliseconds), far less than a queue
    // that is waited for to empty under load.
    EXPECT_LT(NowMillis() - signalled, 1000) << "the stop was not prompt";
    std::ifstream log(options.stderrPath);
    for (std::string line; std::getline(log, line);) ADD_FAILURE() << "logged at the stop: " << line;
    reader.join();
    EXPECT_TRUE(ended.load());
    if (s.hostReads) {
      // The stream ran up to the signal, and what arrived parses; only its
      // very end may be cut short.
      EXPECT_TRUE(s.afterMillis == 0 || atSignal > before) << "no traffic before the signal";
      EXPECT_TRUE(s.afterMillis == 0 || c.last.count(OrderKey(80, 0)) != 0)
          << "the producer's packets did not flow";
      EXPECT_FALSE(c.FormatError()) << c.ErrorMessage();
      EXPECT_EQ(c.corrupt, 0u);
      EXPECT_EQ(c.outOfOrder, 0u);
    }
    // The bus socket file went with the daemon; the producer outlives it.
    EXPECT_FALSE(std::filesystem::exists(daemon.bus()));
    EXPECT_EQ(producer.Kill(SIGTERM), 0);
    close(fd);
  }
}

}  // namespace
}  // namespace quorl::fault

// The stack's writer thread against real loopback hosts: order and
// completeness of what it sends, a host that stalls or resets, and taking the
// writer off a socket that is being closed.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tcp_stack_fixture.h"

namespace quorl {
namespace {

using Clock = std::chrono::steady_clock;

// A host on a thread of its own: reads the test stream and checks every
// byte, pausing after every few reads so that the socket fills (a slow
// host). It can be paused, and can reset the connection once it has read
// `resetAfter` bytes (it then closes the descriptor).
class Host {
 public:
  explicit Host(int fd, uint64_t resetAfter = 0) : fd_(fd), resetAfter_(resetAfter) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Host() {
    stop_ = true;
    thread_.join();
  }
  // Returns once the thread reads nothing more; false if it did not stop.
  bool Pause() {
    pause_ = true;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!paused_ && !ended_ && Clock::now() < deadline) std::this_thread::yield();
    return paused_ || ended_;
  }
  void Resume() { pause_ = false; }
  uint64_t Received() const { return received_; }
  bool Exact() const { return !mismatch_; }
  bool Ended() const { return ended_; }  // end of stream, an error, or its own reset

 private:
  void Run() {
    uint8_t buf[16384];
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (int reads = 0; !stop_ && Clock::now() < deadline;) {
      if (pause_) {
        paused_ = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      paused_ = false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      uint64_t at = received_;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != StreamByte(at + static_cast<uint64_t>(i))) mismatch_ = true;
      }
      received_ = at + static_cast<uint64_t>(n);
      if (resetAfter_ != 0 && received_ >= resetAfter_) {
        linger reset{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd_);
        break;
      }
      if (++reads % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ended_ = true;
  }

  int fd_;
  uint64_t resetAfter_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> pause_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> mismatch_{false};
  std::atomic<uint64_t> received_{0};
};

// A small send buffer on the stack's end of the connection: the writer then
// finds the socket full long before it has sent a staging buffer.
void ShrinkSendBuffer(int client) {
  int fd = FindServerSocket(client);
  ASSERT_GE(fd, 0);
  int size = 4096;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
}

// Bytes in a socket's send queue (not yet acknowledged) or receive queue.
int Queued(int fd, unsigned long request) {
  int n = 0;
  return ioctl(fd, request, &n) == 0 ? n : -1;
}

using TCPStackWriterTest = TCPStackTest;

TEST_F(TCPStackWriterTest, MegabytesSentAsFastAsCompletionsAllowReachASlowHostCompleteAndInOrder) {
  Start();
  int client;
  Accept(&client, "127.0.0.1", 4096);
  ASSERT_NO_FATAL_FAILURE(ShrinkSendBuffer(client));
  constexpr uint64_t kBlocks = 16 * 1024;  // 16 MiB
  Host host(client);
  module.blocksWanted = kBlocks;
  module.SendNext();
  ASSERT_TRUE(RunUntil([&] { return host.Received() >= kBlocks * kBlock || host.Ended(); }))
      << host.Received() << " bytes arrived";
  EXPECT_EQ(module.Count(kIPSend, kIPOk), kBlocks);
  EXPECT_EQ(host.Received(), kBlocks * kBlock);
  EXPECT_TRUE(host.Exact());
}

TEST_F(TCPStackWriterTest, AStalledHostHoldsTheSendWithBoundedStagingAndResumesWhenItReads) {
  Start();
  int client;
  Accept(&client, "127.0.0.1", 4096);
  ASSERT_NO_FATAL_FAILURE(ShrinkSendBuffer(client));
  const int server = FindServerSocket(client);
  Host host(client);
  ASSERT_TRUE(host.Pause());
  module.blocksWanted = 64 * 1024;
  module.SendNext();
  for (int stall = 0; stall < 4; ++stall) {
    SCOPED_TRACE(stall);
    ASSERT_TRUE(SettleHeld());
    EXPECT_EQ(module.SendsCompleted() + 1, module.blocksSent) << "a send is held";
    // What the stack completed but no socket holds is what it has staged:
    // never more than its two buffers.
    const int inbound = Queued(client, SIOCINQ);
    const int outbound = Queued(server, SIOCOUTQ);
    ASSERT_GE(inbound, 0);
    ASSERT_GE(outbound, 0);
    uint64_t completed = module.Count(kIPSend, kIPOk) * kBlock;
    uint64_t inSockets = host.Received() + static_cast<uint64_t>(inbound + outbound);
    EXPECT_LE(completed, inSockets + 2 * LinuxIPStack::kStagingCapacity);

    const uint64_t before = host.Received();
    host.Resume();
    ASSERT_TRUE(RunUntil([&] { return host.Received() >= before + 512 * 1024; }));
    ASSERT_TRUE(host.Pause());
  }
  module.blocksWanted = module.blocksSent;  // the held send is the last
  host.Resume();
  ASSERT_TRUE(RunUntil([&] { return host.Received() >= module.blocksSent * kBlock; }));
  EXPECT_EQ(module.Count(kIPSend, kIPOk), module.blocksSent);
  EXPECT_EQ(host.Received(), module.blocksSent * kBlock);
  EXPECT_TRUE(host.Exact());
}

TEST_F(TCPStackWriterTest, BytesStagedWhileTheWriterIsBusyLeaveWithoutTheLoop) {
  Start();
  int client;
  Accept(&client, "127.0.0.1", 4096);
  ASSERT_NO_FATAL_FAILURE(ShrinkSendBuffer(client));
  // 64 blocks go to the writer at the threshold, and it finds the socket
  // full; the other 36 are still staged when the loop goes idle.
  constexpr size_t kBlocks = 100;
  module.blocksWanted = kBlocks;
  module.SendNext();
  kernel.RunUntilIdle();
  ASSERT_EQ(module.Count(kIPSend, kIPOk), kBlocks);
  // The loop is not run again: the writer must send them all.
  std::vector<uint8_t> got;
  pollfd p{client, POLLIN, 0};
  while (got.size() < kBlocks * kBlock && poll(&p, 1, 5000) == 1 && Drain(client, &got)) {
  }
  EXPECT_TRUE(StreamIsExact(got, kBlocks)) << got.size() << " bytes arrived";
}

TEST_F(TCPStackWriterTest, AHostThatResetsMidStreamFailsOneSendAndEveryLaterOne) {
  Start();
  int client;
  Endpoint ep = Accept(&client, "127.0.0.1", 4096);
  sockets.clear();  // the host closes it
  Host host(client, 2 * 1024 * 1024);
  module.blocksWanted = 64 * 1024;
  module.SendNext();
  ASSERT_TRUE(RunUntil([&] { return module.Count(kIPSend, kIPErrorConnection) == 1; }));
  EXPECT_GE(host.Received(), 2u * 1024 * 1024);
  EXPECT_TRUE(host.Exact());
  EXPECT_EQ(module.SendsCompleted(), module.blocksSent) << "no send is left held";
  EXPECT_FALSE(stack->LastError().empty());
  SendBytes(ep, module.block.data(), kBlock);
  kernel.RunUntilIdle();
  EXPECT_EQ(module.Count(kIPSend, kIPErrorConnection), 2u);
}

struct StopCase {
  const char* name;
  bool destroy;    // destroy the stack rather than close the endpoint
  bool hostReads;  // the writer is sending; otherwise it waits for a stalled host
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class TCPStackStopTest : public TCPStackTest, public ::testing::WithParamInterface<StopCase> {};

// The next connection's socket most likely gets the old descriptor number:
// a writer still sending on it would put old bytes into the new stream.
TEST_P(TCPStackStopTest, StoppingWhileTheWriterIsBusyEndsTheStreamAndNothingReachesTheNext) {
  Start();
  int client;
  Endpoint ep = Accept(&client, "127.0.0.1", 4096);
  ASSERT_NO_FATAL_FAILURE(ShrinkSendBuffer(client));
  {
    Host host(client);
    module.blocksWanted = 64 * 1024;
    if (GetParam().hostReads) {
      module.SendNext();
      ASSERT_TRUE(RunUntil([&] { return host.Received() >= 1024 * 1024; }));
    } else {
      ASSERT_TRUE(host.Pause());
      module.SendNext();
      ASSERT_TRUE(SettleHeld());
    }
    module.blocksWanted = 0;  // completions still queued send nothing more
    if (GetParam().destroy) {
      stack.reset();
    } else {
      Ask(kIPClose, kCloseSel, ep);
    }
    host.Resume();
    ASSERT_TRUE(RunUntil([&] {
      return host.Ended() && (GetParam().destroy || module.Count(kIPClose, kIPOk) == 1);
    })) << "the host sees the end, the close completes";
    EXPECT_TRUE(host.Exact());
  }

  if (GetParam().destroy) Start();
  module.completions.clear();
  module.blocksSent = 0;
  int second;
  Accept(&second);
  module.blocksWanted = 300;
  module.SendNext();
  std::vector<uint8_t> got;
  ASSERT_TRUE(RunUntil([&] { return got.size() >= 300 * kBlock; }, [&] { Drain(second, &got); }));
  EXPECT_TRUE(StreamIsExact(got, 300));
}

INSTANTIATE_TEST_SUITE_P(Cases, TCPStackStopTest,
                         ::testing::Values(StopCase{"CloseWhileSending", false, true},
                                           StopCase{"CloseWhileWaiting", false, false},
                                           StopCase{"DestroyWhileSending", true, true},
                                           StopCase{"DestroyWhileWaiting", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The ids of this process's threads that bear the writer's name.
std::vector<std::string> WriterThreads() {
  std::vector<std::string> tids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == LinuxIPStack::kWriterName) {
      tids.push_back(entry.path().filename().string());
    }
  }
  return tids;
}

// The signal mask of a thread of this process: bit n-1 for signal n.
uint64_t BlockedSignals(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// A daemon that takes SIGTERM through a signalfd of its loop would be killed
// by one delivered to a thread that does not block it.
TEST_F(TCPStackWriterTest, OneWriterThreadServesEveryConnectionAndBlocksSignals) {
  Start();
  EXPECT_TRUE(WriterThreads().empty()) << "started with the first connection";
  int first;
  Endpoint ep = Accept(&first);
  // The thread names itself once it runs; a loaded machine may take a while.
  std::vector<std::string> writers = WriterThreads();
  for (int i = 0; i < 200 && writers.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    writers = WriterThreads();
  }
  ASSERT_EQ(writers.size(), 1u);
  const uint64_t blocked = BlockedSignals(writers[0]);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGCHLD}) {
    EXPECT_NE(blocked & (uint64_t{1} << (sig - 1)), 0u) << "signal " << sig;
  }

  Ask(kIPClose, kCloseSel, ep);
  int second;
  Accept(&second);
  EXPECT_EQ(WriterThreads(), writers);
  stack.reset();
  // Joined; the kernel may list an exited thread a moment longer.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (!WriterThreads().empty() && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(WriterThreads().empty());
}

}  // namespace
}  // namespace quorl

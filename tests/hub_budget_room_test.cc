// A client with a byte budget that reads slowly through a small receive
// buffer: the hub's framed bytes for it stay at the edge of its buffer's
// capacity while the budget holds packets of a large stream back, and
// those held packets go in beside the packets of the streams ranked below
// them. The hub must stay up and keep the connection, every record framed
// within its buffer (an instrumented hub aborts on a write past it).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/demo_hub_chain.h"
#include "tests/support/listening.h"
#include "tests/support/loopback.h"

namespace quorl {
namespace {

using support::ChildProcess;
using Chain = support::DemoHubChain;

TEST(HubBudgetRoom, HeldPacketsBesideASlowClientsFullBufferStayWithinIt) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start());
  // Beside the demo's small streams (the top ranks): a stream of large
  // packets, held back by the budget, and one of more bytes a second in
  // small packets, ranked below it.
  std::string error;
  auto large = ChildProcess::Start({QUORL_PUB, "--bus", chain.bus, "--stream-id", "91", "--name",
                                    "bulk/large", "--rate", "30", "--size", "8000", "--count",
                                    "100000"},
                                   &error);
  ASSERT_TRUE(large) << error;
  auto small = ChildProcess::Start({QUORL_PUB, "--bus", chain.bus, "--stream-id", "92", "--name",
                                    "bulk/small", "--rate", "300", "--size", "1000", "--count",
                                    "100000"},
                                   &error);
  ASSERT_TRUE(small) << error;

  const int fd = support::ConnectLoopback(chain.port, 2000, 4096);
  ASSERT_GE(fd, 0);
  const std::string request = "{\"max_kbps\":2000}\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // About 150 kB/s read of the 250 kB/s the budget lets through, for six
  // seconds.
  uint64_t received = 0;
  bool ended = false;
  char buffer[3000];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  for (int k = 0; k < 600 && std::chrono::steady_clock::now() < until; ++k) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ended = true;
      break;
    }
    if (n > 0) received += static_cast<uint64_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
  EXPECT_FALSE(ended) << "the hub ended the connection";
  EXPECT_GT(received, 0u);
  int status = 0;
  EXPECT_FALSE(chain.hub->Wait(0, &status)) << "the hub exited with " << status;
  large->Stop();
  small->Stop();
}

}  // namespace
}  // namespace quorl

// For tests: the demo daemon on a bus of its own and quorl-hub in front of
// it, both on ephemeral loopback ports, stopped at the end (hub first).
// The including test defines QUORL_BINARY, QUORL_CARD and QUORL_HUB.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/listening.h"

namespace quorl::support {

struct DemoHubChain {
  std::string bus = TempBus();
  std::unique_ptr<ChildProcess> daemon, hub;
  uint16_t daemonPort = 0, port = 0;  // the daemon's, the hub's

  // `hubArgs` follow the hub's own; `hubErrToOut`: the hub's standard error
  // comes on its standard output, for tests that read its lines.
  void Start(const std::vector<std::string>& hubArgs = {}, bool hubErrToOut = false) {
    hub.reset();
    daemon.reset();
    daemonPort = StartListener({QUORL_BINARY, "--demo", "--card", QUORL_CARD, "--port", "0",
                                "--bind", "127.0.0.1", "--bus", bus},
                               &daemon);
    ASSERT_NE(daemonPort, 0);
    std::vector<std::string> argv;
    if (hubErrToOut) argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    argv.insert(argv.end(), {QUORL_HUB, "--port", "0", "--bind", "127.0.0.1", "--daemon",
                             "127.0.0.1:" + std::to_string(daemonPort)});
    argv.insert(argv.end(), hubArgs.begin(), hubArgs.end());
    port = StartListener(argv, &hub);
    ASSERT_NE(port, 0);
  }
  ~DemoHubChain() {
    if (hub) hub->Stop();
    if (daemon) daemon->Stop();
  }
};

// What an exited quorl-pub --stats said it wrote ("quorl-pub: N packets
// written, M refused" on its output); 0 when it said nothing of it.
inline uint64_t PubPacketsWritten(ChildProcess& pub) {
  uint64_t written = 0;
  for (std::string said; pub.ReadLine(1000, &said);) {
    unsigned long long w = 0, refused = 0;
    if (std::sscanf(said.c_str(), "quorl-pub: %llu packets written, %llu refused", &w,
                    &refused) == 2) {
      written = w;
    }
  }
  return written;
}

}  // namespace quorl::support

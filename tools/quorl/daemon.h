// The daemon's process: the kernel loop, the TCP/IP stack, and the objects
// it runs (Quorl, the region collector, the demo producers), wired by a
// built-in connection table so that nothing needs configuring.
#pragma once

#include <string>

namespace quorl {

struct DaemonOptions {
  std::string card;  // empty: $QUORL_CARD, else /MS
  int port = 54321;
  std::string bind = "0.0.0.0";
  std::string bus;  // empty: the default path
  bool demo = false;
  bool verbose = false;
  bool syslog = false;
};

// Runs until SIGINT or SIGTERM; returns the process's exit code.
int RunDaemon(const DaemonOptions& options);

}  // namespace quorl

// Servers started by a test: a bus socket path of their own, and the port
// they print once they listen, a failure to start reported to the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace quorl::support {

// A bus socket path in a fresh directory below /tmp (the daemon creates the
// socket; the test removes the directory).
inline std::string TempBus() {
  char dir[] = "/tmp/quorl-test-XXXXXX";
  const char* made = mkdtemp(dir);
  return made == nullptr ? std::string("/tmp/quorl-test-bus.sock") : std::string(made) + "/bus.sock";
}

// Starts `argv` and reads its "listening on ...:PORT" line; 0, with the test
// failed, when it does not come within 20 s.
inline uint16_t StartListener(const std::vector<std::string>& argv,
                              std::unique_ptr<ChildProcess>* out) {
  std::string error;
  const uint16_t port = StartListening(argv, 20000, out, &error);
  if (port == 0) ADD_FAILURE() << error;
  return port;
}

}  // namespace quorl::support

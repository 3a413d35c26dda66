// Servers started by a test: a bus socket path of their own, and the port
// they print once they listen, a failure to start reported to the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace quorl::support {

// A bus socket path in a fresh directory below /tmp (the daemon creates the
// socket). The directories go when the test's process exits, after its
// daemons were stopped.
inline std::string TempBus() {
  static struct Made {
    std::vector<std::string> dirs;
    ~Made() {
      std::error_code ignored;
      for (const std::string& d : dirs) std::filesystem::remove_all(d, ignored);
    }
  } made;
  char dir[] = "/tmp/quorl-test-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "/tmp/quorl-test-bus.sock";
  made.dirs.emplace_back(dir);
  return std::string(dir) + "/bus.sock";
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

// For tests with daemon and producer processes: a scratch directory for a
// bus socket, removed with everything in it, and a child process started
// with the failure reported as a test failure.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace quorl::support {

class ScratchBus {
 public:
  ScratchBus() {
    char tmpl[] = "/tmp/quorl-bus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path = dir_ + "/bus.sock";
  }
  ~ScratchBus() { std::filesystem::remove_all(dir_); }
  ScratchBus(const ScratchBus&) = delete;
  ScratchBus& operator=(const ScratchBus&) = delete;
  std::string path;

 private:
  std::string dir_;
};

inline std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& argv) {
  std::string error;
  auto child = ChildProcess::Start(argv, &error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

}  // namespace quorl::support

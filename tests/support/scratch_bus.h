// For tests with daemon and producer processes: a scratch directory for a
// bus socket, removed with everything in it; a child process started with
// the failure reported as a test failure; and the quorl binary on a bus,
// alone or as a fixture with a scratch directory (QUORL_BINARY and QUORL_CARD are the test program's compile definitions).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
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

// `ownGroup`: for a child the test stops (see ChildProcess::Start).
inline std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& argv,
                                           bool ownGroup = false) {
  std::string error;
  auto child = ChildProcess::Start(argv, &error, ownGroup);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

#if defined(QUORL_BINARY) && defined(QUORL_CARD)
// The daemon on an ephemeral loopback port and the bus at `bus` (with its
// demo producers when `demo`). port stays 0 when it did not say it listens.
class BusDaemon {
 public:
  explicit BusDaemon(const std::string& bus, bool demo = false, bool ownGroup = false) {
    std::vector<std::string> argv = {QUORL_BINARY, "--card",    QUORL_CARD, "--port", "0",
                                     "--bind",     "127.0.0.1", "--bus",    bus};
    if (demo) argv.push_back("--demo");
    process = Spawn(argv, ownGroup);
    std::string line;
    if (process != nullptr && process->ReadLine(10000, &line)) {
      const size_t colon = line.rfind(':');
      if (line.rfind("quorl: listening on", 0) == 0 && colon != std::string::npos) {
        port = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
      }
    }
    EXPECT_NE(port, 0) << line;
  }
  // SIGTERM; the exit status (0 for a clean stop, which a sanitizer report
  // would have turned into a failure), or -1 when it did not exit.
  int Terminate() {
    kill(process->pid(), SIGTERM);
    int status = -1;
    return process->Wait(10000, &status) ? status : -1;
  }
  bool Running() {
    int status;
    return !process->Wait(0, &status);
  }
  std::unique_ptr<ChildProcess> process;
  uint16_t port = 0;
};

// A fixture: a bus with the daemon on it (and its demo producers when
// `demo`) and a scratch directory named after `dirTemplate` (mkdtemp's
// "...XXXXXX"), removed afterwards. The daemon must stop cleanly.
class BusDaemonTest : public ::testing::Test {
 protected:
  BusDaemonTest(const char* dirTemplate, bool demo) : template_(dirTemplate), demo_(demo) {}
  void SetUp() override {
    std::string tmpl = template_;
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    daemon_ = std::make_unique<BusDaemon>(bus_.path, demo_);
    ASSERT_NE(daemon_->port, 0);
  }
  void TearDown() override {
    if (daemon_ && daemon_->process) {
      EXPECT_EQ(daemon_->Terminate(), 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  ScratchBus bus_;
  std::unique_ptr<BusDaemon> daemon_;
  std::string dir_;

 private:
  std::string template_;
  bool demo_;
};
#endif

}  // namespace quorl::support

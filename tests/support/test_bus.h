// For tests: a BusServer on a LinuxKernel of its own, feeding a small
// collector, in a scratch directory. The loop runs either on the test's
// thread (Turn, for step-by-step tests) or on a thread of its own
// (StartLoop / StopLoop, for clients that block); the collector's state is
// guarded so that tests may look at it while the loop runs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/bus_server.h"
#include "bus/protocol.h"
#include "platform/linux/linux_kernel.h"
#include "platform/region.h"

namespace quorl::bustest {

class TestBus {
 public:
  TestBus() {
    char tmpl[] = "/tmp/quorl-bus-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path = dir_ + "/run/bus.sock";
  }
  ~TestBus() {
    StopLoop();
    server.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [type, list] : regions_) {
      for (auto& [r, owner] : list) r->DropReference();
    }
    for (auto& [type, list] : gone_) {
      for (RCRegion* r : list) r->DropReference();
    }
    std::filesystem::remove_all(dir_);
  }
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  // A new server listening on `path`; the old one (if any) goes first.
  void StartServer() {
    server.reset();
    BusServer::Hooks hooks;
    hooks.registerRegion = [this](RCRegion* r, int32_t type, uint64_t owner, std::string* why) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (refuse) {
        *why = "the test refuses every region";
        return static_cast<int32_t>(bus::kBusLimit);
      }
      r->TakeReference();
      regions_[type].emplace_back(r, owner);
      return static_cast<int32_t>(bus::kBusOk);
    };
    hooks.removeOwner = [this](uint64_t owner) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++removals_;
      for (auto& [type, list] : regions_) {
        for (auto it = list.begin(); it != list.end();) {
          if (it->second == owner) {
            gone_[type].push_back(it->first);  // keeps the reference
            it = list.erase(it);
          } else {
            ++it;
          }
        }
      }
    };
    hooks.newest = [this](int32_t type) -> RCRegion* {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = regions_.find(type);
      return it == regions_.end() || it->second.empty() ? nullptr : it->second.back().first;
    };
    hooks.wake = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++wakes_;
    };
    hooks.describe = [this](const RCRegion* r, uint64_t, int32_t streamId,
                            const StreamDescription& d, std::string*) {
      std::lock_guard<std::mutex> lock(mutex_);
      described_.push_back({r, streamId, d});
      return static_cast<int32_t>(bus::kBusOk);
    };
    hooks.ownerInfo = [this](uint64_t owner, int64_t pid, const std::string& program) {
      std::lock_guard<std::mutex> lock(mutex_);
      owners_[owner] = {pid, program};
    };
    server = std::make_unique<BusServer>(kernel, hooks);
    ASSERT_TRUE(server->Listen(path)) << server->Error();
  }

  void StartLoop() {
    loop_ = std::thread([this] { kernel.Run(); });
  }
  void StopLoop() {
    if (!loop_.joinable()) return;
    kernel.Stop();
    loop_.join();
  }
  // Stops the loop and the server: clients see the daemon hang up.
  void Shutdown() {
    StopLoop();
    server.reset();
  }

  // Serves the bus on this thread for about `micros`.
  void Turn(uint32_t micros = 2000) { kernel.RunUntilIdle(micros); }

  size_t RegionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (auto& [type, list] : regions_) n += list.size();
    return n;
  }
  // The regions filed under `type`, oldest first (no references given).
  std::vector<RCRegion*> Regions(int32_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RCRegion*> out;
    for (auto& [r, owner] : regions_[type]) out.push_back(r);
    return out;
  }
  // The regions of `type` whose connections ended, oldest first: kept
  // mapped, so that a test can look at what a producer that has exited
  // wrote.
  std::vector<RCRegion*> Gone(int32_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return gone_[type];
  }
  // Every region registered under `type`, live ones first, then those of
  // connections that ended; oldest first in each.
  // Under one lock: a region whose connection ends meanwhile moves from
  // the live ones to the gone ones, and two looks would see it twice.
  std::vector<RCRegion*> Ever(int32_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RCRegion*> all;
    for (auto& [r, owner] : regions_[type]) all.push_back(r);
    for (RCRegion* r : gone_[type]) all.push_back(r);
    return all;
  }
  // How often a connection's regions were removed.
  int Removals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return removals_;
  }
  int Wakes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakes_;
  }
  const std::string& Dir() const { return dir_; }

  // Every description filed, in order.
  struct Described {
    const RCRegion* region;
    int32_t streamId;
    StreamDescription description;
  };
  std::vector<Described> Descriptions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return described_;
  }
  // Who each connection's peer is: owner -> (pid, program).
  std::map<uint64_t, std::pair<int64_t, std::string>> Owners() {
    std::lock_guard<std::mutex> lock(mutex_);
    return owners_;
  }

  LinuxKernel kernel;
  std::unique_ptr<BusServer> server;
  std::string path;
  bool refuse = false;  // set before the loop runs

 private:
  std::string dir_;
  std::thread loop_;
  std::mutex mutex_;
  std::map<int32_t, std::vector<std::pair<RCRegion*, uint64_t>>> regions_;  // with their owners
  std::map<int32_t, std::vector<RCRegion*>> gone_;
  std::vector<Described> described_;
  std::map<uint64_t, std::pair<int64_t, std::string>> owners_;
  int wakes_ = 0;
  int removals_ = 0;
};

}  // namespace quorl::bustest

// For tests: the host library's daemon client in the test's process, on a
// thread of its own, counting every demo packet by stream name (gaps,
// repeats, damaged payloads), and keeping what it was refused with and the
// notices it was given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo/demo_payload.h"
#include "host/daemon_client.h"
#include "host/session.h"

namespace quorl::support {

// Every demo counter of one stream, as it arrived.
struct Counters {
  uint64_t packets = 0, gaps = 0, repeats = 0, corrupt = 0;
  uint32_t last = 0;
  void Add(bool intact, uint32_t counter) {
    ++packets;
    if (!intact) {
      ++corrupt;
      return;
    }
    if (packets > 1 && counter <= last) ++repeats;
    if (packets > 1 && counter > last + 1) ++gaps;
    last = counter;
  }
};

class DemoReceiver : public host::DaemonClient::Listener {
 public:
  explicit DemoReceiver(host::DaemonClient::Options o)
      : client_(std::move(o)), session_([this] {
          host::Session::Callbacks on;
          on.packet = [this](const host::SessionPacket& p) {
            uint32_t counter = 0;
            const bool intact = demo::CheckPayload(p.packet.stream, p.packet.payload,
                                                   p.packet.size, &counter);
            std::lock_guard<std::mutex> lock(mutex_);
            counts_[std::string(p.name)].Add(intact, counter);
            return true;
          };
          return on;
        }()) {
    client_.Attach(&session_);
  }
  ~DemoReceiver() override { Stop(); }
  DemoReceiver(const DemoReceiver&) = delete;
  DemoReceiver& operator=(const DemoReceiver&) = delete;

  void Start() {
    thread_ = std::thread([this] { end_ = client_.Run(this); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::map<std::string, Counters> counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  uint64_t Packets(const std::string& name) { return counts()[name].packets; }
  host::DaemonClient& client() { return client_; }
  std::string refusal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusal_;
  }
  uint64_t bytes() const { return bytes_; }
  // REQUIRES: stopped.
  host::DaemonClient::End end() const { return end_; }
  const std::vector<std::string>& notices() const { return notices_; }

  int NextWait() override { return stop_ ? -1 : 20; }
  void Refused(host::DaemonClient::Refusal, const std::string& reason, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    refusal_ = reason;
  }
  bool Connected() override {
    session_.Reset();
    return true;
  }
  bool Received(const uint8_t* data, size_t size, uint64_t) override {
    bytes_ += size;
    session_.Feed(data, size);
    return !session_.failed();
  }
  void Lost(const std::string&, bool) override {}
  void Notice(const std::string& line) override { notices_.push_back(line); }

 private:
  host::DaemonClient client_;
  host::Session session_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  host::DaemonClient::End end_ = host::DaemonClient::End::kStopped;
  std::mutex mutex_;
  std::map<std::string, Counters> counts_;
  std::string refusal_;
  std::atomic<uint64_t> bytes_{0};
  std::vector<std::string> notices_;
};

// Every stream received is a demo stream, whole: no gap, no repeat, no
// damaged payload.
inline void ExpectDemoStreamsWhole(const std::map<std::string, Counters>& counts) {
  for (const auto& [name, c] : counts) {
    EXPECT_TRUE(name.starts_with("demo/")) << name << " was not asked for";
    EXPECT_EQ(c.gaps, 0u) << name;
    EXPECT_EQ(c.repeats, 0u) << name;
    EXPECT_EQ(c.corrupt, 0u) << name;
  }
}

// Waits for `done`, at most `limit`, looking every 10 ms.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  using Clock = std::chrono::steady_clock;
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace quorl::support

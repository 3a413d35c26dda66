// A stand-in for the daemon in tests: a loopback TCP listener that serves a
// canned byte stream to each client, one client at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quorl::recv::testing {

class FakeDaemon {
 public:
  enum class Ending {
    kClose,  // after one client: close it and stop listening (the daemon went away)
    kHold,   // keep each connection open, sending nothing more, until the client leaves
  };

  // Listens on 127.0.0.1:`port`, or on an ephemeral port when 0, and serves
  // `bytes` in pieces of `piece` bytes to each client that connects.
  FakeDaemon(std::vector<uint8_t> bytes, Ending ending, uint16_t port = 0, size_t piece = 700);
  ~FakeDaemon();  // Stop()
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  uint16_t port() const { return port_; }
  // Closes the listener and any connection; afterwards nothing listens.
  void Stop();
  // Clients that have connected so far; and whether the last one has been
  // sent all the bytes.
  int clients() const { return clients_.load(); }
  bool served() const { return served_.load(); }

 private:
  void Loop();
  void ServeOne(int fd);

  std::vector<uint8_t> bytes_;
  Ending ending_;
  size_t piece_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> clients_{0};
  std::atomic<bool> served_{false};
  std::thread thread_;
};

// Binds an ephemeral loopback port and releases it: a port where, for a
// moment, nothing listens.
uint16_t UnusedPort();

}  // namespace quorl::recv::testing

// Starting the built programs for the benches that measure the real daemon
// and quorl-hub: the daemon on an empty card, the hub as its host, and
// bench_producer feeding it one stream.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/build_dir_args.h"
#include "tests/support/child_process.h"

namespace quorl::bench {

// quorl-hub `binary` (empty: the build directory's) as the host of the
// daemon at 127.0.0.1:daemonPort, with `extra` options, on an ephemeral
// port given in *port. nullptr, after a line on stderr, when it did not
// start.
inline std::unique_ptr<support::ChildProcess> StartHub(const BuildDirArgs& a,
                                                       const std::string& binary,
                                                       uint16_t daemonPort,
                                                       const std::vector<std::string>& extra,
                                                       uint16_t* port) {
  std::vector<std::string> argv = {binary.empty() ? a.buildDir + "/tools/hub/quorl-hub" : binary,
                                   "--port",
                                   "0",
                                   "--bind",
                                   "127.0.0.1",
                                   "--daemon",
                                   "127.0.0.1:" + std::to_string(daemonPort)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string error, line;
  auto hub = support::ChildProcess::Start(argv, &error);
  if (!hub || !hub->ReadLine(5000, &line) || line.find("listening on") == std::string::npos) {
    std::fprintf(stderr, "the hub did not start: %s%s\n", error.c_str(), line.c_str());
    return nullptr;
  }
  *port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  return hub;
}

// The real daemon on the empty card `dir`, its bus in it, with its demo
// producers when `demo`; *port from its "listening on" line. nullptr when it
// did not start.
inline std::unique_ptr<support::ChildProcess> StartDaemon(const BuildDirArgs& a,
                                                          const std::string& dir, bool demo,
                                                          uint16_t* port, std::string* error) {
  std::vector<std::string> argv = {a.buildDir + "/tools/quorl/quorl",
                                   "--card",
                                   dir,
                                   "--port",
                                   "0",
                                   "--bind",
                                   "127.0.0.1",
                                   "--bus",
                                   dir + "/bus.sock"};
  if (demo) argv.insert(argv.begin() + 1, "--demo");
  auto daemon = support::ChildProcess::Start(argv, error);
  std::string line;
  while (daemon && daemon->ReadLine(5000, &line) && line.rfind("quorl: listening on", 0) != 0) {
  }
  if (!daemon || line.rfind("quorl: listening on", 0) != 0) return nullptr;
  *port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  return daemon;
}

// The real daemon, an empty card, a producer of one stream of `size`-byte
// packets (`rate` per second, 0: as fast as the ring takes them) and, with
// viaHub, the hub `binary` with `hubOptions`; `port` is where a client
// connects. The producer starts writing 200 ms after Start returns and
// writes for a.millis + 800 ms, so that a client connected at once has a
// 300 ms warm-up and a.millis of it to count.
struct RealSetup {
  std::string dir;
  std::unique_ptr<support::ChildProcess> daemon, hub, producer;
  uint16_t port = 0;
  RealSetup() = default;
  RealSetup(const RealSetup&) = delete;
  RealSetup& operator=(const RealSetup&) = delete;
  ~RealSetup() {
    if (producer) producer->Stop(3000);
    if (hub) hub->Stop(3000);
    if (daemon) daemon->Stop(3000);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  bool Start(const BuildDirArgs& a, bool viaHub, size_t size, uint64_t rate,
             const std::string& binary = "", const std::vector<std::string>& hubOptions = {}) {
    char d[] = "/tmp/quorl_bench_XXXXXX";
    if (mkdtemp(d) == nullptr) return false;
    dir = d;
    const std::string bus = dir + "/bus.sock";
    std::string error;
    if (!(daemon = StartDaemon(a, dir, false, &port, &error))) {
      std::fprintf(stderr, "the daemon did not start: %s\n", error.c_str());
      return false;
    }
    if (viaHub && !(hub = StartHub(a, binary, port, hubOptions, &port))) return false;
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const int64_t startNs = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec + 200'000'000;
    std::vector<std::string> argv = {a.buildDir + "/bench/bench_producer",
                                     "--bus",
                                     bus,
                                     "--type",
                                     "3",
                                     "--streams",
                                     "1",
                                     "--size",
                                     std::to_string(size),
                                     "--millis",
                                     std::to_string(a.millis + 800),
                                     "--start-ns",
                                     std::to_string(startNs)};
    if (rate != 0) argv.insert(argv.end(), {"--rate", std::to_string(rate)});
    producer = support::ChildProcess::Start(argv, &error);
    std::string ready;
    return producer && producer->WaitForKey("ready", 5000, &ready);
  }
};

}  // namespace quorl::bench

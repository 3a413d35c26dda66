// hub_link_bench --build-dir DIR [--millis MS] [--rates 2mbit,10mbit,50mbit]
//     [--bulk-rate HZ] [--bulk-size BYTES] [--budget-percent P]:
// staleness per stream through quorl-hub over a real shaped link
// (tests/support/shaped_link.h). In namespace A the daemon runs the demo,
// quorl-pub offers a bulk stream (default 300 packets of 20 kB a second,
// 48 Mbit/s) and quorl-hub serves the daemon's streams; in namespace B this
// program (--probe) reads them through the hub, with no budget and then with
// {"max_kbps": P % of the link's rate} (default 90), the hub's side shaped
// with tbf at each rate in turn. Needs root.
//
// One machine, one monotonic clock: a packet's age is the probe's clock at
// its arrival minus its stamp (the daemon's clock's low 32 bits). One line
// per rate, budget and stream, then one per rate and budget:
//   link=2mbit budget_kbps=1800 name=demo/flags received=N lost=N p50_ms=F
//       p99_ms=F max_ms=F gap_ms=F
//   link=2mbit budget_kbps=1800 total received=N bytes=N seconds=F
// `lost` counts the counters skipped between packets received (the demo's
// and quorl-pub's payloads carry their stream's); `gap_ms` is the longest
// time between two of the stream's arrivals (to the end of the run
// included). Packets of the first 3 s are read but not counted.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/build_dir_args.h"
#include "demo/demo_payload.h"
#include "host/decoder.h"
#include "net/meta_format.h"
#include "tests/support/child_process.h"
#include "tests/support/probe_common.h"
#include "tests/support/shaped_link.h"

namespace {

using quorl::support::ChildProcess;
using quorl::support::ConnectTo;
using quorl::support::Percentile;
using quorl::support::ShapedLink;

constexpr double kWarmupS = 3;

uint64_t MonoMicros() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

struct Stream {
  std::string name;
  uint64_t received = 0, lost = 0, lastArrival = 0, maxGap = 0;
  bool haveCounter = false;
  uint32_t lastCounter = 0;
  std::vector<double> agesMs;
};

// --probe HOST PORT SECONDS KBPS: reads through the hub for the warm-up and
// SECONDS, asking for a budget of KBPS first when it is not 0.
int Probe(const char* host, const char* port, double seconds, uint64_t kbps) {
  int fd = -1;
  // The hub may still be starting in the other namespace.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    fd = ConnectTo(host, port);
    if (fd < 0) usleep(50000);
  }
  if (fd < 0) {
    std::fprintf(stderr, "hub_link_bench: cannot connect to %s:%s: %s\n", host, port,
                 std::strerror(errno));
    return 1;
  }
  if (kbps != 0) {
    const std::string request = "{\"max_kbps\":" + std::to_string(kbps) + "}\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      std::perror("hub_link_bench: send");
      return 1;
    }
  }
  const uint64_t start = MonoMicros();
  const uint64_t countFrom = start + static_cast<uint64_t>(kWarmupS * 1e6);
  const uint64_t end = countFrom + static_cast<uint64_t>(seconds * 1e6);
  std::map<int, Stream> streams;
  uint64_t bytes = 0, now = start;
  quorl::host::Decoder decoder([&](const quorl::host::Packet& p) {
    if (p.stream == quorl::meta::kStreamId) {
      if (!quorl::meta::IsRecord(p.payload, p.size)) return true;
      const auto j = nlohmann::json::parse(p.payload + quorl::meta::kMagicSize, p.payload + p.size,
                                           nullptr, false);
      if (!j.is_object() || j.value("kind", "") != "catalog" || !j["streams"].is_array()) {
        return true;
      }
      for (const auto& e : j["streams"]) {
        if (!e.is_object() || !e["wire"].is_number_unsigned() || !e["name"].is_string()) continue;
        streams[e["wire"].get<int>()].name = e["name"].get<std::string>();
      }
      return true;
    }
    if (now < countFrom) return true;
    Stream& s = streams[p.stream];
    ++s.received;
    s.agesMs.push_back(static_cast<int32_t>(static_cast<uint32_t>(now) - p.timestamp) / 1000.0);
    if (s.lastArrival != 0) s.maxGap = std::max(s.maxGap, now - s.lastArrival);
    s.lastArrival = now;
    uint32_t counter = 0;
    if (quorl::demo::CheckPayload(p.stream, p.payload, p.size, &counter)) {
      if (s.haveCounter && counter > s.lastCounter + 1) s.lost += counter - s.lastCounter - 1;
      s.haveCounter = true;
      s.lastCounter = counter;
    }
    return true;
  });
  std::vector<uint8_t> buffer(64 * 1024);
  while ((now = MonoMicros()) < end) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>((end - now) / 1000u) + 1) <= 0) continue;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      std::fprintf(stderr, "hub_link_bench: the connection ended\n");
      return 1;
    }
    now = MonoMicros();
    if (now >= countFrom) bytes += static_cast<uint64_t>(n);
    decoder.Feed(buffer.data(), static_cast<size_t>(n));
    if (decoder.failed()) {
      std::fprintf(stderr, "hub_link_bench: %s\n", decoder.error().Message().c_str());
      return 1;
    }
  }
  close(fd);
  uint64_t received = 0;
  for (auto& [wire, s] : streams) {
    if (s.received == 0) continue;
    if (s.lastArrival < end) s.maxGap = std::max(s.maxGap, end - s.lastArrival);
    std::printf(
        "name=%s received=%llu lost=%llu p50_ms=%.1f p99_ms=%.1f max_ms=%.1f "
        "gap_ms=%.1f\n",
        s.name.empty() ? std::to_string(wire).c_str() : s.name.c_str(),
        static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.lost),
        Percentile(s.agesMs, 0.5), Percentile(s.agesMs, 0.99), Percentile(s.agesMs, 1.0),
        s.maxGap / 1000.0);
    received += s.received;
  }
  std::printf("total received=%llu bytes=%llu seconds=%.1f\n",
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(bytes),
              seconds);
  return 0;
}

// "2mbit" in kbit/s; 0 when not a rate in kbit or mbit.
uint64_t RateKbps(const std::string& rate) {
  char* end = nullptr;
  const double v = std::strtod(rate.c_str(), &end);
  const std::string unit = end;
  if (unit == "mbit") return static_cast<uint64_t>(v * 1000);
  if (unit == "kbit") return static_cast<uint64_t>(v);
  return 0;
}

// One run: the daemon, the bulk producer and the hub in A, the probe in B.
bool Run(const quorl::bench::BuildDirArgs& args, const std::string& self, const std::string& rate,
         uint64_t budgetKbps, int bulkRate, int bulkSize) {
  std::string why;
  auto link = ShapedLink::Make(rate, "100ms", &why);
  if (link == nullptr) {
    std::fprintf(stderr, "hub_link_bench: %s\n", why.c_str());
    return false;
  }
  char dir[] = "/tmp/quorl-hub-link-bench-XXXXXX";  // the bus wants a directory of its own
  if (mkdtemp(dir) == nullptr) {
    std::perror("hub_link_bench: mkdtemp");
    return false;
  }
  const std::string bus = std::string(dir) + "/bus.sock";
  const double seconds = args.millis / 1000.0;
  std::string error;
  bool ok = true;
  auto daemon =
      ChildProcess::Start(link->InA({args.buildDir + "/tools/quorl/quorl", "--demo", "--port",
                                     "54321", "--bind", "127.0.0.1", "--bus", bus}),
                          &error);
  // The hub connects again until the daemon listens.
  auto hub = daemon ? ChildProcess::Start(link->InA({args.buildDir + "/tools/hub/quorl-hub",
                                                     "--daemon", "127.0.0.1:54321", "--port",
                                                     "54322", "--bind", ShapedLink::kAddressA}),
                                          &error)
                    : nullptr;
  // The producer's packets for the whole run, the warm-up and a margin in.
  const int count = static_cast<int>(bulkRate * (seconds + kWarmupS + 5));
  auto pub =
      hub ? ChildProcess::Start(
                link->InA({"/bin/sh", "-c",
                           "sleep 1; exec " + args.buildDir + "/tools/pub/quorl-pub" + " --bus " +
                               bus + " --stream-id 90 --name bulk/fill --rate " +
                               std::to_string(bulkRate) + " --size " + std::to_string(bulkSize) +
                               " --count " + std::to_string(count) + " >/dev/null 2>&1"}),
                &error)
          : nullptr;
  auto probe =
      pub ? ChildProcess::Start(link->InB({self, "--probe", ShapedLink::kAddressA, "54322",
                                           std::to_string(seconds), std::to_string(budgetKbps)}),
                                &error)
          : nullptr;
  if (probe == nullptr) {
    std::fprintf(stderr, "hub_link_bench: %s\n", error.c_str());
    ok = false;
  } else {
    std::string line;
    while (probe->ReadLine(args.millis + 30000, &line)) {
      std::printf("link=%s budget_kbps=%llu %s\n", rate.c_str(),
                  static_cast<unsigned long long>(budgetKbps), line.c_str());
      std::fflush(stdout);
    }
    int exit = 0;
    ok = probe->Wait(5000, &exit) && exit == 0;
  }
  probe.reset();
  pub.reset();
  hub.reset();
  daemon.reset();
  unlink(bus.c_str());
  rmdir(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--probe") {
    return Probe(argv[2], argv[3], std::atof(argv[4]), std::strtoull(argv[5], nullptr, 10));
  }
  quorl::bench::BuildDirArgs args;
  args.millis = 10000;
  std::string rates = "2mbit,10mbit,50mbit";
  int bulkRate = 300, bulkSize = 20000, percent = 90;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--rates") rates = argv[i + 1];
    if (key == "--bulk-rate") bulkRate = std::atoi(argv[i + 1]);
    if (key == "--bulk-size") bulkSize = std::atoi(argv[i + 1]);
    if (key == "--budget-percent") percent = std::atoi(argv[i + 1]);
  }
  if (!quorl::bench::ParseBuildDirArgs(argc, argv, "hub_link_bench", &args)) return 2;
  if (bulkRate <= 0 || bulkSize <= 0 || percent <= 0) {
    std::fprintf(stderr,
                 "hub_link_bench: --bulk-rate, --bulk-size and --budget-percent must "
                 "be positive\n");
    return 2;
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::perror("hub_link_bench: /proc/self/exe");
    return 1;
  }
  self[n] = '\0';
  std::stringstream list(rates);
  std::string rate;
  int status = 0;
  while (std::getline(list, rate, ',')) {
    const uint64_t kbps = RateKbps(rate);
    if (kbps == 0) {
      std::fprintf(stderr, "hub_link_bench: %s: not a rate in kbit or mbit\n", rate.c_str());
      return 2;
    }
    for (const uint64_t budget : {uint64_t{0}, kbps * static_cast<uint64_t>(percent) / 100}) {
      if (!Run(args, self, rate, budget, bulkRate, bulkSize)) status = 1;
    }
  }
  return status;
}

// The Foxglove bridge's throughput and cost: quorl-bridge as a process, one
// viewer (a Beast WebSocket client in this process) subscribed to every
// channel, counting the Message Data frames it receives.
//
//   bridge_bench --build-dir DIR [--millis 3000]
//
// Cases (one key=value line each):
//   bridge_demo       the daemon's --demo producers (about 1750 packets/s
//                     over five streams, 16 kB frames among them)
//   bridge_saturated  a daemon stand-in in this process that writes framed
//                     32-byte struct packets as fast as the bridge reads
//                     them: what one viewer gets at most
// Figures: viewer_msgs_per_s, viewer_MBps (payload bytes), bridge_cpu_pct
// (utime + stime of the bridge process over the measured time, percent of
// one CPU), cpu_us_per_msg (that CPU time per message the viewer got),
// dropped (messages the bridge told the viewer it dropped). With none
// dropped and no loss line, the viewer got all that was offered.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/build_dir_args.h"
#include "bench/fast_daemon.h"
#include "apps/foxglove/test_client.h"
#include "host/test_encoder.h"
#include "net/meta_format.h"
#include "tests/support/child_process.h"
#include "tests/support/proc_stats.h"

namespace {

using quorl::foxglove::testing::Client;
using quorl::support::ChildProcess;
using Clock = std::chrono::steady_clock;

using Args = quorl::bench::BuildDirArgs;

struct Figures {
  uint64_t messages = 0, bytes = 0, dropped = 0;
  double seconds = 0, cpuPct = 0;
};

// Connects a viewer, subscribes to every channel it is told of, waits
// 0.5 s, then counts for `millis`.
bool Measure(uint16_t wsPort, pid_t bridge, int millis, Figures* f) {
  auto viewer = Client::Open(wsPort);
  if (!viewer) return false;
  uint32_t nextSub = 1;
  auto handle = [&](const quorl::foxglove::testing::Frame& frame, bool counting) {
    if (frame.IsMessageData()) {
      if (counting) {
        ++f->messages;
        f->bytes += frame.data.size() - 13;
      }
      return;
    }
    if (!frame.text) return;
    const auto j = frame.Json();
    if (!j.is_object()) return;
    const std::string op = j.value("op", "");
    if (op == "advertise") {
      nlohmann::json subs = nlohmann::json::array();
      for (const auto& c : j["channels"]) subs.push_back({{"id", nextSub++}, {"channelId", c["id"]}});
      viewer->Send(nlohmann::json{{"op", "subscribe"}, {"subscriptions", subs}}.dump());
    } else if (op == "status" && counting) {
      const std::string text = j.value("message", "");
      if (text.find("dropped") != std::string::npos) f->dropped += std::strtoull(text.c_str(), nullptr, 10);
    }
  };
  const auto warm = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < warm) {
    if (auto frame = viewer->Next(100)) handle(*frame, false);
  }
  quorl::support::ProcSample before, after;
  quorl::support::SampleProcess(bridge, &before);
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(millis);
  while (Clock::now() < end) {
    if (auto frame = viewer->Next(100)) handle(*frame, true);
  }
  quorl::support::SampleProcess(bridge, &after);
  f->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f->cpuPct = quorl::support::CpuPercent(before, after);
  return true;
}

std::unique_ptr<ChildProcess> StartBridge(const Args& a, uint16_t daemonPort,
                                          const std::string& jsonl, uint16_t* wsPort) {
  std::string error;
  std::vector<std::string> argv = {a.buildDir + "/tools/bridge/quorl-bridge", "--port",
                                   std::to_string(daemonPort), "--ws-port", "0", "--bind",
                                   "127.0.0.1", "--quiet"};
  if (!jsonl.empty()) argv.insert(argv.end(), {"--jsonl", jsonl});
  auto bridge = ChildProcess::Start(argv, &error);
  if (!bridge) {
    std::fprintf(stderr, "bridge_bench: %s\n", error.c_str());
    return nullptr;
  }
  std::string line;
  if (!bridge->ReadLine(5000, &line) || line.rfind("quorl-bridge: listening on ws://", 0) != 0) {
    std::fprintf(stderr, "bridge_bench: the bridge did not start: %s\n", line.c_str());
    return nullptr;
  }
  *wsPort = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  return bridge;
}

void Print(const char* name, const Figures& f, const std::string& extra) {
  const double perS = f.messages / f.seconds;
  std::printf(
      "case=%s status=ok viewer_msgs_per_s=%.0f viewer_MBps=%.2f bridge_cpu_pct=%.1f "
      "cpu_us_per_msg=%.2f dropped=%llu%s\n",
      name, perS, f.bytes / f.seconds / 1e6, f.cpuPct,
      f.messages ? f.cpuPct / 100.0 * f.seconds * 1e6 / f.messages : 0.0,
      static_cast<unsigned long long>(f.dropped), extra.c_str());
  std::fflush(stdout);
}

int Demo(const Args& a) {
  char dir[] = "/tmp/bridge_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string error;
  auto daemon = ChildProcess::Start(
      {a.buildDir + "/tools/quorl/quorl", "--demo", "--card", std::string(dir), "--port", "0",
       "--bind", "127.0.0.1", "--bus", std::string(dir) + "/bus.sock"},
      &error);
  if (!daemon) {
    std::fprintf(stderr, "bridge_bench: %s\n", error.c_str());
    return 1;
  }
  // An empty card: the settings lines come first.
  std::string line;
  while (daemon->ReadLine(5000, &line) && line.rfind("quorl: listening on", 0) != 0) {
  }
  if (line.rfind("quorl: listening on", 0) != 0) {
    std::fprintf(stderr, "bridge_bench: the daemon did not start\n");
    return 1;
  }
  const auto daemonPort = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  uint16_t wsPort = 0;
  auto bridge = StartBridge(a, daemonPort, "", &wsPort);
  if (!bridge) return 1;
  Figures f;
  const bool ok = Measure(wsPort, bridge->pid(), a.millis, &f);
  bridge->Stop(3000);
  daemon->Stop(3000);
  if (!ok) return 1;
  std::filesystem::remove_all(dir);
  Print("bridge_demo", f, "");
  return 0;
}

int Saturated(const Args& a) {
  // Framed 32-byte struct packets, 1500 of them (about 64 kB) again and again.
  const quorl::meta::CatalogEntry entry{11, 11, 3, 1, "bench", "bench/samples", "struct",
                                        "u32 counter; u8 fill[28]", ""};
  const quorl::bench::FastDaemon daemon(quorl::bench::MetaHead("bridge_bench", entry),
                                        quorl::bench::CounterBody(1500, 28));
  uint16_t wsPort = 0;
  auto bridge = StartBridge(a, daemon.port(), "", &wsPort);
  if (!bridge) return 1;
  Figures f;
  const bool ok = Measure(wsPort, bridge->pid(), a.millis, &f);
  bridge->Stop(3000);
  if (!ok) return 1;
  Print("bridge_saturated", f, "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  a.millis = 3000;
  if (!quorl::bench::ParseBuildDirArgs(argc, argv, "bridge_bench", &a)) return 2;
  int status = Demo(a);
  status |= Saturated(a);
  return status;
}

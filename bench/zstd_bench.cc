// quorl-hub's zstd compression of a client's stream, in one run.
//
//   zstd_bench --build-dir DIR [--millis 3000]
//
// The real daemon with --demo, a JSON stream beside it (quorl-pub fed JSON
// telemetry lines at 200/s), the real hub, and the host library's daemon
// client asking {"compress": "zstd"}. Cases (one key=value line each):
//   ratio_STREAM  one client receiving only that stream: the plain bytes
//                 over the compressed bytes of its connection (demo/log
//                 text, demo/flags, demo/samples and demo/records structs,
//                 bench/json JSON, and all: every stream at once)
//   cpu_plain, cpu_zstd
//                 one client of every stream, plain then compressed: the
//                 hub's CPU (percent of one core) and its CPU per plain MB
// Reported, not asserted.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/build_dir_args.h"
#include "host/daemon_client.h"
#include "tests/support/child_process.h"
#include "tests/support/proc_stats.h"

namespace {

using quorl::support::ChildProcess;
using Clock = std::chrono::steady_clock;
namespace host = quorl::host;

// Counts the plain bytes of one connection for `millis` after the first.
class Counter : public host::DaemonClient::Listener {
 public:
  explicit Counter(int millis) : millis_(millis) {}
  int NextWait() override {
    if (start_ == Clock::time_point{}) return 20;
    return Clock::now() - start_ > std::chrono::milliseconds(millis_) ? -1 : 20;
  }
  void Refused(host::DaemonClient::Refusal, const std::string& why, bool) override {
    std::fprintf(stderr, "zstd_bench: refused: %s\n", why.c_str());
  }
  bool Connected() override {
    start_ = Clock::now();
    return true;
  }
  bool Received(const uint8_t*, size_t size, uint64_t) override {
    bytes_ += size;
    return true;
  }
  void Lost(const std::string& why, bool) override {
    std::fprintf(stderr, "zstd_bench: lost: %s\n", why.c_str());
  }
  uint64_t bytes() const { return bytes_; }

 private:
  int millis_;
  Clock::time_point start_{};
  uint64_t bytes_ = 0;
};

struct Figures {
  uint64_t plain = 0, compressed = 0;
  double cpuPct = 0, seconds = 0;
};

Figures Measure(uint16_t port, pid_t hub, const std::string& stream, bool compress, int millis) {
  host::DaemonClient::Options o;
  o.port = port;
  o.readSize = 256 * 1024;
  o.requests.compress = compress;
  if (!stream.empty()) {
    o.requests.hasStreams = true;
    o.requests.streams = {stream};
  }
  host::DaemonClient client(o);
  Counter counter(millis);
  quorl::support::ProcSample before, after;
  quorl::support::SampleProcess(hub, &before);
  const auto start = Clock::now();
  client.Run(&counter);
  quorl::support::SampleProcess(hub, &after);
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.plain = counter.bytes();
  f.compressed = compress ? client.unwrapped().bytesIn() : f.plain;
  f.cpuPct = quorl::support::CpuPercent(before, after);
  return f;
}

std::unique_ptr<ChildProcess> StartListening(const std::vector<std::string>& argv,
                                             const std::string& prefix, uint16_t* port) {
  std::string error, line;
  auto child = ChildProcess::Start(argv, &error);
  while (child && child->ReadLine(5000, &line) && line.rfind(prefix, 0) != 0) {
  }
  if (!child || line.rfind(prefix, 0) != 0) {
    std::fprintf(stderr, "zstd_bench: %s did not start: %s\n", argv[0].c_str(), error.c_str());
    return nullptr;
  }
  *port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  quorl::bench::BuildDirArgs a;
  a.millis = 3000;
  if (!quorl::bench::ParseBuildDirArgs(argc, argv, "zstd_bench", &a)) return 2;
  char dir[] = "/tmp/zstd_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string bus = std::string(dir) + "/bus.sock";
  uint16_t daemonPort = 0, hubPort = 0;
  auto daemon = StartListening({a.buildDir + "/tools/quorl/quorl", "--demo", "--card", dir,
                                "--port", "0", "--bind", "127.0.0.1", "--bus", bus},
                               "quorl: listening on", &daemonPort);
  if (!daemon) return 1;
  auto hub = StartListening({a.buildDir + "/tools/hub/quorl-hub", "--port", "0", "--bind",
                             "127.0.0.1", "--daemon", "127.0.0.1:" + std::to_string(daemonPort)},
                            "quorl-hub: listening on", &hubPort);
  if (!hub) return 1;
  // JSON telemetry as a robot's bridge to JSON would write it, 200 a second,
  // for as long as the cases take and a little more: the producer ends at
  // the end of its input.
  const int lines = 200 * (8 * a.millis / 1000 + 10);
  std::string error;
  auto json = ChildProcess::Start(
      {"/bin/sh", "-c",
       "i=0; while [ $i -lt " + std::to_string(lines) + " ]; do i=$((i+1)); printf '{\"seq\":%d,\"pose\":{\"x\":%d.25,\"y\":-%d.5,"
       "\"theta\":0.%03d},\"battery\":{\"volts\":24.%d,\"state\":\"discharging\"},"
       "\"mode\":\"autonomous\"}\\n' $i $((i%97)) $((i%31)) $((i%1000)) $((i%10)); "
       "[ $((i%20)) -eq 0 ] && sleep 0.1; done | exec " +
           a.buildDir + "/tools/pub/quorl-pub --bus " + bus +
           " --stream-id 40 --name bench/json --encoding json --wait 5"},
      &error);
  if (!json) std::fprintf(stderr, "zstd_bench: no JSON producer: %s\n", error.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  for (const char* stream :
       {"demo/log", "demo/flags", "demo/samples", "demo/records", "bench/json", ""}) {
    const Figures f = Measure(hubPort, hub->pid(), stream, true, a.millis);
    std::printf("case=ratio_%s status=%s plain_bytes=%llu zstd_bytes=%llu ratio=%.2f\n",
                stream[0] != '\0' ? stream : "all", f.compressed > 0 ? "ok" : "empty",
                static_cast<unsigned long long>(f.plain),
                static_cast<unsigned long long>(f.compressed),
                f.compressed > 0 ? static_cast<double>(f.plain) / f.compressed : 0.0);
    std::fflush(stdout);
  }
  for (bool compress : {false, true}) {
    const Figures f = Measure(hubPort, hub->pid(), "", compress, a.millis);
    const double mb = f.plain / 1e6;
    std::printf("case=cpu_%s status=ok plain_MBps=%.2f wire_MBps=%.2f hub_cpu_pct=%.2f "
                "hub_cpu_ms_per_MB=%.1f\n",
                compress ? "zstd" : "plain", mb / f.seconds, f.compressed / 1e6 / f.seconds,
                f.cpuPct, mb > 0 ? f.cpuPct / 100 * f.seconds * 1000 / mb : 0.0);
    std::fflush(stdout);
  }
  if (json) json->Stop(1000);
  hub->Stop(3000);
  daemon->Stop(3000);
  std::filesystem::remove_all(dir);
  return 0;
}

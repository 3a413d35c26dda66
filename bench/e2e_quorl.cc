// Quorl's side of bench/e2e: runs one case and prints one key=value line.
//
//   e2e_quorl --case NAME --kind throughput|latency|idle --size S
//             --producers P --streams N --rate R --millis D --build-dir DIR
//             [--wakeups 0|1] [--idle-poll-us US]
//
// Every case starts the daemon (DIR/tools/quorl/quorl on an empty card,
// --port 0, a bus socket of its own) and connects a host that decodes the
// stream with the host decoder library in this process. Throughput and
// latency cases start P producer processes (DIR/bench/bench_producer, the
// producer library) with N streams between them. The figures:
//   pkts_per_s, payload_MBps  what the host received during the writing time
//   delivered_ratio            packets received / packets written
//   daemon_cpu_pct             the daemon's CPU over the writing time
//   p50_us, p99_us, p999_us    one-way latency: host receive time minus the
//                              packet's timestamp (both CLOCK_MONOTONIC µs)
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <cstdlib>
#include <cstring>

#include "bench/latency_stats.h"
#include "bench/options.h"
#include "host/decoder.h"
#include "net/meta_format.h"
#include "tests/support/child_process.h"
#include "tests/support/proc_stats.h"

namespace quorl::bench {
namespace {

using support::ChildProcess;
using support::ProcSample;
using support::SampleProcess;

struct CaseSpec {
  std::string name;
  std::string kind;       // throughput, latency or idle
  int64_t size = 0;       // payload bytes of every packet
  int64_t producers = 0;  // producer processes
  int64_t streams = 0;    // packet streams over all producers
  int64_t rate = 0;       // packets per second (latency cases)
  int64_t millis = 0;     // how long the measured part lasts
  bool wakeups = true;    // producers wake the daemon after being idle
  int64_t idlePollUs = -1;  // the daemon's idle_poll_us; -1: its default
  std::string buildDir;   // where the daemon and the host decoder were built
};

struct CaseResult {
  std::string status;
  std::string pairs;
};

int64_t Nanos() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

uint32_t Micros32() { return static_cast<uint32_t>(Nanos() / 1000); }

std::string Fmt(const char* format, double v) {
  char b[64];
  std::snprintf(b, sizeof b, format, v);
  return b;
}

// The daemon in a directory of its own.
struct Daemon {
  std::unique_ptr<ChildProcess> process;
  std::string dir;
  std::string bus;
  uint16_t port = 0;

  // idlePollUs < 0: an empty card (every setting at its default).
  bool Start(const std::string& buildDir, int64_t idlePollUs, std::string* why) {
    char tmpl[] = "/tmp/quorl-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return *why = "mkdtemp", false;
    dir = tmpl;
    mkdir((dir + "/card").c_str(), 0700);
    mkdir((dir + "/card/config").c_str(), 0700);
    for (const char* f : {"/card/config/wavelan.cfg", "/card/config/config.cfg"}) {
      if (FILE* out = std::fopen((dir + f).c_str(), "w")) std::fclose(out);
    }
    if (idlePollUs >= 0) {
      if (FILE* out = std::fopen((dir + "/card/config/config.cfg").c_str(), "w")) {
        std::fprintf(out, "stream_output_cfg = \"/MS/config/stream_output.cfg\";\n");
        std::fclose(out);
      }
      if (FILE* out = std::fopen((dir + "/card/config/stream_output.cfg").c_str(), "w")) {
        std::fprintf(out, "idle_poll_us = %lld;\n", static_cast<long long>(idlePollUs));
        std::fclose(out);
      }
    }
    bus = dir + "/bus.sock";
    process = ChildProcess::Start({buildDir + "/tools/quorl/quorl", "--card", dir + "/card",
                                   "--port", "0", "--bind", "127.0.0.1", "--bus", bus},
                                  why);
    if (!process) return false;
    std::string line;
    while (process->ReadLine(5000, &line)) {
      size_t at = line.find("listening on ");
      if (at != std::string::npos) {
        port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
        return true;
      }
    }
    *why = "daemon did not listen";
    return false;
  }
  ~Daemon() {
    if (process) process->Stop();
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "e2e_quorl: could not remove %s\n", dir.c_str());
    }
  }
};

// The host: a thread that receives and decodes, counting what it sees.
class Host {
 public:
  bool Connect(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  ~Host() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Counting (and latency sampling) happens between Begin and End.
  void Begin(bool sampleLatency, int64_t warmupCounter) {
    sample_ = sampleLatency;
    warmup_ = warmupCounter;
    counting_ = true;
  }
  void End() { counting_ = false; }
  uint64_t packets() const { return packets_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t disorder() const { return disorder_; }
  bool failed() const { return failed_; }
  std::vector<int64_t>& samples() { return samples_; }

 private:
  void Loop() {
    std::map<uint8_t, uint32_t> last;
    host::Decoder decoder([&](const host::Packet& p) {
      if (!counting_.load(std::memory_order_relaxed)) return true;
      // The daemon's own records are not the producers' packets.
      if (p.stream == meta::kStreamId && meta::IsRecord(p.payload, p.size)) return true;
      uint32_t counter = 0;
      if (p.size >= 4) std::memcpy(&counter, p.payload, 4);
      auto it = last.find(p.stream);
      if (it != last.end() && counter <= it->second) ++disorder_;
      last[p.stream] = counter;
      packets_ += 1;
      bytes_ += p.size;
      if (sample_ && counter > warmup_) {
        samples_.push_back(static_cast<int64_t>(static_cast<uint32_t>(Micros32() - p.timestamp)));
      }
      return true;
    });
    static uint8_t buf[1 << 20];
    while (!stop_) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) continue;  // time-out: look at stop_ again
      decoder.Feed(buf, static_cast<size_t>(n));
      if (decoder.failed()) {
        failed_ = true;
        std::fprintf(stderr, "e2e_quorl: %s\n", decoder.error().Message().c_str());
        break;
      }
    }
  }
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> counting_{false};
  bool sample_ = false;
  int64_t warmup_ = 0;
  std::atomic<uint64_t> packets_{0}, bytes_{0}, disorder_{0};
  std::atomic<bool> failed_{false};
  std::vector<int64_t> samples_;
};

// Producers and host around one measured interval.
CaseResult RunTraffic(const CaseSpec& spec, bool latency) {
  Daemon daemon;
  std::string why;
  if (!daemon.Start(spec.buildDir, spec.idlePollUs, &why)) return {"daemon_failed", ""};
  Host host;
  if (!host.Connect(daemon.port)) return {"connect_failed", ""};
  const int64_t producers = std::max<int64_t>(1, spec.producers);
  const int64_t startNs = Nanos() + 700 * 1000000LL;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int64_t i = 0; i < producers; ++i) {
    int64_t streams = spec.streams / producers + (i < spec.streams % producers ? 1 : 0);
    int64_t rate = latency ? spec.rate / producers : 0;
    auto c = ChildProcess::Start(
        {spec.buildDir + "/bench/bench_producer", "--bus", daemon.bus, "--type",
         std::to_string(i % 3 == 0 ? 3 : i % 3 == 1 ? 4 : 6), "--streams", std::to_string(streams),
         "--size", std::to_string(spec.size), "--millis", std::to_string(spec.millis),
         "--start-ns", std::to_string(startNs), "--rate", std::to_string(rate), "--id-base",
         std::to_string(1 + 28 * i), "--linger-ms", "500", "--wakeups",
         spec.wakeups ? "1" : "0"},
        &why);
    std::string ready;
    if (!c || !c->WaitForKey("ready", 5000, &ready)) return {"producer_failed", ""};
    children.push_back(std::move(c));
  }
  // Counting starts before the producers' first write (they sleep until
  // startNs), so that a first packet that arrives before this thread wakes
  // is not missed.
  const int64_t beginNs = startNs - 100 * 1000000LL;
  timespec at{static_cast<time_t>(beginNs / 1000000000), static_cast<long>(beginNs % 1000000000)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  host.Begin(latency, latency ? spec.rate / 5 / producers : 0);
  at = timespec{static_cast<time_t>(startNs / 1000000000), static_cast<long>(startNs % 1000000000)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  ProcSample before, after;
  SampleProcess(daemon.process->pid(), &before);
  int64_t written = 0;
  for (auto& c : children) {
    std::string w;
    if (!c->WaitForKey("written", static_cast<int>(spec.millis) + 5000, &w)) {
      return {"producer_failed", ""};
    }
    written += std::stoll(w);
  }
  SampleProcess(daemon.process->pid(), &after);
  double seconds = spec.millis / 1000.0;
  usleep(300000);  // what is still on its way
  host.End();
  host.Stop();
  if (host.failed()) return {"wire_error", ""};
  std::string pairs;
  pairs += "pkts_per_s=" + Fmt("%.0f", host.packets() / seconds);
  pairs += " payload_MBps=" + Fmt("%.1f", host.bytes() / seconds / 1e6);
  pairs += " delivered_ratio=" + Fmt("%.4f", written > 0 ? double(host.packets()) / written : 0);
  pairs += " written=" + std::to_string(written);
  pairs += " out_of_order=" + std::to_string(host.disorder());
  pairs += " daemon_cpu_pct=" + Fmt("%.1f", CpuPercent(before, after));
  if (latency) {
    LatencySummary s = Summarise(host.samples());
    pairs += " p50_us=" + std::to_string(s.p50) + " p99_us=" + std::to_string(s.p99) +
             " p999_us=" + std::to_string(s.p999) + " samples=" + std::to_string(s.count);
  }
  return {"ok", pairs};
}

CaseResult RunThroughput(const CaseSpec& spec) { return RunTraffic(spec, false); }
CaseResult RunLatency(const CaseSpec& spec) { return RunTraffic(spec, true); }

// The daemon with a host connected and nothing to send.
CaseResult RunIdle(const CaseSpec& spec) {
  Daemon daemon;
  std::string why;
  if (!daemon.Start(spec.buildDir, spec.idlePollUs, &why)) return {"daemon_failed", ""};
  Host host;
  if (!host.Connect(daemon.port)) return {"connect_failed", ""};
  usleep(300000);
  ProcSample before, after;
  SampleProcess(daemon.process->pid(), &before);
  usleep(static_cast<useconds_t>(std::max<int64_t>(spec.millis, 3000) * 1000));
  SampleProcess(daemon.process->pid(), &after);
  return {"ok", "daemon_cpu_pct=" + Fmt("%.1f", CpuPercent(before, after)) +
                    " daemon_rss_kb=" + std::to_string(after.rssKb)};
}

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) {
  using namespace quorl::bench;
  Options opt;
  if (!opt.Parse(argc, argv, 1)) return 2;
  CaseSpec spec;
  spec.name = opt.Str("case", "");
  spec.kind = opt.Str("kind", "");
  spec.size = opt.Int("size", 0);
  spec.producers = opt.Int("producers", 1);
  spec.streams = opt.Int("streams", 1);
  spec.rate = opt.Int("rate", 0);
  spec.millis = opt.Int("millis", 2000);
  spec.wakeups = opt.Int("wakeups", 1) != 0;
  spec.idlePollUs = opt.Int("idle-poll-us", -1);
  spec.buildDir = opt.Str("build-dir", "build/bench");
  if (!opt.Finish() || spec.name.empty()) {
    std::fprintf(stderr, "usage: e2e_quorl --case NAME --kind throughput|latency|idle ...\n");
    return 2;
  }
  CaseResult r;
  if (spec.kind == "throughput") {
    r = RunThroughput(spec);
  } else if (spec.kind == "latency") {
    r = RunLatency(spec);
  } else if (spec.kind == "idle") {
    r = RunIdle(spec);
  } else {
    std::fprintf(stderr, "error: unknown --kind '%s'\n", spec.kind.c_str());
    return 2;
  }
  std::printf("case=%s status=%s%s%s\n", spec.name.c_str(), r.status.c_str(),
              r.pairs.empty() ? "" : " ", r.pairs.c_str());
  return 0;
}

// Quorl's side of bench/e2e: runs one case and prints one key=value line.
//
//   e2e_quorl --case NAME --kind throughput|latency|idle --size S
//             --producers P --streams N --rate R --millis D --build-dir DIR
//
// SKELETON. The daemon, the producer library and the host decoder do not
// exist yet, so every case prints `case=NAME status=not_built` and no
// figures. bench/e2e already merges whatever this program prints into its
// line for the case and computes vs_zmq= and vs_tcp= from pkts_per_s=,
// payload_MBps= and p99_us=, so filling in a Run function is all a case
// needs. The plan for each is written above it; the helpers it will use are
// ChildProcess (start a program, read its port=/result lines, end it by pid),
// SampleProcess/CpuPercent (daemon_cpu_pct=, daemon_rss_kb=) and Summarise
// (the latency percentiles, computed as for the ZeroMQ baseline).
#include <cstdio>
#include <string>

#include "bench/child_process.h"
#include "bench/latency_stats.h"
#include "bench/options.h"
#include "bench/proc_stats.h"

namespace quorl::bench {
namespace {

struct CaseSpec {
  std::string name;
  std::string kind;       // throughput, latency or idle
  int64_t size = 0;       // payload bytes of every packet
  int64_t producers = 0;  // producer processes
  int64_t streams = 0;    // packet streams over all producers
  int64_t rate = 0;       // packets per second (latency cases)
  int64_t millis = 0;     // how long the measured part lasts
  std::string buildDir;   // where the daemon and the host decoder were built
};

// What one case measured, as `key=value` pairs in print order. A case that
// could not run leaves them empty and says why in `status`.
struct CaseResult {
  std::string status;
  std::string pairs;  // e.g. "pkts_per_s=... payload_MBps=... delivered_ratio=..."
};

// Throughput, LATER: start `DIR/tools/quorl --port 0` (its card naming no
// demo producers), read the port it prints, connect the host decoder, start
// `producers` processes writing `streams` streams of `size`-byte packets as
// fast as their rings take them for `millis`; report pkts_per_s= and
// payload_MBps= as the host counted them, delivered_ratio= (received /
// written, the producers report what they wrote), daemon_cpu_pct= from two
// SampleProcess readings of the daemon around the measured interval and
// daemon_rss_kb=.
CaseResult RunThroughput(const CaseSpec&) { return {"not_built", ""}; }

// Latency, LATER: as above with one producer pacing `rate` packets per second
// for `millis` after a 0.2 s warm-up; each packet's timestamp is its write
// time on CLOCK_MONOTONIC, shared with the host on this machine, and the
// host's one-way latencies go through Summarise: p50_us=, p99_us=, p999_us=.
CaseResult RunLatency(const CaseSpec&) { return {"not_built", ""}; }

// Idle, LATER: the daemon with a host connected and no producers; report
// daemon_cpu_pct= over `millis` and daemon_rss_kb=.
CaseResult RunIdle(const CaseSpec&) { return {"not_built", ""}; }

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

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
//   dict_STREAM   whether a dictionary trained from the first second of a
//                 stream pays: that stream's plain bytes, as one client
//                 read them, compressed here as the hub compresses (level
//                 3, a flush after each read) by a new context at the
//                 second's end, without and with the dictionary; the ratio
//                 over the next 0.5 s (where a new client's context has no
//                 history yet) and over the rest; the rest's ratio with one
//                 flush per 20 ms in place of one per read; zstd's own CPU
//                 per MB and at the stream's rate (percent of one core; the
//                 case "all" is the demo's rate)
// Reported, not asserted.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zdict.h>
#include <zstd.h>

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
  bool Received(const uint8_t* data, size_t size, uint64_t) override {
    bytes_ += size;
    if (keep_) {
      chunks_.push_back({std::chrono::duration<double>(Clock::now() - start_).count(),
                         std::vector<uint8_t>(data, data + size)});
    }
    return true;
  }
  void Lost(const std::string& why, bool) override {
    std::fprintf(stderr, "zstd_bench: lost: %s\n", why.c_str());
  }
  uint64_t bytes() const { return bytes_; }
  // Each read's bytes with its time since the connection was made.
  struct Chunk {
    double at = 0;
    std::vector<uint8_t> bytes;
  };
  void Keep() { keep_ = true; }
  const std::vector<Chunk>& chunks() const { return chunks_; }

 private:
  bool keep_ = false;
  std::vector<Chunk> chunks_;
  int millis_;
  Clock::time_point start_{};
  uint64_t bytes_ = 0;
};

struct Figures {
  uint64_t plain = 0, compressed = 0;
  double cpuPct = 0, seconds = 0;
};

Figures Measure(uint16_t port, pid_t hub, const std::string& stream, bool compress, int millis,
                std::vector<Counter::Chunk>* kept = nullptr) {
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
  if (kept != nullptr) counter.Keep();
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
  if (kept != nullptr) *kept = counter.chunks();
  return f;
}

// Chunks compressed in order by one context, as the hub does: a flush after
// each, or with `group` above 0 one flush per `group` seconds of chunks (what
// a batching hub would give). `dict` (may be empty) loaded first. Bytes in
// and out of the chunks from `from` on, those before `split` and those
// after; CPU seconds.
struct Offline {
  uint64_t earlyIn = 0, earlyOut = 0, lateIn = 0, lateOut = 0;
  double cpuSeconds = 0;
  bool ok = true;
};
Offline Compress(const std::vector<Counter::Chunk>& chunks, double from, double split,
                 const std::vector<uint8_t>& dict, double group = 0) {
  Offline r;
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
  if (!dict.empty()) ZSTD_CCtx_loadDictionary(ctx, dict.data(), dict.size());
  std::vector<uint8_t> out;
  timespec t0{}, t1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
  double groupFrom = from;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Counter::Chunk& c = chunks[i];
    if (c.at < from) continue;
    const bool flush = group <= 0 || i + 1 == chunks.size() || chunks[i + 1].at - groupFrom >= group;
    if (flush) groupFrom = i + 1 < chunks.size() ? chunks[i + 1].at : c.at;
    // Room for the whole group's output: what waits in the context too.
    out.resize(ZSTD_compressBound(c.bytes.size()) + (1 << 20));
    ZSTD_inBuffer in{c.bytes.data(), c.bytes.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    size_t left = 0;
    do {
      left = ZSTD_compressStream2(ctx, &o, &in, flush ? ZSTD_e_flush : ZSTD_e_continue);
    } while (!ZSTD_isError(left) && (flush ? left != 0 : in.pos < in.size) && o.pos < o.size);
    if (ZSTD_isError(left) || (flush && left != 0) || in.pos < in.size) r.ok = false;
    (c.at < split ? r.earlyIn : r.lateIn) += c.bytes.size();
    (c.at < split ? r.earlyOut : r.lateOut) += o.pos;
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
  r.cpuSeconds = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  ZSTD_freeCCtx(ctx);
  return r;
}

// A dictionary trained on the chunks before `until`, each a sample; empty
// when zstd could not train one (too few or too small samples).
std::vector<uint8_t> Train(const std::vector<Counter::Chunk>& chunks, double until,
                           std::string* why) {
  std::vector<uint8_t> samples;
  std::vector<size_t> sizes;
  for (const Counter::Chunk& c : chunks) {
    if (c.at >= until) break;
    samples.insert(samples.end(), c.bytes.begin(), c.bytes.end());
    sizes.push_back(c.bytes.size());
  }
  // zstd's advice: samples about 100 times the dictionary; at most 16 KiB.
  std::vector<uint8_t> dict(std::max<size_t>(256, std::min<size_t>(16384, samples.size() / 20)));
  const size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(), sizes.data(),
                                         static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(n)) {
    *why = ZDICT_getErrorName(n);
    return {};
  }
  dict.resize(n);
  return dict;
}

double Ratio(uint64_t in, uint64_t out) { return out > 0 ? static_cast<double>(in) / out : 0.0; }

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
  const int lines = 200 * (8 * a.millis / 1000 + 6 * std::max(a.millis, 2500) / 1000 + 15);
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
  // The first second trains; the new context starts at its end.
  constexpr double kTrain = 1.0, kEarly = 0.5;
  for (const char* stream :
       {"demo/log", "demo/flags", "demo/samples", "demo/records", "bench/json", ""}) {
    std::vector<Counter::Chunk> chunks;
    Measure(hubPort, hub->pid(), stream, false, std::max(a.millis, 2500), &chunks);
    std::string why;
    const std::vector<uint8_t> dict = Train(chunks, kTrain, &why);
    const Offline none = Compress(chunks, kTrain, kTrain + kEarly, {});
    const Offline with = Compress(chunks, kTrain, kTrain + kEarly, dict);
    const Offline batched = Compress(chunks, kTrain, kTrain + kEarly, {}, 0.02);
    const uint64_t in = none.earlyIn + none.lateIn;
    const double msPerMB = in > 0 ? none.cpuSeconds * 1000 / (in / 1e6) : 0.0;
    const double span = chunks.empty() ? 0.0 : chunks.back().at - kTrain;
    const double ownMBps = span > 0 ? in / 1e6 / span : 0.0;
    std::printf("case=dict_%s status=%s dict_bytes=%zu early_ratio=%.2f early_ratio_dict=%.2f "
                "late_ratio=%.2f late_ratio_dict=%.2f late_ratio_20ms_flush=%.2f "
                "zstd_ms_per_MB=%.2f zstd_cpu_pct_at_its_rate=%.3f\n",
                stream[0] != '\0' ? stream : "all",
                !none.ok || !with.ok ? "zstd_error"
                : dict.empty()       ? ("untrained_" + why).c_str()
                : in == 0            ? "empty"
                                     : "ok",
                dict.size(), Ratio(none.earlyIn, none.earlyOut),
                Ratio(with.earlyIn, with.earlyOut), Ratio(none.lateIn, none.lateOut),
                Ratio(with.lateIn, with.lateOut), Ratio(batched.lateIn, batched.lateOut), msPerMB,
                msPerMB * ownMBps / 10);
    std::fflush(stdout);
  }
  if (json) json->Stop(1000);
  hub->Stop(3000);
  daemon->Stop(3000);
  std::filesystem::remove_all(dir);
  return 0;
}

// quorl-hub beside a client straight at the daemon, in one run.
//
//   hub_bench --build-dir DIR [--millis 2000] [--hub PATH] [--baseline PATH]
//             [--cases a,b]
//
// --hub runs another quorl-hub binary than the build directory's;
// --baseline adds a second one (an older build) to the latency and demo
// cases, in rounds alternating with the first, so that the machine's load
// falls on both alike; --cases runs only the named groups (sizes, daemon,
// latency, demo, trigger, seek).
//
// Cases (one key=value line each):
//   direct_SIZE  one client straight at a daemon stand-in in this process
//                that sends SIZE-byte packets as fast as they are taken
//   hub1_SIZE    the same stand-in, quorl-hub as its host, one client of it
//   hub4_SIZE    four clients of the hub at once (figures per client: the
//                slowest and the sum)
//   daemon_direct_SIZE, daemon_hub1_SIZE
//                the real daemon fed by bench_producer as fast as its ring
//                takes SIZE-byte packets: one client straight at it, then
//                one through the hub
//   latency_direct, latency_hub
//                64-byte packets at 10 k/s: p50 and p99 from each packet's
//                stamp to its arrival, straight and through the hub, in
//                three rounds of direct, then hub (each figure the median
//                of the rounds'; added_p50_us the median of each round's
//                hub p50 minus its direct p50)
//                alone_added_p50_us: the hub between a paced stand-in
//                daemon in this process and a client, its p50 minus the
//                round's hop p50, free of the real daemon's poll phase
//                (rounds_alone_added in nanoseconds)
//   latency_hop  one loopback TCP hop at 10 k/s between two threads here,
//                the receiver asleep in recv: the wake and send that any
//                process forwarding on the way adds, without its own work
//                (rounds_p50 in nanoseconds)
//   hub_demo     the real daemon with --demo, the hub, one client: the
//                hub's CPU at demo rates (about 1750 packets/s), its time
//                on a CPU as the scheduler counts it (nanoseconds), three
//                rounds, the median
//   trigger      the demo daemon, a trigger (pre 1s, post 1s): how long
//                after the window's end its MCAP file is there, whole
//   seek         a backlog of 256 MiB of 1 kB packets over 60 s, in this
//                process: the time of Seek(now - 60 s) and Seek(now - 30 s)
// Figures: pkts_per_s (per client), MBps, hub_cpu_pct (utime + stime of the
// hub over the measured time, percent of one CPU), hub_rss_mb (its resident
// memory at the end, the backlog full after the SIZE=1024 cases),
// ratio (hub1 over direct).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/build_dir_args.h"
#include "bench/fast_daemon.h"
#include "bench/latency_stats.h"
#include "bench/real_daemon.h"
#include "host/decoder.h"
#include "host/test_encoder.h"
#include "apps/hub/backlog.h"
#include "net/meta_format.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_stats.h"

namespace {

using quorl::support::ChildProcess;
using Clock = std::chrono::steady_clock;

using Args = quorl::bench::BuildDirArgs;

std::string hubBinary;    // empty: the build directory's
std::string baselineHub;  // empty: none

constexpr int kRounds = 3;

int64_t Median(std::vector<int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The nanoseconds a single-threaded process has run on a CPU (its
// schedstat): exact, where utime + stime count 10 ms ticks. -1 when it
// cannot be read.
int64_t CpuNanos(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  if (f == nullptr) return -1;
  long long ns = -1;
  if (std::fscanf(f, "%lld", &ns) != 1) ns = -1;
  std::fclose(f);
  return ns;
}

// A daemon stand-in sending one stream of `packetSize`-byte packets: about
// 1 MiB of them framed, again and again.
quorl::bench::FastDaemon FastDaemonOf(size_t packetSize) {
  const quorl::meta::CatalogEntry entry{11, 11, 3, 1, "bench", "bench/samples", "raw", "", ""};
  return {quorl::bench::MetaHead("hub_bench", entry),
          quorl::bench::CounterBody(static_cast<uint32_t>((1u << 20) / (packetSize + 10)),
                                    packetSize - 4)};
}

struct Count {
  uint64_t packets = 0, bytes = 0;
  double seconds = 0;
};

// Reads port's stream for 300 ms, then counts packets for `millis`.
Count Receive(uint16_t port, int millis) {
  Count c;
  const int fd = quorl::support::ConnectLoopback(port, 200);
  if (fd < 0) return c;
  bool counting = false;
  quorl::host::Decoder decoder([&](const quorl::host::Packet& p) {
    if (counting && p.stream != quorl::meta::kStreamId) {
      ++c.packets;
      c.bytes += p.size;
    }
    return true;
  });
  std::vector<uint8_t> buf(256 * 1024);
  const auto warm = Clock::now() + std::chrono::milliseconds(300);
  const auto end = warm + std::chrono::milliseconds(millis);
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    counting = now >= warm;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) break;
    if (n > 0) decoder.Feed(buf.data(), static_cast<size_t>(n));
    if (decoder.failed()) break;
  }
  c.seconds = millis / 1000.0;
  close(fd);
  return c;
}

std::unique_ptr<ChildProcess> StartHub(const Args& a, uint16_t daemonPort, uint16_t* port,
                                       const std::string& binary = hubBinary) {
  return quorl::bench::StartHub(a, binary, daemonPort, {}, port);
}

using quorl::bench::StartDaemon;

void Print(const std::string& name, const Count& c, const std::string& extra) {
  std::printf("case=%s status=ok pkts_per_s=%.0f MBps=%.1f%s\n", name.c_str(),
              c.packets / c.seconds, c.bytes / c.seconds / 1e6, extra.c_str());
  std::fflush(stdout);
}

int Sizes(const Args& a, size_t size) {
  const std::string s = std::to_string(size);
  double direct = 0;
  {
    const quorl::bench::FastDaemon daemon = FastDaemonOf(size);
    const Count c = Receive(daemon.port(), a.millis);
    direct = c.packets / c.seconds;
    Print("direct_" + s, c, "");
  }
  for (int clients : {1, 4}) {
    const quorl::bench::FastDaemon daemon = FastDaemonOf(size);
    uint16_t port = 0;
    auto hub = StartHub(a, daemon.port(), &port);
    if (!hub) return 1;
    std::vector<Count> counts(static_cast<size_t>(clients));
    quorl::support::ProcSample before, after;
    quorl::support::SampleProcess(hub->pid(), &before);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] { counts[static_cast<size_t>(i)] = Receive(port, a.millis); });
    }
    for (auto& t : threads) t.join();
    quorl::support::SampleProcess(hub->pid(), &after);
    Count slowest = counts[0], sum;
    for (const Count& c : counts) {
      if (c.packets < slowest.packets) slowest = c;
      sum.packets += c.packets;
      sum.bytes += c.bytes;
    }
    sum.seconds = slowest.seconds;
    char extra[200];
    std::snprintf(extra, sizeof extra,
                  " clients=%d sum_pkts_per_s=%.0f hub_cpu_pct=%.0f hub_rss_mb=%.0f ratio=%.2f",
                  clients, sum.packets / sum.seconds, quorl::support::CpuPercent(before, after),
                  after.rssKb / 1024.0, direct > 0 ? slowest.packets / slowest.seconds / direct : 0);
    Print("hub" + std::to_string(clients) + "_" + s, slowest, extra);
    hub->Stop(3000);
  }
  return 0;
}

// One round of the demo case with the hub `binary`: its CPU in percent of
// one core and its resident memory; false when something did not start.
bool DemoRound(const Args& a, const std::string& binary, double* cpuPct, double* rssMb,
               Count* count) {
  char dir[] = "/tmp/hub_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  std::string error;
  uint16_t daemonPort = 0;
  auto daemon = StartDaemon(a, dir, true, &daemonPort, &error);
  if (!daemon) {
    std::fprintf(stderr, "hub_bench: the daemon did not start %s\n", error.c_str());
    return false;
  }
  uint16_t port = 0;
  auto hub = StartHub(a, daemonPort, &port, binary);
  if (!hub) return false;
  int64_t cpuBefore = -1;
  Clock::time_point at;
  std::thread sample([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    at = Clock::now();
    cpuBefore = CpuNanos(hub->pid());
  });
  *count = Receive(port, a.millis);
  sample.join();
  const int64_t cpuAfter = CpuNanos(hub->pid());
  const double wall = std::chrono::duration<double, std::nano>(Clock::now() - at).count();
  quorl::support::ProcSample mem;
  quorl::support::SampleProcess(hub->pid(), &mem);
  *cpuPct = cpuBefore < 0 || cpuAfter < 0 ? -1 : 100.0 * (cpuAfter - cpuBefore) / wall;
  *rssMb = mem.rssKb / 1024.0;
  hub->Stop(3000);
  daemon->Stop(3000);
  std::filesystem::remove_all(dir);
  return true;
}

int Demo(const Args& a) {
  std::vector<std::string> hubs = {hubBinary};
  if (!baselineHub.empty()) hubs.insert(hubs.begin(), baselineHub);
  std::vector<std::vector<int64_t>> cpu(hubs.size());  // in 1/1000 %
  std::vector<double> rss(hubs.size());
  std::vector<Count> counts(hubs.size());
  for (int round = 0; round < kRounds; ++round) {
    for (size_t k = 0; k < hubs.size(); ++k) {
      // Alternate which goes first, so that neither always follows the other.
      const size_t h = round % 2 == 0 ? k : hubs.size() - 1 - k;
      double pct = 0;
      if (!DemoRound(a, hubs[h], &pct, &rss[h], &counts[h])) return 1;
      cpu[h].push_back(static_cast<int64_t>(pct * 1000));
    }
  }
  for (size_t h = 0; h < hubs.size(); ++h) {
    const bool baseline = !baselineHub.empty() && h == 0;
    std::string rounds;
    for (int64_t c : cpu[h]) {
      char one[32];
      std::snprintf(one, sizeof one, "%s%.2f", rounds.empty() ? "" : ",", c / 1000.0);
      rounds += one;
    }
    char extra[240];
    std::snprintf(extra, sizeof extra, " hub_cpu_pct=%.2f rounds=%s hub_rss_mb=%.0f",
                  Median(cpu[h]) / 1000.0, rounds.c_str(), rss[h]);
    std::string line = extra;
    if (!baseline && !baselineHub.empty()) {
      char ratio[64];
      std::snprintf(ratio, sizeof ratio, " over_baseline=%.2f",
                    static_cast<double>(Median(cpu[h])) / static_cast<double>(Median(cpu[0])));
      line += ratio;
    }
    Print(baseline ? "hub_demo_baseline" : "hub_demo", counts[h], line);
  }
  return 0;
}

using quorl::bench::RealSetup;

// Fed by bench_producer as fast as the daemon takes packets: one client
// straight at the daemon, then one through the hub.
int RealDaemon(const Args& a, size_t size) {
  double direct = 0;
  for (bool viaHub : {false, true}) {
    RealSetup setup;
    if (!setup.Start(a, viaHub, size, 0, hubBinary)) return 1;
    quorl::support::ProcSample before, after;
    if (viaHub) quorl::support::SampleProcess(setup.hub->pid(), &before);
    const Count c = Receive(setup.port, a.millis);
    if (viaHub) quorl::support::SampleProcess(setup.hub->pid(), &after);
    char extra[160] = "";
    if (viaHub) {
      std::snprintf(extra, sizeof extra, " hub_cpu_pct=%.0f ratio=%.2f",
                    quorl::support::CpuPercent(before, after),
                    direct > 0 ? c.packets / c.seconds / direct : 0);
    } else {
      direct = c.packets / c.seconds;
    }
    Print(std::string(viaHub ? "daemon_hub1_" : "daemon_direct_") + std::to_string(size), c,
          extra);
  }
  return 0;
}

// 64-byte packets at 10 k/s: the time from each packet's stamp (the
// daemon's CLOCK_MONOTONIC, this machine's) to its arrival, straight or
// through the hub `binary` (empty: straight).
bool LatencyRound(const Args& a, bool viaHub, const std::string& binary,
                  quorl::bench::LatencySummary* out) {
  RealSetup setup;
  if (!setup.Start(a, viaHub, 64, 10000, binary)) return false;
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(a.millis) * 20);
  const int fd = quorl::support::ConnectLoopback(setup.port, 200);
  if (fd < 0) return false;
  bool counting = false;
  quorl::host::Decoder decoder([&](const quorl::host::Packet& p) {
    if (!counting || p.stream == quorl::meta::kStreamId) return true;
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const auto now = static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000000 +
                                           static_cast<uint64_t>(t.tv_nsec) / 1000);
    samples.push_back(static_cast<int32_t>(now - p.timestamp));
    return true;
  });
  std::vector<uint8_t> buf(65536);
  const auto warm = Clock::now() + std::chrono::milliseconds(300);
  const auto end = warm + std::chrono::milliseconds(a.millis);
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    counting = now >= warm;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) break;
    if (n > 0) decoder.Feed(buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  *out = quorl::bench::Summarise(samples);
  return true;
}

// A listening socket on 127.0.0.1, its port in *port; -1 on failure.
int ListenLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int64_t MonoNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One loopback TCP hop at 10 k/s between two threads of this process, the
// receiver asleep in recv between messages: the least that any process
// forwarding on the way adds (its wake and one send), without its own work.
// Each message is the sender's CLOCK_MONOTONIC in nanoseconds; samples in
// nanoseconds.
bool HopRound(const Args& a, quorl::bench::LatencySummary* out) {
  uint16_t port = 0;
  const int listener = ListenLoopback(&port);
  if (listener < 0) return false;
  const int rx = quorl::support::ConnectLoopback(port, 1000);
  const int tx = rx < 0 ? -1 : accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (rx < 0 || tx < 0) {
    if (rx >= 0) close(rx);
    return false;
  }
  const int one = 1;
  setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto start = Clock::now();
  const auto warm = start + std::chrono::milliseconds(300);
  const auto end = warm + std::chrono::milliseconds(a.millis);
  std::thread sender([&] {
    // On a fixed schedule, so that a late message does not shift the rest.
    for (auto at = start; at < end + std::chrono::milliseconds(50);
         at += std::chrono::microseconds(100)) {
      std::this_thread::sleep_until(at);
      const int64_t stamp = MonoNs();
      if (send(tx, &stamp, sizeof stamp, MSG_NOSIGNAL) != sizeof stamp) break;
    }
    shutdown(tx, SHUT_WR);
  });
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(a.millis) * 20);
  int64_t stamps[64];
  size_t have = 0;  // bytes in stamps
  for (;;) {
    const ssize_t n = recv(rx, reinterpret_cast<char*>(stamps) + have, sizeof stamps - have, 0);
    if (n <= 0) break;
    const int64_t now = MonoNs();
    have += static_cast<size_t>(n);
    const size_t whole = have / sizeof(int64_t);
    if (Clock::now() >= warm && Clock::now() < end) {
      for (size_t i = 0; i < whole; ++i) samples.push_back(now - stamps[i]);
    }
    std::memmove(stamps, stamps + whole, have - whole * sizeof(int64_t));
    have -= whole * sizeof(int64_t);
  }
  sender.join();
  close(rx);
  close(tx);
  *out = quorl::bench::Summarise(samples);
  return out->count > 0;
}

// The hub `binary` alone on the way: a daemon stand-in here sends one block
// of one 64-byte packet every 100 us, the packet stamped (ns) as it is sent,
// and a client of the hub takes the time to its arrival. Against the hop,
// this is what the hub adds with nothing else moving the figure (the real
// daemon's polling adds 0 to 100 us before its send, by the phase of its
// poll against the producer's).
bool HubAloneRound(const Args& a, const std::string& binary,
                   quorl::bench::LatencySummary* out) {
  uint16_t daemonPort = 0, port = 0;
  const int listener = ListenLoopback(&daemonPort);
  if (listener < 0) return false;
  auto hub = StartHub(a, daemonPort, &port, binary);
  const int tx = hub ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  if (tx < 0) return false;
  const int one = 1;
  setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const quorl::meta::CatalogEntry entry{11, 11, 3, 1, "bench", "bench/samples", "raw", "", ""};
  const std::vector<uint8_t> head = quorl::bench::MetaHead("hub_bench", entry);
  if (send(tx, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    close(tx);
    return false;
  }
  const int rx = quorl::support::ConnectLoopback(port, 1000);
  if (rx < 0) {
    close(tx);
    return false;
  }
  const auto start = Clock::now();
  const auto warm = start + std::chrono::milliseconds(300);
  const auto end = warm + std::chrono::milliseconds(a.millis);
  std::thread sender([&] {
    uint32_t i = 0;
    for (auto at = start; at < end + std::chrono::milliseconds(50);
         at += std::chrono::microseconds(100), ++i) {
      std::this_thread::sleep_until(at);
      // Framed first, the stamp written into the block's payload last.
      std::vector<uint8_t> payload = quorl::host::testing::CounterPayload(i, 60);
      std::memset(payload.data() + 4, 0xa5, sizeof(int64_t));
      // Robot time runs on from the stand-in's clock record at 1 s.
      std::vector<uint8_t> block = quorl::host::testing::Blocks(
          quorl::host::testing::Records({{11, 1'000'000 + i * 100, payload}}), 1);
      const auto at8 = std::search(block.begin(), block.end(), payload.begin() + 4,
                                   payload.begin() + 12);
      if (at8 == block.end()) break;
      const int64_t stamp = MonoNs();
      std::memcpy(&*at8, &stamp, sizeof stamp);
      if (send(tx, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) {
        break;
      }
    }
  });
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(a.millis) * 20);
  bool counting = false;
  quorl::host::Decoder decoder([&](const quorl::host::Packet& p) {
    if (!counting || p.stream == quorl::meta::kStreamId || p.size < 12) return true;
    int64_t stamp;
    std::memcpy(&stamp, p.payload + 4, sizeof stamp);
    samples.push_back(MonoNs() - stamp);
    return true;
  });
  std::vector<uint8_t> buf(65536);
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    counting = now >= warm;
    const ssize_t n = recv(rx, buf.data(), buf.size(), 0);
    if (n == 0) break;
    if (n > 0) decoder.Feed(buf.data(), static_cast<size_t>(n));
  }
  sender.join();
  close(rx);
  close(tx);
  hub->Stop(3000);
  *out = quorl::bench::Summarise(samples);
  return out->count > 0;
}

// Rounds of direct, then the hub (and the baseline hub, in turns), since the
// machine's load moves a sequential pair's p50s by more than the hub adds.
int Latency(const Args& a) {
  std::vector<std::string> hubs = {hubBinary};
  if (!baselineHub.empty()) hubs.insert(hubs.begin(), baselineHub);
  struct Figures {
    std::vector<int64_t> p50, p99, added, alone;
    int64_t samples = 0;
  };
  Figures direct, hop;
  std::vector<Figures> hub(hubs.size());
  for (int round = 0; round < kRounds; ++round) {
    quorl::bench::LatencySummary d;
    if (!LatencyRound(a, false, "", &d)) return 1;
    direct.p50.push_back(d.p50);
    direct.p99.push_back(d.p99);
    direct.samples += d.count;
    quorl::bench::LatencySummary one;
    if (!HopRound(a, &one)) return 1;
    hop.p50.push_back(one.p50);
    hop.p99.push_back(one.p99);
    hop.samples += one.count;
    for (size_t k = 0; k < hubs.size(); ++k) {
      const size_t h = round % 2 == 0 ? k : hubs.size() - 1 - k;
      quorl::bench::LatencySummary l;
      if (!LatencyRound(a, true, hubs[h], &l)) return 1;
      hub[h].p50.push_back(l.p50);
      hub[h].p99.push_back(l.p99);
      hub[h].added.push_back(l.p50 - d.p50);
      hub[h].samples += l.count;
      if (!HubAloneRound(a, hubs[h], &l)) return 1;
      hub[h].alone.push_back(l.p50 - one.p50);
    }
  }
  const auto list = [](const std::vector<int64_t>& v) {
    std::string s;
    for (int64_t x : v) {
      if (!s.empty()) s += ',';
      s += std::to_string(x);
    }
    return s;
  };
  std::printf("case=latency_direct status=ok samples=%lld p50_us=%lld p99_us=%lld rounds_p50=%s\n",
              static_cast<long long>(direct.samples), static_cast<long long>(Median(direct.p50)),
              static_cast<long long>(Median(direct.p99)), list(direct.p50).c_str());
  std::printf("case=latency_hop status=ok samples=%lld p50_us=%.1f p99_us=%.1f rounds_p50=%s\n",
              static_cast<long long>(hop.samples), Median(hop.p50) / 1000.0,
              Median(hop.p99) / 1000.0, list(hop.p50).c_str());
  for (size_t h = 0; h < hubs.size(); ++h) {
    const bool baseline = !baselineHub.empty() && h == 0;
    std::printf("case=latency_hub%s status=ok samples=%lld p50_us=%lld p99_us=%lld "
                "added_p50_us=%lld rounds_p50=%s rounds_added=%s alone_added_p50_us=%.1f "
                "rounds_alone_added=%s\n",
                baseline ? "_baseline" : "", static_cast<long long>(hub[h].samples),
                static_cast<long long>(Median(hub[h].p50)),
                static_cast<long long>(Median(hub[h].p99)),
                static_cast<long long>(Median(hub[h].added)), list(hub[h].p50).c_str(),
                list(hub[h].added).c_str(), Median(hub[h].alone) / 1000.0,
                list(hub[h].alone).c_str());
  }
  std::fflush(stdout);
  return 0;
}

// The demo daemon, the hub with --record-dir, a trigger with pre 1s and
// post 1s: how long after the window's end its file is there, whole.
int TriggerToFile(const Args& a) {
  char dir[] = "/tmp/hub_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string error, line;
  uint16_t daemonPort = 0;
  auto daemon = StartDaemon(a, dir, true, &daemonPort, &error);
  if (!daemon) return 1;
  const std::string records = std::string(dir) + "/rec";
  std::filesystem::create_directory(records);
  auto hub = ChildProcess::Start(
      {a.buildDir + "/tools/hub/quorl-hub", "--port", "0", "--bind", "127.0.0.1", "--daemon",
       "127.0.0.1:" + std::to_string(daemonPort), "--record-dir", records},
      &error);
  if (!hub || !hub->ReadLine(5000, &line)) return 1;
  const auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  const int fd = quorl::support::ConnectLoopback(port, 100);
  std::string file;
  uint64_t untilUs = 0;
  quorl::host::Decoder decoder([&](const quorl::host::Packet& p) {
    if (p.stream != quorl::meta::kStreamId || !quorl::meta::IsRecord(p.payload, p.size)) return true;
    const auto r = nlohmann::json::parse(p.payload + 4, p.payload + p.size, nullptr, false);
    if (r.is_object() && r.value("kind", "") == "trigger") {
      file = r.value("file", "");
      untilUs = r.value("until_us", uint64_t{0});
    }
    return true;
  });
  std::vector<uint8_t> buf(65536);
  const auto read = [&] {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) decoder.Feed(buf.data(), static_cast<size_t>(n));
  };
  for (auto until = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < until;) read();
  const std::string request = "{\"trigger\": \"bench\", \"pre\": \"1s\", \"post\": \"1s\"}\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  for (auto until = Clock::now() + std::chrono::seconds(5); file.empty() && Clock::now() < until;) {
    read();
  }
  double afterMs = -1;
  for (auto until = Clock::now() + std::chrono::seconds(10); !file.empty() && Clock::now() < until;) {
    read();
    if (access(file.c_str(), F_OK) == 0) {
      timespec t;
      clock_gettime(CLOCK_MONOTONIC, &t);
      const uint64_t now = static_cast<uint64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
      afterMs = (static_cast<double>(now) - static_cast<double>(untilUs)) / 1000.0;
      break;
    }
  }
  close(fd);
  std::printf("case=trigger status=%s file_after_post_ms=%.1f file_bytes=%llu\n",
              afterMs >= 0 ? "ok" : "failed", afterMs,
              afterMs >= 0 ? static_cast<unsigned long long>(std::filesystem::file_size(file)) : 0ull);
  std::fflush(stdout);
  hub->Stop(3000);
  daemon->Stop(3000);
  std::filesystem::remove_all(dir);
  return afterMs >= 0 ? 0 : 1;
}

int Seek() {
  quorl::hub::Backlog log(size_t{256} << 20, 60'000'000);
  std::vector<uint8_t> payload(1024, 7);
  // 256 MiB of 1 kB entries spread over 60 s.
  const uint64_t count = (size_t{256} << 20) / 1056;
  for (uint64_t i = 0; i < count; ++i) {
    log.Append(quorl::hub::EntryKind::kPacket, 11, 1, 0, i * 60'000'000 / count, payload.data(),
               static_cast<uint32_t>(payload.size()));
  }
  const uint64_t now = log.latestUs();
  double us[2];
  uint64_t found = 0;
  const uint64_t back[2] = {60'000'000, 30'000'000};
  for (int k = 0; k < 2; ++k) {
    const auto start = Clock::now();
    constexpr int kRounds = 1000;
    for (int r = 0; r < kRounds; ++r) found += log.Seek(now - back[k] + static_cast<uint64_t>(r));
    us[k] = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
  }
  std::printf("case=seek status=ok since_60s_us=%.2f since_30s_us=%.2f entries=%llu check=%llu\n",
              us[0], us[1], static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(found % 1000));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  a.millis = 2000;
  if (!quorl::bench::ParseBuildDirArgs(argc, argv, "hub_bench", &a)) return 2;
  std::string cases = "sizes,daemon,latency,demo,trigger,seek";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--hub") == 0) hubBinary = argv[i + 1];
    if (std::strcmp(argv[i], "--baseline") == 0) baselineHub = argv[i + 1];
    if (std::strcmp(argv[i], "--cases") == 0) cases = argv[i + 1];
  }
  const auto on = [&](const char* name) {
    return ("," + cases + ",").find("," + std::string(name) + ",") != std::string::npos;
  };
  int status = 0;
  if (on("sizes")) status |= Sizes(a, 64) | Sizes(a, 1024);
  if (on("daemon")) status |= RealDaemon(a, 64) | RealDaemon(a, 1024);
  if (on("latency")) status |= Latency(a);
  if (on("demo")) status |= Demo(a);
  if (on("trigger")) status |= TriggerToFile(a);
  if (on("seek")) status |= Seek();
  return status;
}

// quorl-hub's client port with TLS against without, in one run.
//
//   hub_tls_bench --build-dir DIR [--millis 2000] [--rounds 3] [--cases a,b]
//
// Pin it beside nothing else busy (`taskset -c 8-14 ...`): the hub, the
// client and the daemon (or its stand-in) each take a core. The machine's
// load average is told at the start and at the end. --cases runs only the
// named groups (saturate, daemon, daemon4, demo, connect).
//
// Cases (one key=value line each):
//   plain_SIZE, tls_SIZE
//               a daemon stand-in in this process sending SIZE-byte packets
//               as fast as they are taken, quorl-hub as its host (plain, or
//               with --tls-cert and --client-ca), one client of it through
//               the host library's daemon client: packets and MB per second
//               after a 300 ms warm-up, the hub's CPU (percent of a core,
//               and ms of it per GB passed). Rounds alternate
//               which goes first, so that a change in the machine's load
//               falls on both; ratio_SIZE gives each round's tls_SIZE rate
//               over its plain_SIZE rate, and their median. This is the
//               hub's own ceiling, far above what the real daemon offers
//   daemon_plain_SIZE, daemon_tls_SIZE
//               what a user sees: the real daemon fed by bench_producer as
//               fast as its ring takes SIZE-byte packets, the hub as its
//               host, one client through it: packets and MB per second, the
//               CPU (percent of a core) of the hub, of the daemon and of
//               the client's thread; rounds and daemon_ratio_SIZE as above
//   daemon4_plain_SIZE, daemon4_tls_SIZE
//               the same with four clients at once, each on its own thread:
//               the slowest client's figures, sum_pkts_per_s all of theirs,
//               client_cpu_pct the busiest client's; daemon4_ratio_SIZE
//   demo_plain, demo_tls
//               the real daemon with --demo, the hub, one client for the
//               whole demo: what arrives (all of it, both ways) and the
//               hub's CPU, percent of one core, plain then with TLS
//   connect_plain, connect_tls
//               50 connections, one after another, from connect() until the
//               hub's first byte (its hello): p50 and p99 in ms; with TLS
//               the handshake (ECDSA P-256 certificates, a client
//               certificate) is inside, and what was agreed is told
// Reported, not asserted.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/build_dir_args.h"
#include "bench/fast_daemon.h"
#include "bench/real_daemon.h"
#include "host/daemon_client.h"
#include "host/decoder.h"
#include "host/tls_link.h"
#include "net/meta_format.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_stats.h"
#include "tests/support/test_certs.h"

namespace {

using quorl::support::ChildProcess;
using Clock = std::chrono::steady_clock;
namespace host = quorl::host;

quorl::bench::FastDaemon FastDaemonOf(size_t packetSize) {
  const quorl::meta::CatalogEntry entry{11, 11, 3, 1, "bench", "bench/samples", "raw", "", ""};
  return {quorl::bench::MetaHead("hub_tls_bench", entry),
          quorl::bench::CounterBody(static_cast<uint32_t>((1u << 20) / (packetSize + 10)),
                                    packetSize - 4)};
}

// CPU time of the calling thread, in nanoseconds.
int64_t ThreadCpuNanos() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Counts the packets of one connection after a warm-up, for `millis`, and
// the CPU time its thread took over those `millis`.
class Counter : public host::DaemonClient::Listener {
 public:
  explicit Counter(int millis)
      : millis_(millis), decoder_([this](const host::Packet& p) {
          if (counting_ && p.stream != quorl::meta::kStreamId) {
            ++packets;
            bytes += p.size;
          }
          return true;
        }) {}
  int NextWait() override {
    if (start_ == Clock::time_point{}) return 20;
    const auto now = Clock::now();
    if (!counting_ && now >= start_ + std::chrono::milliseconds(300)) {
      counting_ = true;
      cpuAtStart_ = ThreadCpuNanos();
    }
    if (now <= start_ + std::chrono::milliseconds(300 + millis_)) return 20;
    cpuNanos = ThreadCpuNanos() - cpuAtStart_;
    return -1;
  }
  void Refused(host::DaemonClient::Refusal, const std::string& why, bool) override {
    std::fprintf(stderr, "hub_tls_bench: refused: %s\n", why.c_str());
  }
  bool Connected() override {
    start_ = Clock::now();
    return true;
  }
  bool Received(const uint8_t* data, size_t size, uint64_t) override {
    decoder_.Feed(data, size);
    return !decoder_.failed();
  }
  void Lost(const std::string& why, bool) override {
    std::fprintf(stderr, "hub_tls_bench: lost: %s\n", why.c_str());
  }
  uint64_t packets = 0, bytes = 0;
  int64_t cpuNanos = 0;

 private:
  int millis_;
  int64_t cpuAtStart_ = 0;
  bool counting_ = false;
  Clock::time_point start_{};
  host::Decoder decoder_;
};

std::unique_ptr<ChildProcess> StartHub(const quorl::bench::BuildDirArgs& a, uint16_t daemonPort,
                                       const std::vector<std::string>& extra, uint16_t* port) {
  return quorl::bench::StartHub(a, "", daemonPort, extra, port);
}

// From connect() to the first byte, `tls` null for plain TCP; -1 on failure.
// *agreed: the TLS link's version, cipher suite and group.
double FirstByteMs(uint16_t port, const host::TlsContext* tls, std::string* agreed) {
  const auto start = Clock::now();
  const int fd = quorl::support::ConnectLoopback(port, 2000);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<host::TlsLink> link;
  std::string error;
  if (tls != nullptr && !(link = host::TlsLink::Connect(*tls, fd, "127.0.0.1", &error))) {
    close(fd);
    return -1;
  }
  double ms = -1;
  uint8_t byte[1024];
  for (const auto until = start + std::chrono::seconds(5); Clock::now() < until;) {
    if (link && !link->established()) {
      const host::TlsLink::Step s = link->Handshake();
      if (s == host::TlsLink::Step::kFailed) break;
      if (s != host::TlsLink::Step::kDone) {
        pollfd p{fd, static_cast<short>(s == host::TlsLink::Step::kWantWrite ? POLLOUT : POLLIN),
                 0};
        poll(&p, 1, 100);
        continue;
      }
      *agreed = link->Description();
      std::replace(agreed->begin(), agreed->end(), ' ', '/');
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = link ? link->Read(byte, sizeof byte) : recv(fd, byte, sizeof byte, 0);
    if (n > 0) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  link.reset();
  close(fd);
  return ms;
}

std::string LoadAverage() {
  std::string text;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[128];
    if (std::fgets(buf, sizeof buf, f) != nullptr) text = buf;
    std::fclose(f);
  }
  text = text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
  for (char& c : text) c = c == ' ' ? ',' : c;
  return text;
}

// One saturating case: the packets per second one client got, and its line.
double Saturate(const quorl::bench::BuildDirArgs& a, size_t size, bool tls, int millis, int round,
                const std::vector<std::string>& tlsOptions, const host::TlsFiles& clientFiles) {
  const quorl::bench::FastDaemon daemon = FastDaemonOf(size);
  uint16_t port = 0;
  auto hub = StartHub(a, daemon.port(), tls ? tlsOptions : std::vector<std::string>{},
                      &port);
  if (!hub) return -1;
  host::DaemonClient::Options o;
  o.port = port;
  o.readSize = 256 * 1024;
  if (tls) o.tls = clientFiles;
  host::DaemonClient client(o);
  Counter counter(millis);
  quorl::support::ProcSample before, after;
  quorl::support::SampleProcess(hub->pid(), &before);
  client.Run(&counter);
  quorl::support::SampleProcess(hub->pid(), &after);
  const double seconds = millis / 1000.0, rate = counter.packets / seconds;
  const double cpu = quorl::support::CpuPercent(before, after), mbps = counter.bytes / seconds / 1e6;
  std::printf("case=%s_%zu round=%d status=%s pkts_per_s=%.0f MBps=%.1f hub_cpu_pct=%.0f "
              "hub_cpu_ms_per_GB=%.0f\n",
              tls ? "tls" : "plain", size, round, counter.packets > 0 ? "ok" : "empty", rate, mbps,
              cpu, mbps > 0 ? cpu * 10 / (mbps / 1000) : 0.0);
  std::fflush(stdout);
  hub->Stop(3000);
  return rate;
}

// One case of the real daemon fed by bench_producer at its full rate, the
// hub as its host, `clients` clients of it at once, each on a thread of its
// own: the slowest client's packets per second, and its line.
double RealDaemon(const quorl::bench::BuildDirArgs& a, size_t size, bool tls, int clients,
                  int round, const std::vector<std::string>& tlsOptions,
                  const host::TlsFiles& clientFiles) {
  quorl::bench::RealSetup setup;
  if (!setup.Start(a, true, size, 0, "", tls ? tlsOptions : std::vector<std::string>{})) {
    std::fprintf(stderr, "hub_tls_bench: the daemon, the hub or the producer did not start\n");
    return -1;
  }
  struct One {
    uint64_t packets = 0, bytes = 0;
    double cpuPct = 0;  // the client thread's, over its counted time
  };
  std::vector<One> got(static_cast<size_t>(clients));
  const auto run = [&](One* one) {
    host::DaemonClient::Options o;
    o.port = setup.port;
    o.readSize = 256 * 1024;
    if (tls) o.tls = clientFiles;
    host::DaemonClient client(o);
    Counter counter(a.millis);
    client.Run(&counter);
    *one = {counter.packets, counter.bytes, counter.cpuNanos / (a.millis * 1e4)};
  };
  // The hub's and the daemon's CPU over about the clients' counted time:
  // from the end of their warm-up (each starts 300 ms after it connected).
  quorl::support::ProcSample hubBefore, hubAfter, daemonBefore, daemonAfter;
  const auto start = Clock::now();
  std::thread sampler([&] {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(300));
    quorl::support::SampleProcess(setup.hub->pid(), &hubBefore);
    quorl::support::SampleProcess(setup.daemon->pid(), &daemonBefore);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(300 + a.millis));
    quorl::support::SampleProcess(setup.hub->pid(), &hubAfter);
    quorl::support::SampleProcess(setup.daemon->pid(), &daemonAfter);
  });
  std::vector<std::thread> threads;
  for (One& one : got) threads.emplace_back(run, &one);
  for (std::thread& t : threads) t.join();
  sampler.join();
  One slowest = got[0];
  uint64_t sumPackets = 0;
  double clientCpu = 0;
  for (const One& one : got) {
    if (one.packets < slowest.packets) slowest = one;
    sumPackets += one.packets;
    clientCpu = std::max(clientCpu, one.cpuPct);
  }
  const double seconds = a.millis / 1000.0, rate = slowest.packets / seconds;
  std::printf("case=daemon%s_%s_%zu round=%d status=%s pkts_per_s=%.0f MBps=%.1f "
              "sum_pkts_per_s=%.0f hub_cpu_pct=%.0f daemon_cpu_pct=%.0f client_cpu_pct=%.0f\n",
              clients > 1 ? std::to_string(clients).c_str() : "", tls ? "tls" : "plain", size,
              round, slowest.packets > 0 ? "ok" : "empty", rate, slowest.bytes / seconds / 1e6,
              sumPackets / seconds, quorl::support::CpuPercent(hubBefore, hubAfter),
              quorl::support::CpuPercent(daemonBefore, daemonAfter), clientCpu);
  std::fflush(stdout);
  return rate;
}

// Rounds of plain and TLS, alternating which goes first, so that a change in
// the machine's load falls on both; then each round's TLS rate over its
// plain one and their median, as `name`'s line. False when a case failed.
template <typename Case>
bool Rounds(const std::string& name, int rounds, Case&& measure) {
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    double rate[2] = {0, 0};  // plain, TLS
    for (int i = 0; i < 2; ++i) {
      const bool tls = (i == 0) == (round % 2 == 0);
      rate[tls] = measure(tls, round);
      if (rate[tls] < 0) return false;
    }
    ratios.push_back(rate[0] > 0 ? rate[1] / rate[0] : 0.0);
  }
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  std::printf("case=%s rounds=%d ratios=", name.c_str(), rounds);
  for (size_t i = 0; i < ratios.size(); ++i) std::printf("%s%.2f", i ? "," : "", ratios[i]);
  std::printf(" median=%.2f\n", sorted[sorted.size() / 2]);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  quorl::bench::BuildDirArgs a;
  a.millis = 2000;
  if (!quorl::bench::ParseBuildDirArgs(argc, argv, "hub_tls_bench", &a)) return 2;
  quorl::support::TestCerts certs;
  std::string error;
  if (!quorl::support::MakeTestCerts(&certs, &error)) {
    std::fprintf(stderr, "hub_tls_bench: %s\n", error.c_str());
    return 1;
  }
  const std::vector<std::string> tlsOptions = {"--tls-cert", certs.serverCert, "--tls-key",
                                               certs.serverKey, "--client-ca", certs.ca};
  const host::TlsFiles clientFiles{certs.ca, certs.clientCert, certs.clientKey};
  int rounds = 3;
  std::string cases = "saturate,daemon,daemon4,demo,connect";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--cases") cases = argv[i + 1];
  }
  std::printf("load_average=%s\n", LoadAverage().c_str());
  const std::string chosen = "," + cases + ",";
  const auto on = [&](const std::string& name) {
    return chosen.find("," + name + ",") != std::string::npos;
  };
  for (size_t size : {64, 1024}) {
    const std::string s = std::to_string(size);
    if (on("saturate") && !Rounds("ratio_" + s, rounds, [&](bool tls, int round) {
          return Saturate(a, size, tls, a.millis, round, tlsOptions, clientFiles);
        })) {
      return 1;
    }
    for (int clients : {1, 4}) {
      if (!on(clients == 1 ? "daemon" : "daemon4")) continue;
      const std::string name = clients == 1 ? "daemon_ratio_" + s : "daemon4_ratio_" + s;
      if (!Rounds(name, rounds, [&](bool tls, int round) {
            return RealDaemon(a, size, tls, clients, round, tlsOptions, clientFiles);
          })) {
        return 1;
      }
    }
  }
  for (bool tls : {false, true}) {
    if (!on("demo")) break;
    char dir[] = "/tmp/hub_tls_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    uint16_t daemonPort = 0;
    auto daemon = quorl::bench::StartDaemon(a, dir, true, &daemonPort, &error);
    if (!daemon) {
      std::fprintf(stderr, "hub_tls_bench: the daemon did not start: %s\n", error.c_str());
      return 1;
    }
    uint16_t port = 0;
    auto hub = StartHub(a, daemonPort, tls ? tlsOptions : std::vector<std::string>{},
                        &port);
    if (!hub) return 1;
    host::DaemonClient::Options o;
    o.port = port;
    if (tls) o.tls = clientFiles;
    host::DaemonClient client(o);
    Counter counter(a.millis * 2);
    quorl::support::ProcSample before, after;
    quorl::support::SampleProcess(hub->pid(), &before);
    client.Run(&counter);
    quorl::support::SampleProcess(hub->pid(), &after);
    const double seconds = a.millis * 2 / 1000.0;
    std::printf("case=demo_%s status=%s pkts_per_s=%.0f MBps=%.2f hub_cpu_pct=%.2f\n",
                tls ? "tls" : "plain", counter.packets > 0 ? "ok" : "empty",
                counter.packets / seconds, counter.bytes / seconds / 1e6,
                quorl::support::CpuPercent(before, after));
    std::fflush(stdout);
    hub->Stop(3000);
    daemon->Stop(3000);
    std::filesystem::remove_all(dir);
  }
  const auto context = host::TlsContext::Client(certs.ca, certs.clientCert, certs.clientKey,
                                                &error);
  if (!context) {
    std::fprintf(stderr, "hub_tls_bench: %s\n", error.c_str());
    return 1;
  }
  for (bool tls : {false, true}) {
    if (!on("connect")) break;
    const quorl::bench::FastDaemon daemon = FastDaemonOf(64);
    uint16_t port = 0;
    auto hub = StartHub(a, daemon.port(), tls ? tlsOptions : std::vector<std::string>{},
                        &port);
    if (!hub) return 1;
    std::vector<double> ms;
    std::string agreed;
    for (int i = 0; i < 50; ++i) {
      const double t = FirstByteMs(port, tls ? context.get() : nullptr, &agreed);
      if (t >= 0) ms.push_back(t);
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms.empty() ? 0.0 : ms[static_cast<size_t>(q * (ms.size() - 1))]; };
    std::printf("case=connect_%s status=%s connections=%zu first_byte_ms_p50=%.2f "
                "first_byte_ms_p99=%.2f%s%s\n",
                tls ? "tls" : "plain", ms.size() == 50 ? "ok" : "failed", ms.size(), at(0.5),
                at(0.99), agreed.empty() ? "" : " agreed=", agreed.c_str());
    std::fflush(stdout);
    hub->Stop(3000);
  }
  std::printf("load_average=%s\n", LoadAverage().c_str());
  return 0;
}

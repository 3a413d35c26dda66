// quorl-hub's client port with TLS against without, in one run.
//
//   hub_tls_bench --build-dir DIR [--millis 2000] [--rounds 3]
//
// Pin it beside nothing else busy (`taskset -c 8-14 ...`): the hub, the
// client and the daemon stand-in each take a core. The machine's load
// average is told at the start and at the end.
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
//               over its plain_SIZE rate, and their median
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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/build_dir_args.h"
#include "bench/fast_daemon.h"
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

// Counts the packets of one connection after a warm-up, for `millis`.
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
    counting_ = now >= start_ + std::chrono::milliseconds(300);
    return now > start_ + std::chrono::milliseconds(300 + millis_) ? -1 : 20;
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

 private:
  int millis_;
  bool counting_ = false;
  Clock::time_point start_{};
  host::Decoder decoder_;
};

std::unique_ptr<ChildProcess> StartHub(const std::string& buildDir, uint16_t daemonPort,
                                       const std::vector<std::string>& extra, uint16_t* port) {
  std::vector<std::string> argv = {buildDir + "/tools/hub/quorl-hub", "--port", "0", "--bind",
                                   "127.0.0.1", "--daemon",
                                   "127.0.0.1:" + std::to_string(daemonPort)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string error, line;
  auto hub = ChildProcess::Start(argv, &error);
  if (!hub || !hub->ReadLine(5000, &line) || line.find("listening on") == std::string::npos) {
    std::fprintf(stderr, "hub_tls_bench: the hub did not start: %s%s\n", error.c_str(),
                 line.c_str());
    return nullptr;
  }
  *port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  return hub;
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
double Saturate(const std::string& buildDir, size_t size, bool tls, int millis, int round,
                const std::vector<std::string>& tlsOptions, const host::TlsFiles& clientFiles) {
  const quorl::bench::FastDaemon daemon = FastDaemonOf(size);
  uint16_t port = 0;
  auto hub = StartHub(buildDir, daemon.port(), tls ? tlsOptions : std::vector<std::string>{},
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
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::printf("load_average=%s\n", LoadAverage().c_str());
  for (size_t size : {64, 1024}) {
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
      double rate[2] = {0, 0};  // plain, TLS
      for (int i = 0; i < 2; ++i) {
        const bool tls = (i == 0) == (round % 2 == 0);
        rate[tls] = Saturate(a.buildDir, size, tls, a.millis, round, tlsOptions, clientFiles);
        if (rate[tls] < 0) return 1;
      }
      ratios.push_back(rate[0] > 0 ? rate[1] / rate[0] : 0.0);
    }
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf("case=ratio_%zu rounds=%d ratios=", size, rounds);
    for (size_t i = 0; i < ratios.size(); ++i) std::printf("%s%.2f", i ? "," : "", ratios[i]);
    std::printf(" median=%.2f\n", sorted[sorted.size() / 2]);
    std::fflush(stdout);
  }
  char dir[] = "/tmp/hub_tls_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  for (bool tls : {false, true}) {
    std::string line;
    auto daemon = ChildProcess::Start({a.buildDir + "/tools/quorl/quorl", "--demo", "--card", dir,
                                       "--port", "0", "--bind", "127.0.0.1", "--bus",
                                       std::string(dir) + "/bus.sock"},
                                      &error);
    while (daemon && daemon->ReadLine(5000, &line) && line.rfind("quorl: listening on", 0) != 0) {
    }
    if (!daemon || line.rfind("quorl: listening on", 0) != 0) {
      std::fprintf(stderr, "hub_tls_bench: the daemon did not start: %s\n", error.c_str());
      return 1;
    }
    const auto daemonPort = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    uint16_t port = 0;
    auto hub = StartHub(a.buildDir, daemonPort, tls ? tlsOptions : std::vector<std::string>{},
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
  }
  std::filesystem::remove_all(dir);
  const auto context = host::TlsContext::Client(certs.ca, certs.clientCert, certs.clientKey,
                                                &error);
  if (!context) {
    std::fprintf(stderr, "hub_tls_bench: %s\n", error.c_str());
    return 1;
  }
  for (bool tls : {false, true}) {
    const quorl::bench::FastDaemon daemon = FastDaemonOf(64);
    uint16_t port = 0;
    auto hub = StartHub(a.buildDir, daemon.port(), tls ? tlsOptions : std::vector<std::string>{},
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

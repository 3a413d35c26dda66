// The NATS JetStream uplink's figures, each beside its baseline, on one
// nats-server on loopback (ephemeral ports, a scratch store, stopped by pid):
//
//   nats_tput_<size>   saturated publishing through the uplink's Publisher
//                      (backlog, message ids, headers, async acks): messages
//                      acknowledged per second and payload MB/s; beside it
//                      bare js_PublishAsync of the same payloads without
//                      headers or backlog (raw_msgs_per_s, vs_raw), and with
//                      the uplink's headers and ids (raw_headers_msgs_per_s)
//   nats_lat_64_1k     a producer writes 64-byte packets at 1 000/s; the
//                      daemon, quorl-uplink and the server carry them to a
//                      JetStream consumer in this process: one-way latency,
//                      robot write (the packet's stamp, CLOCK_MONOTONIC) to
//                      the consumer's receipt; the first 0.2 s not counted
//   nats_cpu_10k       the same at 10 000 packets/s: the uplink's CPU in
//                      percent of one core (utime + stime), beside the
//                      daemon's own
//
// Every line is space-separated key=value pairs; 1 MB is 10^6 bytes.
//   nats_bench [--millis D]   (default 3000 per pipeline case)
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency_stats.h"
#include "apps/nats/publisher.h"
#include "apps/nats/reader.h"
#include "tests/support/child_process.h"
#include "tests/support/js_stream.h"
#include "tests/support/proc_stats.h"

namespace {

using quorl::support::ChildProcess;
using SteadyClock = std::chrono::steady_clock;

// Runs four cases in turn, each with its own directory and its own nats-server, and prints one
// result line per case. Throughput times three publishing loops of the same message count in this
// process, against the same server, and divides the uplink's rate by the two raw ones. Pipeline
// chains child processes instead: the producer writes to the bus, the daemon and the uplink carry
// the packets to the server, and a Reader here compares each packet's stamp with the time of
// receipt. That subtraction needs both ends to read CLOCK_MONOTONIC on one machine, in
// microseconds.
int64_t MonoMicros() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The zeroed address leaves sin_port at 0, which makes bind pick an ephemeral port; getsockname
// then reads the choice back in network byte order.
uint16_t FreePort() {
  // The kernel's choice of a free port, released for the server to take.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One nats-server child and the URL its clients use. Both cases declare it before anything that
// connects, so it is destroyed after all of them.
struct Server {
  std::unique_ptr<ChildProcess> process;
  std::string url;
  bool Start(const std::string& dir) {
    const uint16_t port = FreePort();
    std::string error;
    const std::string bin =
        access("/usr/sbin/nats-server", X_OK) == 0 ? "/usr/sbin/nats-server" : "nats-server";
    // Store and log both lie under the case's directory, so no stream outlives its case and main's
    // final remove_all clears them.
    process = ChildProcess::Start({bin, "-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd",
                                   dir + "/store", "-l", dir + "/server.log"},
                                  &error);
    url = "nats://127.0.0.1:" + std::to_string(port);
    // Being spawned does not mean the server is listening, so a throwaway connection is tried up
    // to 500 times with 10 ms between tries, at least 5 s in all. A null process skips the loop
    // and goes straight to the error.
    for (int i = 0; process && i < 500; ++i) {
      natsConnection* nc = nullptr;
      if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK) {
        natsConnection_Destroy(nc);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "nats_bench: nats-server did not start %s\n", error.c_str());
    return false;
  }
};

// Publishes count messages of size bytes three ways, one after another so that the loops do not
// compete, and prints the rates and their ratios.
void Throughput(const std::string& dir, size_t size, int count) {
  Server server;
  if (!server.Start(dir)) return;
  // The uplink's path.
  quorl::nats::Backlog::Limits limits;
  limits.memoryBytes = size_t{1} << 30;  // all of it: nothing is dropped here
  quorl::nats::Backlog backlog(limits,
                               [](const auto&, const auto&) { return quorl::nats::Message{}; });
  std::string error;
  backlog.Open(&error);
  quorl::nats::PublisherConfig config;
  config.url = server.url;
  config.stream = "BENCH";
  // The publisher works on the backlog through a pointer, so the backlog is declared first and
  // destroyed last.
  quorl::nats::Publisher publisher(config, &backlog);
  if (publisher.Start(&error) != quorl::nats::Failure::kNone) {
    std::fprintf(stderr, "nats_bench: %s\n", error.c_str());
    return;
  }
  const std::string payload(size, 'x');
  // Taken after Start, which keeps connecting out of the figure.
  const auto start = SteadyClock::now();
  for (int i = 0; i < count; ++i) {
    quorl::nats::Message m;
    m.subject = "quorl.bench.s";
    // The index keeps every id distinct; JetStream discards a message whose id repeats within the
    // stream's duplicate window.
    m.id = "bench:b:1:" + std::to_string(i);
    m.headers = {{"Quorl-Robot", "bench"},
                 {"Quorl-Boot", "b"},
                 {"Quorl-Conn", "1"},
                 {"Quorl-Stream", "1"},
                 {"Quorl-Wire", "1"},
                 {"Quorl-Sender", "1"},
                 {"Quorl-Stamp", "12345"},
                 {"Quorl-Robot-Us", "12345"},
                 {"Quorl-Utc", "2026-12-23T04:26:40.000100Z"},
                 {"Quorl-Seq", std::to_string(i)}};
    m.payload = payload;
    publisher.Push(std::move(m));
  }
  // Stop lies inside the timed span and the acked count is read after it, so the rate covers
  // acknowledged messages and not merely those pushed.
  publisher.Stop(60000);
  const double ours = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const auto acked = publisher.counts().acked;

  // Bare js_PublishAsync, on a stream of its own.
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsConnection_ConnectTo(&nc, server.url.c_str());
  jsOptions jo;
  jsOptions_Init(&jo);
  // Caps the publishes awaiting an acknowledgement; beyond 8192 js_PublishAsync waits for acks, so
  // the server paces the loop.
  jo.PublishAsync.MaxPending = 8192;
  natsConnection_JetStream(&js, nc, &jo);
  // The wildcard covers both raw.s and raw.h, so the two raw loops share this stream.
  quorl::support::AddJsStream(js, "RAW", "raw.>");
  const auto rawStart = SteadyClock::now();
  for (int i = 0; i < count; ++i) {
    js_PublishAsync(js, "raw.s", payload.data(), static_cast<int>(size), nullptr);
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  // Waits for the outstanding acks, up to MaxWait milliseconds. Without it the time would cover
  // only queueing, and leftovers would run into the next loop's measurement.
  js_PublishAsyncComplete(js, &po);
  const double raw = std::chrono::duration<double>(SteadyClock::now() - rawStart).count();
  // The same with the uplink's eleven headers on every message.
  const auto hdrStart = SteadyClock::now();
  for (int i = 0; i < count; ++i) {
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, "raw.h", nullptr, payload.data(), static_cast<int>(size));
    for (const char* h :
         {"Quorl-Robot", "Quorl-Boot", "Quorl-Conn", "Quorl-Stream", "Quorl-Wire", "Quorl-Sender",
          "Quorl-Stamp", "Quorl-Robot-Us", "Quorl-Utc", "Quorl-Seq"}) {
      natsMsgHeader_Set(msg, h, "12345");
    }
    const std::string id = "raw:b:1:" + std::to_string(i);
    // The id is the eleventh header, after the ten set in the loop above.
    natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
    // On success the library takes the message over and sets msg to null, so the destroy below
    // does nothing; on failure msg is still ours and is freed there.
    js_PublishMsgAsync(js, &msg, nullptr);
    natsMsg_Destroy(msg);
  }
  js_PublishAsyncComplete(js, &po);
  const double hdr = std::chrono::duration<double>(SteadyClock::now() - hdrStart).count();
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);

  // Ratios above 1 mean the uplink was faster: 150000 against a raw 300000 prints vs_raw=0.50. At
  // 64 bytes, 200000 messages a second is 12.80 MB/s.
  const double rate = static_cast<double>(acked) / ours;
  const double rawRate = count / raw;
  const double hdrRate = count / hdr;
  std::printf(
      "case=nats_tput_%zu size=%zu messages=%d acked=%llu msgs_per_s=%.0f payload_MBps=%.2f "
      "raw_msgs_per_s=%.0f raw_payload_MBps=%.2f vs_raw=%.2f raw_headers_msgs_per_s=%.0f "
      "vs_raw_headers=%.2f\n",
      size, size, count, static_cast<unsigned long long>(acked), rate,
      rate * static_cast<double>(size) / 1e6, rawRate, rawRate * static_cast<double>(size) / 1e6,
      rate / rawRate, hdrRate, rate / hdrRate);
  std::fflush(stdout);
}

// Daemon, producer at `rate`, quorl-uplink, and a consumer here.
void Pipeline(const std::string& dir, const char* name, int rate, int64_t millis) {
  Server server;
  if (!server.Start(dir)) return;
  std::string error;
  const std::string bus = dir + "/bus.sock";
  auto daemon = ChildProcess::Start(
      {QUORL_DAEMON, "--card", QUORL_CARD, "--port", "0", "--bind", "127.0.0.1", "--bus", bus},
      &error);
  std::string line;
  if (!daemon || !daemon->ReadLine(10000, &line)) {
    std::fprintf(stderr, "nats_bench: the daemon did not start %s\n", error.c_str());
    return;
  }
  // Takes the port from the end of the daemon's first output line: a line ending in ":41237" gives
  // "41237".
  const std::string port = line.substr(line.rfind(':') + 1);
  auto uplink = ChildProcess::Start(
      {QUORL_UPLINK, "--robot", "bench", "--port", port, "--nats", server.url, "--quiet"}, &error);
  // The consumer, from now on.
  quorl::nats::ReaderConfig rc;
  rc.url = server.url;
  std::vector<int64_t> samples;
  // Room for every expected packet plus 1000, so the vector need not grow while latencies are
  // taken: 10000 packets/s for 3000 ms reserves 31000.
  samples.reserve(static_cast<size_t>(rate) * static_cast<size_t>(millis) / 1000 + 1000);
  // The maximum holds back all samples until the producer's start time is known; received counts
  // from the first packet regardless.
  std::atomic<int64_t> countFrom{INT64_MAX};
  uint64_t received = 0;
  quorl::nats::Reader::Callbacks on;
  on.packet = [&](std::string_view, const quorl::host::SessionPacket& p) {
    const int64_t now = MonoMicros();
    ++received;
    if (now >= countFrom.load()) samples.push_back(now - static_cast<int64_t>(p.robotUs));
    return true;
  };
  quorl::nats::Reader reader(rc, std::move(on));
  for (int i = 0; i < 100 && reader.Start(&error) != quorl::nats::Failure::kNone; ++i) {
    reader.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // until the uplink made the stream
  }
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // An absolute start 300 ms ahead gives the producer time to come up, and lets this process
  // derive its own measuring window from the same number.
  const int64_t startNs = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec + 300000000;
  auto producer = ChildProcess::Start(
      {QUORL_BENCH_PRODUCER, "--bus", bus, "--type", "3", "--streams", "1", "--size", "64",
       "--millis", std::to_string(millis), "--start-ns", std::to_string(startNs), "--rate",
       std::to_string(rate), "--linger-ms", "1500"},
      &error);
  std::string ready;
  if (!producer || !producer->WaitForKey("ready", 5000, &ready)) {
    std::fprintf(stderr, "nats_bench: the producer did not start %s\n", error.c_str());
    return;
  }
  // In microseconds, 0.2 s after the start. With 3000 ms at 1000 packets/s, about 2800 packets are
  // sampled.
  countFrom = startNs / 1000 + 200000;
  // The 300 ms lead, the run itself and one more second for packets still under way: 4300 ms by
  // default.
  const auto until = SteadyClock::now() + std::chrono::milliseconds(300 + millis + 1000);
  quorl::support::ProcSample u0{}, u1{}, d0{}, d1{};
  bool sampled = false;
  while (SteadyClock::now() < until) {
    reader.Poll(50);
    // The first CPU sample waits for the same 0.2 s mark as the latencies, so start-up work is
    // left out.
    if (!sampled && MonoMicros() >= startNs / 1000 + 200000) {
      quorl::support::SampleProcess(uplink->pid(), &u0);
      quorl::support::SampleProcess(daemon->pid(), &d0);
      sampled = true;
    }
    // A zero u1.nanos means the closing sample is still to be taken. It falls at the planned end
    // of writing, so the idle tail does not dilute the percentage: by default the window is about
    // 2.8 s.
    if (sampled && u1.nanos == 0 && MonoMicros() >= startNs / 1000 + millis * 1000) {
      quorl::support::SampleProcess(uplink->pid(), &u1);
      quorl::support::SampleProcess(daemon->pid(), &d1);
    }
  }
  std::string written;
  producer->WaitForKey("written", 5000, &written);
  // Further polls collect late packets before received and the percentiles are final.
  for (int i = 0; i < 40; ++i) reader.Poll(50);
  quorl::bench::LatencySummary s = quorl::bench::Summarise(samples);
  const double uplinkCpu = quorl::support::CpuPercent(u0, u1);
  // The per_10k figure scales the CPU linearly to 10000 packets/s: 3.0 percent at rate 1000 prints
  // 30.0.
  std::printf(
      "case=%s size=64 rate=%d written=%s received=%llu p50_us=%lld p99_us=%lld "
      "p999_us=%lld uplink_cpu_pct=%.1f uplink_cpu_pct_per_10k=%.1f daemon_cpu_pct=%.1f\n",
      name, rate, written.c_str(), static_cast<unsigned long long>(received),
      static_cast<long long>(s.p50), static_cast<long long>(s.p99), static_cast<long long>(s.p999),
      uplinkCpu, uplinkCpu * 10000.0 / rate, quorl::support::CpuPercent(d0, d1));
  std::fflush(stdout);
  // Stopped while the samples and counters its callback refers to are still alive.
  reader.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t millis = 3000;
  if (argc == 3 && std::strcmp(argv[1], "--millis") == 0) millis = std::atoll(argv[2]);
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/quorl-nats-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  int n = 0;
  // Each call makes the next numbered directory, 0 to 3, so every case starts with an empty store.
  const auto sub = [&] {
    const std::string d = dir + "/" + std::to_string(n++);
    std::filesystem::create_directories(d);
    return d;
  };
  Throughput(sub(), 64, 200000);
  Throughput(sub(), 1024, 100000);
  Pipeline(sub(), "nats_lat_64_1k", 1000, millis);
  Pipeline(sub(), "nats_cpu_10k", 10000, millis);
  // Every Server was local to its case and is gone by now, so no case still needs its directory.
  std::filesystem::remove_all(dir);
  return 0;
}

// age_probe HOST PORT SECONDS [WARMUP_SECONDS]: connects to a daemon running
// the demo, reads its stream for SECONDS and prints, per demo stream, how old
// its packets were when they arrived and how many the producer wrote that
// never came. Used by the shaped-link test and benchmark, where the daemon
// runs in another network namespace of the same machine: one monotonic
// clock, so the age is this program's clock minus the packet's timestamp.
//
// Output, one line per stream that delivered a packet, then a total:
//   stream=30 received=N lost=N p50_ms=F p99_ms=F max_ms=F gap_ms=F
//       all=N reported_sent=N reported_lost=N
//   total received=N lost=N bytes=N seconds=F loss_records=N mismatches=N
// `lost` counts the counters skipped between packets received (the demo's
// payloads carry their stream's counter); `gap_ms` is the longest time
// between two arrivals of the stream. Packets of the first WARMUP_SECONDS
// (default 2) are read but not counted, except in `all`, the packets
// received since the connection began. The daemon's loss records (meta
// stream) count per stream the packets sent to this host and lost since the
// connection began: `reported_sent` and `reported_lost` are the last
// record's, and `mismatches` counts the records whose `sent` differed from
// the packets received before them. Exit 0, or 1 when the connection
// failed or broke the wire format.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo/demo_payload.h"
#include "host/decoder.h"
#include "net/meta_format.h"
#include "tests/support/probe_common.h"

namespace {

using quorl::support::ConnectTo;
using quorl::support::Percentile;

uint64_t MonoMicros() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

// The daemon's packet clock: seconds * 10^6 + microseconds, 32 bits.
uint32_t PacketClock(uint64_t micros) {
  return static_cast<uint32_t>(micros / 1000000u) * 1000000u +
         static_cast<uint32_t>(micros % 1000000u);
}

struct StreamStats {
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t all = 0;
  uint64_t reportedSent = 0;
  uint64_t reportedLost = 0;
  bool haveCounter = false;
  uint32_t lastCounter = 0;
  uint64_t lastArrival = 0;
  uint64_t maxGap = 0;
  std::vector<double> agesMs;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: age_probe HOST PORT SECONDS [WARMUP_SECONDS]\n");
    return 2;
  }
  const double seconds = std::atof(argv[3]);
  const double warmup = argc > 4 ? std::atof(argv[4]) : 2.0;
  int fd = -1;
  // The daemon may still be starting in the other namespace.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    fd = ConnectTo(argv[1], argv[2]);
    if (fd < 0) usleep(50000);
  }
  if (fd < 0) {
    std::fprintf(stderr, "age_probe: cannot connect to %s:%s: %s\n", argv[1], argv[2],
                 std::strerror(errno));
    return 1;
  }
  const uint64_t start = MonoMicros();
  const uint64_t countFrom = start + uint64_t(warmup * 1e6);
  const uint64_t end = countFrom + uint64_t(seconds * 1e6);
  std::map<int, StreamStats> streams;
  uint64_t bytes = 0;
  uint64_t now = start;
  uint64_t lossRecords = 0, mismatches = 0;
  auto onMeta = [&](const quorl::host::Packet& p) {
    if (!quorl::meta::IsRecord(p.payload, p.size)) return;
    auto j = nlohmann::json::parse(p.payload + quorl::meta::kMagicSize, p.payload + p.size, nullptr,
                                   false);
    if (!j.is_object() || j.value("kind", "") != "loss" || !j["streams"].is_array()) return;
    ++lossRecords;
    for (const auto& e : j["streams"]) {
      if (!e.is_object() || !e["wire"].is_number_unsigned()) continue;
      StreamStats& s = streams[e["wire"].get<int>()];
      s.reportedSent = e.value("sent", uint64_t{0});
      s.reportedLost = e.value("lost", uint64_t{0});
      if (s.reportedSent != s.all) ++mismatches;
    }
  };
  quorl::host::Decoder decoder([&](const quorl::host::Packet& p) {
    if (p.stream == quorl::meta::kStreamId) {
      onMeta(p);
      return true;
    }
    uint32_t counter = 0;
    if (!quorl::demo::CheckPayload(p.stream, p.payload, p.size, &counter)) return true;
    StreamStats& s = streams[p.stream];
    ++s.all;
    const bool counted = now >= countFrom;
    if (s.haveCounter && counted && counter > s.lastCounter + 1) {
      s.lost += counter - s.lastCounter - 1;
    }
    if (counted) {
      ++s.received;
      const int32_t age = static_cast<int32_t>(PacketClock(now) - p.timestamp);
      s.agesMs.push_back(age / 1000.0);
      if (s.lastArrival != 0) s.maxGap = std::max(s.maxGap, now - s.lastArrival);
      s.lastArrival = now;
    }
    s.haveCounter = true;
    s.lastCounter = counter;
    return true;
  });
  std::vector<uint8_t> buffer(64 * 1024);
  while ((now = MonoMicros()) < end) {
    pollfd pfd{fd, POLLIN, 0};
    int wait = static_cast<int>((end - now) / 1000u) + 1;
    if (poll(&pfd, 1, wait) <= 0) continue;
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      std::fprintf(stderr, "age_probe: connection ended\n");
      return 1;
    }
    now = MonoMicros();
    if (now >= countFrom) bytes += uint64_t(n);
    decoder.Feed(buffer.data(), size_t(n));
    if (decoder.failed()) {
      std::fprintf(stderr, "age_probe: %s\n", decoder.error().Message().c_str());
      return 1;
    }
  }
  close(fd);
  uint64_t received = 0, lost = 0;
  for (auto& [id, s] : streams) {
    // A stream's last arrival to the end counts as a gap too.
    if (s.lastArrival != 0 && s.lastArrival < end)
      s.maxGap = std::max(s.maxGap, end - s.lastArrival);
    if (s.all == 0) continue;  // named by a loss record only
    std::printf(
        "stream=%d received=%llu lost=%llu p50_ms=%.1f p99_ms=%.1f max_ms=%.1f gap_ms=%.1f "
        "all=%llu reported_sent=%llu reported_lost=%llu\n",
        id, static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.lost),
        Percentile(s.agesMs, 0.5), Percentile(s.agesMs, 0.99), Percentile(s.agesMs, 1.0),
        s.maxGap / 1000.0, static_cast<unsigned long long>(s.all),
        static_cast<unsigned long long>(s.reportedSent),
        static_cast<unsigned long long>(s.reportedLost));
    received += s.received;
    lost += s.lost;
  }
  std::printf(
      "total received=%llu lost=%llu bytes=%llu seconds=%.1f loss_records=%llu "
      "mismatches=%llu\n",
      static_cast<unsigned long long>(received), static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(bytes), seconds, static_cast<unsigned long long>(lossRecords),
      static_cast<unsigned long long>(mismatches));
  return 0;
}

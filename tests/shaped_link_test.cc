// The daemon's demo straight to a host over a real shaped link: the daemon
// in one network namespace, a host (tests/support/age_probe) in another, the
// daemon's side shaped by the kernel's token bucket. Needs root; skips with
// the reason otherwise.
//
// On a slow link the daemon must keep what waits for the host small, so
// that what arrives is fresh: with the kernel's send buffer left to grow,
// the demo's packets arrived over 2 s old at 2 Mbit/s (p50 2.1 to 2.3 s);
// bounded, 0.35 to 0.8 s. On a fast link it must not hold anything back.
// A link whose own queue holds a second (a radio's buffer) must not fill
// up either, whatever the machine's default congestion control: a
// loss-based one (reno, cubic) grows its window until that queue
// overflows, and the demo's packets arrived 3.5 to 3.9 s old (p99 4.4 to
// 5 s); with BBR on the host's socket they stay as fresh as over a short
// queue.
// Either way every loss record counts exactly what the host received.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/shaped_link.h"

namespace quorl {
namespace {

using support::ChildProcess;
using support::LineValue;
using support::ShapedLink;

struct StreamResult {
  double p50 = 0, p99 = 0;
  uint64_t received = 0, reportedSent = 0, reportedLost = 0;
};

struct ProbeResult {
  std::map<int, StreamResult> streams;
  uint64_t lossRecords = 0, mismatches = 0;
};

double Number(const std::string& line, const char* key) {
  std::string v;
  EXPECT_TRUE(LineValue(line, key, &v)) << key << " missing in: " << line;
  return std::atof(v.c_str());
}

// Runs the demo daemon in A and the probe in B for `seconds` after a
// warm-up of 3 s; `viaHub`: through quorl-hub in A, the daemon on A's
// loopback.
bool RunDemoOver(const ShapedLink& link, int seconds, bool viaHub, ProbeResult* out) {
  char dir[] = "/tmp/quorl-shaped-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  const std::string bus = std::string(dir) + "/bus.sock";
  std::string error;
  auto daemon = ChildProcess::Start(
      link.InA({QUORL_BINARY, "--demo", "--card", QUORL_CARD, "--port", "54321", "--bind",
                viaHub ? "127.0.0.1" : ShapedLink::kAddressA, "--bus", bus}),
      &error);
  EXPECT_NE(daemon, nullptr) << error;
  std::unique_ptr<ChildProcess> hub;
  if (viaHub) {
    hub = ChildProcess::Start(link.InA({QUORL_HUB, "--daemon", "127.0.0.1:54321", "--port",
                                        "54322", "--bind", ShapedLink::kAddressA}),
                              &error);
    EXPECT_NE(hub, nullptr) << error;
  }
  // The probe retries its connect while the daemon starts.
  const bool ok = daemon != nullptr && (!viaHub || hub != nullptr);
  auto probe = ok ? ChildProcess::Start(link.InB({AGE_PROBE, ShapedLink::kAddressA,
                                                  viaHub ? "54322" : "54321",
                                                  std::to_string(seconds), "3"}),
                                        &error)
                  : nullptr;
  EXPECT_NE(probe, nullptr) << error;
  std::string line;
  while (probe != nullptr && probe->ReadLine((seconds + 30) * 1000, &line)) {
    if (line.rfind("stream=", 0) == 0) {
      StreamResult& s = out->streams[int(Number(line, "stream"))];
      s.p50 = Number(line, "p50_ms");
      s.p99 = Number(line, "p99_ms");
      s.received = uint64_t(Number(line, "received"));
      s.reportedSent = uint64_t(Number(line, "reported_sent"));
      s.reportedLost = uint64_t(Number(line, "reported_lost"));
    } else if (line.rfind("total ", 0) == 0) {
      out->lossRecords = uint64_t(Number(line, "loss_records"));
      out->mismatches = uint64_t(Number(line, "mismatches"));
    }
  }
  int status = -1;
  const bool ended = probe != nullptr && probe->Wait(10000, &status);
  if (hub != nullptr) hub->Stop();
  if (daemon != nullptr) daemon->Stop();
  unlink(bus.c_str());
  rmdir(dir);
  EXPECT_TRUE(ended && status == 0) << "age_probe status " << status;
  return ended && status == 0;
}

constexpr int kDemoStreams[] = {10, 11, 20, 21, 30};

struct LinkCase {
  const char* rate;
  bool viaHub;
  // Bounds on every demo stream's age at the host, in ms.
  double maxP50;
  double maxP99;
  bool lossless;  // the link takes more than the demo offers
  const char* queue = "100ms";      // the shaper's queue, as its latency
  const char* defaultCc = nullptr;  // namespace A's default congestion control
};

TEST(ShapedLinkTest, DemoArrivesFreshAndEveryLossIsCounted) {
  // The slow case's bounds sit far below the ages of a daemon that lets
  // seconds pile up in the kernel (p50 above 2 s, p99 2.4 to 3.2 s), and
  // far above the ages measured (p50 at most 0.8 s, p99 at most 1.45 s),
  // which the link, not the CPU, decides.
  // A queue of 1 s filled by reno: straight from the daemon p50 3.5 to
  // 3.9 s, p99 4.4 to 5 s; through the hub p50 4.6 s, p99 7.4 s. With BBR,
  // p50 0.4 to 0.9 s and p99 at most 1.5 s straight, and through the hub
  // p50 1.3 s, p99 1.4 s while BBR's first estimate, inflated by the
  // shaper's burst, lasts (0.5 s and 0.56 s after it).
  // Through the hub the same holds for its client: left alone, its socket,
  // its framed bytes and its queue in the backlog (up to 8 MiB) held p50
  // 4.1 s and p99 6.3 s after 11 s, and growing; bounded, p50 0.5 s, p99
  // up to 1.9 s while the pile of the first second drains.
  const LinkCase cases[] = {
      {"2mbit", false, 1300, 2000, false},
      {"2mbit", false, 1300, 2500, false, "1s", "reno"},
      {"50mbit", false, 300, 1000, true},
      {"2mbit", true, 1300, 3000, false},
      {"2mbit", true, 2500, 4000, false, "1s", "reno"},
      {"50mbit", true, 300, 1000, true},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " queue " + c.queue + (c.viaHub ? " through the hub" : "") +
                 (c.defaultCc != nullptr ? std::string(" default ") + c.defaultCc : ""));
    std::string why;
    auto link = ShapedLink::Make(c.rate, c.queue, &why);
    if (link == nullptr) GTEST_SKIP() << "no shaped link: " << why;
    if (c.defaultCc != nullptr) {
      ASSERT_EQ(link->SetDefaultCongestionControlA(c.defaultCc, &why), 0) << why;
    }
    ProbeResult r;
    if (!RunDemoOver(*link, 6, c.viaHub, &r)) continue;
    // Loss records come every second or so: each told exactly what arrived.
    EXPECT_GE(r.lossRecords, 3u);
    EXPECT_EQ(r.mismatches, 0u);
    uint64_t sent = 0, lost = 0;
    for (int id : kDemoStreams) {
      SCOPED_TRACE(id);
      ASSERT_EQ(r.streams.count(id), 1u);
      const StreamResult& s = r.streams[id];
      EXPECT_GT(s.received, 0u);
#if !defined(QUORL_SANITIZED)
      // An instrumented daemon on a loaded machine ages its packets by CPU,
      // not by the link: the bounds are the link's, so they hold only
      // where the CPU keeps up.
      EXPECT_LE(s.p50, c.maxP50);
      EXPECT_LE(s.p99, c.maxP99);
#endif
      sent += s.reportedSent;
      lost += s.reportedLost;
    }
    if (c.lossless) {
      // Nothing held back: what little is lost is a loaded machine's, not
      // the link budget's (which would lose most of the flags).
      EXPECT_LE(lost * 100, sent) << "lost " << lost << " of " << sent + lost;
    } else if (!c.viaHub) {
      EXPECT_GT(lost, 0u) << "2 Mbit/s cannot carry the whole demo";
    }
  }
}

}  // namespace
}  // namespace quorl

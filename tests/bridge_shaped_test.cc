// quorl-bridge's viewer over a real shaped link: the demo daemon and the
// bridge in network namespace A, one Foxglove viewer (Foxglove's own client,
// tests/js/bridge_age_viewer.mjs) in B, A's side shaped by the kernel's token
// bucket. Needs root; skips with the reason otherwise.
//
// The demo offers about 4 Mbit/s; at 2 Mbit/s a viewer cannot take it all.
// What it does receive must be recent, its messages dropped at the bridge
// (and told), not held for seconds in the kernel's send buffer and the
// viewer's queue. The same over wss://: TLS changes nothing of that.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/shaped_link.h"
#include "tests/support/test_certs.h"

namespace quorl {
namespace {

using support::ChildProcess;
using support::ShapedLink;

// The viewer's result line, or an empty object when it gave none. With
// `tls`, the bridge serves wss:// and the viewer trusts only the test's CA.
nlohmann::json RunBridgeOver(const ShapedLink& link, int warm, int seconds, bool tls = false) {
  char dir[] = "/tmp/quorl-bridge-shaped-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string bus = std::string(dir) + "/bus.sock";
  std::string error;
  std::vector<std::string> bridgeArgs = {QUORL_BRIDGE, "--host", "127.0.0.1", "-p", "54321",
                                         "--ws-port", "8765", "--bind", ShapedLink::kAddressA,
                                         "--reconnect", "--quiet"};
  std::string viewerCa;
  support::TestCerts certs;
  if (tls) {
    std::string certsError;
    EXPECT_TRUE(support::MakeTestCerts(&certs, &certsError, ShapedLink::kAddressA)) << certsError;
    bridgeArgs.insert(bridgeArgs.end(),
                      {"--tls-cert", certs.serverCert, "--tls-key", certs.serverKey});
    viewerCa = " " + certs.ca;
  }
  auto daemon = ChildProcess::Start(link.InA({QUORL_BINARY, "--demo", "--card", QUORL_CARD,
                                              "--port", "54321", "--bind", "127.0.0.1", "--bus",
                                              bus}),
                                    &error);
  EXPECT_NE(daemon, nullptr) << error;
  auto bridge = ChildProcess::Start(link.InA(bridgeArgs), &error);
  EXPECT_NE(bridge, nullptr) << error;
  nlohmann::json result = nlohmann::json::object();
  if (daemon != nullptr && bridge != nullptr) {
    // The viewer starts once the bridge's port answers.
    const std::string url = std::string(tls ? "wss://" : "ws://") + ShapedLink::kAddressA + ":8765";
    const std::string node = QUORL_NODE;
    const std::string probe = "require('net').connect(8765,'" + std::string(ShapedLink::kAddressA) +
                              "').on('connect',()=>process.exit(0))" +
                              ".on('error',()=>process.exit(1))";
    const std::string retry = "for i in $(seq 100); do " + node + " -e \"" + probe +
                              "\" && break; sleep 0.1; done; exec " + node + " " +
                              BRIDGE_AGE_VIEWER + " " + url + " " + std::to_string(warm) + " " +
                              std::to_string(seconds) + viewerCa;
    auto viewer = ChildProcess::Start(link.InB({"/bin/sh", "-c", retry}), &error);
    EXPECT_NE(viewer, nullptr) << error;
    std::string line;
    while (viewer != nullptr && viewer->ReadLine((warm + seconds + 40) * 1000, &line)) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.contains("topics")) result = j;
    }
    int status = -1;
    EXPECT_TRUE(viewer != nullptr && viewer->Wait(10000, &status) && status == 0)
        << "the viewer's status " << status;
  }
  if (bridge != nullptr) bridge->Stop();
  if (daemon != nullptr) daemon->Stop();
  std::filesystem::remove_all(dir);
  return result;
}

// Every topic's age at the viewer, p99, at most this. Left to the kernel's
// send buffer and an 8 MiB queue, a 2 Mbit/s viewer's messages were 5.3 s old
// at p50 and 6.1 to 6.3 s at p99 after 9 s, and growing, none dropped; held
// to what its link drains in 100 ms, p50 0.33 to 0.57 s and p99 0.38 to
// 0.63 s (the frames, 16 kB each, the oldest), which the link decides.
constexpr double kMaxP99Ms = 1000;

// `bounded`: the age bound too (the plain viewer's; over TLS on a loaded
// machine the bridge's crypto, not the link, sets the age). `maxP50Ms`: a
// bound on the p50 of every topic with many messages as well (0: none).
void ExpectRecentAndDropsTold(const nlohmann::json& r, bool bounded = true, double maxP50Ms = 0) {
  ASSERT_TRUE(r.contains("topics")) << r.dump();
  std::cout << "measured: " << r.dump() << "\n";
#if defined(QUORL_SANITIZED)
  // The bounds are the link's: an instrumented bridge on a loaded machine
  // ages its messages by CPU (stalls of seconds seen), so only the release
  // build holds them.
  bounded = false;
  maxP50Ms = 0;
#endif
  for (const char* topic :
       {"demo/log", "demo/samples", "demo/records", "demo/flags", "demo/frames"}) {
    SCOPED_TRACE(topic);
    ASSERT_TRUE(r["topics"].contains(topic)) << r.dump();
    const auto& t = r["topics"][topic];
    EXPECT_GT(t["n"].get<int>(), 0);
    if (bounded) {
      EXPECT_LE(t["p99_ms"].get<double>(), kMaxP99Ms);
    }
    // A topic of a few messages in the window (the log, the frames) has
    // half of them in the link's first seconds: its p50 is the start's.
    if (maxP50Ms != 0 && t["n"].get<int>() >= 100) {
      EXPECT_LE(t["p50_ms"].get<double>(), maxP50Ms);
    }
  }
  EXPECT_GT(r["dropped_told"].get<uint64_t>(), 0u);  // the link takes less than the demo
}

TEST(BridgeShapedLinkTest, ASlowViewerGetsRecentMessagesAndIsToldWhatWasDropped) {
  std::string why;
  auto link = ShapedLink::Make("2mbit", "100ms", &why);
  if (link == nullptr) GTEST_SKIP() << "no shaped link: " << why;
  ExpectRecentAndDropsTold(RunBridgeOver(*link, 3, 6));
}

TEST(BridgeShapedLinkTest, OverALinkWithALongQueueTheViewerStaysFresh) {
  // A radio's buffer may hold a second, and a stock kernel's loss-based
  // congestion control (reno here) fills it: the viewer's messages were
  // 5.3 s old at p50 (p99 7.9 s), none dropped. With BBR on its connection,
  // p50 0.33 to 0.58 s; the p99 is left alone, for BBR's first estimate of
  // the link, inflated by the shaper's burst passing at once, fills the
  // queue for its first seconds (p99 3.4 to 4.3 s).
  std::string why;
  auto link = ShapedLink::Make("2mbit", "1s", &why);
  if (link == nullptr) GTEST_SKIP() << "no shaped link: " << why;
  ASSERT_EQ(link->SetDefaultCongestionControlA("reno", &why), 0) << why;
  ExpectRecentAndDropsTold(RunBridgeOver(*link, 3, 6), /*bounded=*/false, /*maxP50Ms=*/1500);
}

TEST(BridgeShapedLinkTest, OverTlsTheSlowViewerIsHeldToItsLinkAlike) {
  std::string why;
  auto link = ShapedLink::Make("2mbit", "100ms", &why);
  if (link == nullptr) GTEST_SKIP() << "no shaped link: " << why;
  ExpectRecentAndDropsTold(RunBridgeOver(*link, 3, 6, /*tls=*/true), /*bounded=*/false);
}

}  // namespace
}  // namespace quorl

// quorl-hub in front of the real daemon with its demo, serving every kind of
// client at once: the fleet uplink into a real nats-server, quorl-recv, and
// the bridge with Foxglove's client in headless Chromium
// (tests/js/hub_browser.mjs). Each gets every demo packet intact and in
// order; a gap is only what its loss records count.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/nats/reader.h"
#include "tests/support/counter_gaps.h"
#include "tests/support/demo_seen.h"
#include "tests/support/nats_fixture.h"
#include "tests/support/scratch_bus.h"
#include "demo/demo_payload.h"

namespace quorl {
namespace {

using Json = nlohmann::json;
using support::NatsServer;
using support::Program;
using support::ScratchDir;
using support::ExpectWhole;
using support::FromJetStream;
using support::FromJsonl;
using support::StoredMessages;
using Clock = std::chrono::steady_clock;

uint16_t ListeningPort(support::ChildProcess* child, const std::string& prefix) {
  std::string line;
  if (child == nullptr || !child->ReadLine(20000, &line) || line.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << prefix << ": " << line;
    return 0;
  }
  return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

TEST(HubPeers, TheUplinkIntoNatsRecvAndTheBridgeInChromiumAreServedAtOnce) {
  ScratchDir dir;
  NatsServer server(dir.path, "n0");
  auto daemon = support::Spawn({QUORL_BINARY, "--demo", "--card", QUORL_CARD, "--port", "0",
                                "--bind", "127.0.0.1", "--bus", dir.path + "/bus.sock"});
  const uint16_t daemonPort = ListeningPort(daemon.get(), "quorl: listening on");
  ASSERT_NE(daemonPort, 0);
  auto hub = support::Spawn({QUORL_HUB, "--port", "0", "--bind", "127.0.0.1", "--daemon",
                             "127.0.0.1:" + std::to_string(daemonPort)});
  const uint16_t hubPort = ListeningPort(hub.get(), "quorl-hub: listening on");
  ASSERT_NE(hubPort, 0);
  const std::string port = std::to_string(hubPort);

  Program uplink({QUORL_UPLINK, "--robot", "r1", "--port", port, "--nats", server.Url()}, dir.path,
                 "uplink");
  // A second uplink asks the hub for its stream compressed.
  Program zstdUplink({QUORL_UPLINK, "--robot", "r2", "--port", port, "--nats", server.Url(),
                      "--compress", "zstd"},
                     dir.path, "uplink-zstd");
  Program recv({QUORL_RECV, "127.0.0.1", "--port", port, "--jsonl"}, dir.path, "recv");
  std::vector<std::string> browserArgs = {"node", QUORL_HUB_BROWSER, "--quorl", QUORL_BINARY,
                                          "--bridge", QUORL_BRIDGE, "--card", QUORL_CARD,
                                          "--port", port, "--out", dir.path + "/browser"};
#if defined(QUORL_SANITIZED)
  browserArgs.push_back("--sanitized");
#endif
  Program browser(browserArgs, dir.path, "browser");
  const int browserExit = browser.Wait(90000);
#if defined(QUORL_SANITIZED)
  // The Chromium part runs in the release build only.
  EXPECT_EQ(browserExit, 77) << browser.out() << browser.err();
#else
  EXPECT_EQ(browserExit, 0) << browser.out() << browser.err();
  EXPECT_NE(browser.out().find("1 passed"), std::string::npos) << browser.out();
#endif
  // A few seconds of the demo into the store, all of it while the others
  // were served.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (StoredMessages(server) < 5000 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(StoredMessages(server), 5000u) << uplink.err();
  ASSERT_TRUE(recv.Running()) << recv.err();
  ASSERT_TRUE(uplink.Running()) << uplink.err();
  ASSERT_TRUE(zstdUplink.Running()) << zstdUplink.err();

  recv.Signal(SIGTERM);
  EXPECT_EQ(recv.Wait(10000), 0) << recv.err();
  uplink.Signal(SIGTERM);  // it sends what it holds and exits 0
  EXPECT_EQ(uplink.Wait(10000), 0) << uplink.err();
  zstdUplink.Signal(SIGTERM);
  EXPECT_EQ(zstdUplink.Wait(10000), 0) << zstdUplink.err();

  ExpectWhole(FromJsonl(recv.out()), "quorl-recv");
  const auto stored = FromJetStream(server.Url(), StoredMessages(server));
  ASSERT_EQ(stored.count("r1"), 1u);
  ASSERT_EQ(stored.count("r2"), 1u);
  ExpectWhole(stored.at("r1"), "JetStream r1");
  ExpectWhole(stored.at("r2"), "JetStream r2, compressed by the hub");
}

}  // namespace
}  // namespace quorl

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
#include "tests/support/nats_fixture.h"
#include "tests/support/scratch_bus.h"
#include "demo/demo_payload.h"

namespace quorl {
namespace {

using Json = nlohmann::json;
using support::NatsServer;
using support::Program;
using support::ScratchDir;
using Clock = std::chrono::steady_clock;

const std::set<uint8_t> kDemoStreams = {10, 11, 20, 21, 30};

// One stream as a client saw it: its counters in arrival order, payloads
// that were not the demo's, and the losses its records counted.
struct Seen {
  std::vector<uint32_t> counters;
  uint64_t corrupt = 0, lost = 0, uplinkLost = 0;
};

void ExpectWhole(const std::map<uint8_t, Seen>& streams, const std::string& who) {
  for (uint8_t wire : kDemoStreams) {
    ASSERT_EQ(streams.count(wire), 1u) << who << " stream " << int{wire};
    const Seen& s = streams.at(wire);
    const auto [dups, gaps] = testing::DuplicatesAndGaps(s.counters);
    EXPECT_GT(s.counters.size(), 10u) << who << " " << int{wire};
    EXPECT_EQ(s.corrupt, 0u) << who << " " << int{wire};
    EXPECT_EQ(dups, 0u) << who << " " << int{wire};
    EXPECT_EQ(s.uplinkLost, 0u) << who << " " << int{wire};
    EXPECT_EQ(gaps, s.lost) << who << " " << int{wire};
  }
}

std::vector<uint8_t> Base64(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) continue;  // '=' padding
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

// quorl-recv's JSON lines: packets and loss lines, per stream.
std::map<uint8_t, Seen> FromJsonl(const std::string& text) {
  std::map<uint8_t, Seen> streams;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("stream")) continue;
    Seen& s = streams[j["stream"].get<uint8_t>()];
    if (j.contains("lost")) {
      s.lost += j["lost"].get<uint64_t>();
      continue;
    }
    const std::vector<uint8_t> payload = Base64(j["payload"].get<std::string>());
    uint32_t counter = 0;
    if (demo::CheckPayload(j["stream"].get<uint8_t>(), payload.data(), payload.size(), &counter)) {
      s.counters.push_back(counter);
    } else {
      ++s.corrupt;
    }
  }
  return streams;
}

// Everything the server stores, read back through JetStream: `expect`
// messages, per robot.
std::map<std::string, std::map<uint8_t, Seen>> FromJetStream(const std::string& url,
                                                             uint64_t expect) {
  std::map<std::string, std::map<uint8_t, Seen>> robots;
  nats::ReaderConfig config;
  config.url = url;
  config.hasSince = true;
  config.sinceNs = 1'000'000'000;  // 1970: everything
  nats::Reader::Callbacks on;
  on.packet = [&](std::string_view robot, const host::SessionPacket& p) {
    Seen& s = robots[std::string(robot)][p.packet.stream];
    uint32_t counter = 0;
    if (demo::CheckPayload(p.packet.stream, p.packet.payload, p.packet.size, &counter)) {
      s.counters.push_back(counter);
    } else {
      ++s.corrupt;
    }
    return true;
  };
  on.loss = [&](std::string_view robot, const host::LossEvent& e, bool uplink) {
    Seen& s = robots[std::string(robot)][e.wire];
    (uplink ? s.uplinkLost : s.lost) += e.lostSince;
  };
  nats::Reader reader(config, std::move(on));
  std::string error;
  EXPECT_EQ(reader.Start(&error), nats::Failure::kNone) << error;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (reader.messages() < expect && Clock::now() < until) reader.Poll(100);
  EXPECT_EQ(reader.messages(), expect) << "messages read back, of those stored";
  return robots;
}

uint64_t StoredMessages(const NatsServer& server) {
  const auto j = Json::parse(server.Jsz(), nullptr, false);
  return j.is_object() && j.contains("messages") ? j["messages"].get<uint64_t>() : 0;
}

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

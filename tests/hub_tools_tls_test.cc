// The tools that read quorl-hub, toward a hub that serves only TLS with client
// certificates and a token: the bridge (--hub-tls-*, --hub-token-file) and
// the uplink into a real nats-server (--tls-*, --token-file) get every demo
// stream intact; a wrong token and requests a plain daemon cannot serve are
// told plainly; quorl-hub --trigger reaches such a hub and its file is
// written.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/demo_hub_chain.h"
#include "tests/support/demo_receiver.h"
#include "tests/support/demo_seen.h"
#include "tests/support/listening.h"
#include "tests/support/nats_fixture.h"
#include "tests/support/test_certs.h"

namespace quorl {
namespace {

using Chain = support::DemoHubChain;
using support::NatsServer;
using support::Program;
using support::ScratchDir;
using support::WaitFor;
using namespace std::chrono_literals;

constexpr const char* kToken = "s3cret-team-token";

std::string WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

// The demo daemon and a hub in front of it that serves only TLS, only to
// certificates of the test CA, only after the token; more hub options
// (--record-dir) follow.
struct TlsHub {
  support::TestCerts certs;
  std::string tokenFile, wrongTokenFile;
  Chain chain;
  void Start(const std::vector<std::string>& more = {}) {
    std::string error;
    ASSERT_TRUE(support::MakeTestCerts(&certs, &error)) << error;
    tokenFile = WriteFile(certs.dir + "/token", std::string(kToken) + "\n");
    wrongTokenFile = WriteFile(certs.dir + "/wrong-token", "s3cret-team-tokeN\n");
    std::vector<std::string> args = {"--tls-cert",  certs.serverCert, "--tls-key",
                                     certs.serverKey, "--client-ca", certs.ca,
                                     "--token-file", tokenFile};
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_NO_FATAL_FAILURE(chain.Start(args));
  }
  std::string port() const { return std::to_string(chain.port); }
  // A client's TLS options, named with `prefix` ("--" or "--hub-").
  std::vector<std::string> Tls(const std::string& prefix) const {
    return {prefix + "tls-ca", certs.ca, prefix + "tls-cert", certs.clientCert,
            prefix + "tls-key", certs.clientKey};
  }
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every demo stream has come at least `n` times in these JSON lines.
bool EveryDemoStream(const std::string& jsonl, size_t n) {
  const auto seen = support::FromJsonl(jsonl);
  for (uint8_t wire : support::kDemoStreams) {
    if (!seen.contains(wire) || seen.at(wire).counters.size() < n) return false;
  }
  return true;
}

TEST(HubToolsTls, TheBridgeAndTheUplinkGetTheDemoFromAHubOnlyTheTeamCanOpen) {
  TlsHub hub;
  ASSERT_NO_FATAL_FAILURE(hub.Start());
  ScratchDir dir;
  NatsServer server(dir.path, "n0");
  const std::string jsonl = dir.path + "/bridge.jsonl";
  Program bridge(Join({QUORL_BRIDGE, "--port", hub.port(), "--ws-port", "0", "--bind",
                       "127.0.0.1", "--jsonl", jsonl, "--hub-token-file", hub.tokenFile},
                      hub.Tls("--hub-")),
                 dir.path, "bridge");
  Program uplink(Join({QUORL_UPLINK, "--robot", "r1", "--port", hub.port(), "--nats",
                       server.Url(), "--token-file", hub.tokenFile},
                      hub.Tls("--")),
                 dir.path, "uplink");
  // Seconds of every demo stream through each (demo/flags runs at 1 kHz).
  EXPECT_TRUE(WaitFor([&] { return EveryDemoStream(ReadWhole(jsonl), 20); }, 60s))
      << bridge.err();
  EXPECT_TRUE(WaitFor([&] { return support::StoredMessages(server) >= 3000; }, 60s))
      << uplink.err();
  ASSERT_TRUE(bridge.Running()) << bridge.err();
  ASSERT_TRUE(uplink.Running()) << uplink.err();
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(10000), 0) << bridge.err();
  uplink.Signal(SIGTERM);  // it sends what it holds and exits 0
  EXPECT_EQ(uplink.Wait(10000), 0) << uplink.err();

  support::ExpectWhole(support::FromJsonl(ReadWhole(jsonl)), "quorl-bridge");
  const auto stored = support::FromJetStream(server.Url(), support::StoredMessages(server));
  ASSERT_TRUE(stored.contains("r1"));
  support::ExpectWhole(stored.at("r1"), "quorl-uplink");
}

// A wrong token is told as the hub's refusal, and nothing of the stream
// comes; a budget or an encrypted link asked of a plain daemon ends the run
// as bad usage, saying why.
TEST(HubToolsTls, RefusalsAreToldPlainly) {
  TlsHub hub;
  ASSERT_NO_FATAL_FAILURE(hub.Start());
  ScratchDir dir;
  NatsServer server(dir.path, "n0");
  // A daemon of its own: the hub's serves only the hub.
  std::unique_ptr<support::ChildProcess> daemon;
  const uint16_t plainPort =
      support::StartListener({QUORL_BINARY, "--demo", "--card", QUORL_CARD, "--port", "0",
                              "--bind", "127.0.0.1", "--bus", support::TempBus()},
                             &daemon);
  ASSERT_NE(plainPort, 0);
  const std::string daemonPort = std::to_string(plainPort);
  const std::string jsonl = dir.path + "/refused.jsonl";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    const char* told;  // on standard error
    int exit;
  } cases[] = {
      {"the bridge with a wrong token",
       Join({QUORL_BRIDGE, "--port", hub.port(), "--ws-port", "0", "--bind", "127.0.0.1",
             "--jsonl", jsonl, "--hub-token-file", hub.wrongTokenFile},
            hub.Tls("--hub-")),
       "the hub refused the token", 0},
      {"the uplink with a wrong token",
       Join({QUORL_UPLINK, "--robot", "r1", "--port", hub.port(), "--nats", server.Url(),
             "--token-file", hub.wrongTokenFile},
            hub.Tls("--")),
       "the hub refused the token", 0},
      {"the bridge asking a daemon for a budget",
       {QUORL_BRIDGE, "--port", daemonPort, "--ws-port", "0", "--bind", "127.0.0.1",
        "--max-kbps", "500"},
       "--max-kbps: 127.0.0.1:", 2},
      {"the uplink asking a daemon for a budget",
       {QUORL_UPLINK, "--robot", "r1", "--port", daemonPort, "--nats", server.Url(),
        "--max-kbps", "500"},
       "--max-kbps: 127.0.0.1:", 2},
      {"the bridge with a client certificate but no key",
       {QUORL_BRIDGE, "--port", hub.port(), "--hub-tls-cert", hub.certs.clientCert},
       "--hub-tls-cert requires --hub-tls-key", 2},
  };
  int n = 0;
  for (Case& c : cases) {
    Program tool(c.argv, dir.path, "tool" + std::to_string(++n));
    // One that keeps trying is stopped once it told why; one that gives up
    // ends by itself.
    const bool keepsTrying = c.exit == 0;
    if (keepsTrying) {
      EXPECT_TRUE(WaitFor([&] { return tool.err().find(c.told) != std::string::npos; }, 30s))
          << c.what << ": " << tool.err();
      tool.Signal(SIGTERM);
    }
    EXPECT_EQ(tool.Wait(30000), c.exit) << c.what << ": " << tool.err();
    EXPECT_NE(tool.err().find(c.told), std::string::npos) << c.what << ": " << tool.err();
    if (keepsTrying) {
      // Nothing of the stream reached the refused ones.
      EXPECT_TRUE(support::FromJsonl(ReadWhole(jsonl)).empty()) << c.what;
      EXPECT_EQ(support::StoredMessages(server), 0u) << c.what;
    }
  }
}

TEST(HubToolsTls, TriggerReachesAHubThatServesOnlyTlsAndItWritesTheFile) {
  TlsHub hub;
  ScratchDir records, dir;
  ASSERT_NO_FATAL_FAILURE(hub.Start({"--record-dir", records.path}));
  const std::vector<std::string> trigger = {QUORL_HUB, "--trigger", "bump", "--post", "1s",
                                            "--port", hub.port(), "--token-file",
                                            hub.tokenFile};
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int exit;
  } cases[] = {
      {"the team's certificate and token", Join(trigger, hub.Tls("--hub-")), 0},
      {"no client certificate", Join(trigger, {"--hub-tls-ca", hub.certs.ca}), 1},
      {"plain TCP", trigger, 1},
  };
  std::string file;
  int n = 0;
  for (const Case& c : cases) {
    Program tool(c.argv, dir.path, "trigger" + std::to_string(++n));
    EXPECT_EQ(tool.Wait(30000), c.exit) << c.what << ": " << tool.err();
    if (c.exit == 0) {
      file = tool.out().substr(0, tool.out().find('\n'));
    } else {
      EXPECT_NE(tool.err().find("quorl-hub: "), std::string::npos) << c.what;
    }
  }
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(file.starts_with(records.path + "/bump-")) << file;
  // Written once the window's end (1 s after) has passed, and renamed whole.
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(file); }, 30s)) << file;
  EXPECT_GT(std::filesystem::file_size(file), 0u);
  // Only the one that was let in made a file.
  size_t made = 0;
  for (const auto& entry : std::filesystem::directory_iterator(records.path)) {
    made += entry.path().filename().string().starts_with("bump-");
  }
  EXPECT_EQ(made, 1u);
}

}  // namespace
}  // namespace quorl

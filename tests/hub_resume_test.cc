// The daemon client's requests and its resume after a cut, against the real
// daemon with its demo behind a real quorl-hub. A relay between the client
// and the hub stands for the network: it can reset both ends of the
// connection (a laptop that leaves the Wi-Fi, a robot that loses its link).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/daemon_client.h"
#include "host/session.h"
#include "tests/support/child_process.h"
#include "tests/support/demo_hub_chain.h"
#include "tests/support/demo_receiver.h"
#include "tests/support/listening.h"
#include "demo/demo_payload.h"

namespace quorl {
namespace {

using support::ChildProcess;
using support::StartListener;
using Chain = support::DemoHubChain;
using support::WaitFor;
using Receiver = support::DemoReceiver;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A loopback relay to `target`, one connection at a time, on a thread of
// its own. Cut() resets both ends (SO_LINGER 0), as a network that went
// away; the next connection is relayed again.
class Relay {
 public:
  explicit Relay(uint16_t target) : target_(target) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  void Cut() { cut_ = true; }

 private:
  static void Reset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }
  void Run() {
    int client = -1, server = -1;
    char buffer[64 * 1024];
    while (!stop_) {
      if (cut_.exchange(false) && client >= 0) {
        Reset(client);
        Reset(server);
        client = server = -1;
      }
      if (client < 0) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ADD_FAILURE() << "relay connect: " << std::strerror(errno);
          return;
        }
        ++accepted_;
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
        const int to = i == 0 ? server : client;
        if (n <= 0 || write(to, buffer, static_cast<size_t>(n)) != n) {
          cut_ = true;  // one end went: the other goes too
          break;
        }
      }
    }
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }

  uint16_t target_, port_ = 0;
  int listen_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, cut_{false};
  std::atomic<int> accepted_{0};
};

TEST(HubResume, ACutConnectionResumesWithEveryCounterInOrderNoneTwice) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start());
  Relay relay(chain.port);
  host::DaemonClient::Options o;
  o.port = relay.port();
  o.reconnect = o.requests.resume = true;
  o.requests.hasStreams = true;
  o.requests.streams = {"demo/*"};
  Receiver receiver(o);
  receiver.Start();
  // Cut twice, each time once more packets came, so that the second resume
  // starts from a point the first one delivered.
  for (int cut = 1; cut <= 2; ++cut) {
    const uint64_t before = receiver.Packets("demo/flags");
    ASSERT_TRUE(WaitFor([&] { return receiver.Packets("demo/flags") >= before + 300; }))
        << "cut " << cut << ": no packets";
    relay.Cut();
    ASSERT_TRUE(WaitFor([&] { return relay.accepted() > cut; })) << "no reconnection";
  }
  const uint64_t before = receiver.Packets("demo/flags");
  ASSERT_TRUE(WaitFor([&] { return receiver.Packets("demo/flags") >= before + 300; }));
  receiver.Stop();
  EXPECT_GE(receiver.client().connections(), 3u);
  EXPECT_TRUE(receiver.client().hub());
  // Each resume replays from at or before the last packet it had.
  EXPECT_GE(receiver.client().gate().skipped(), 2u);
  const auto counts = receiver.counts();
  ASSERT_TRUE(counts.contains("demo/flags"));
  support::ExpectDemoStreamsWhole(counts);
}

// quorl-recv --reconnect through the relay, stopped with SIGSTOP while its
// connection is cut, then continued: it resumes, and its JSON lines hold
// every demo/flags counter once, in order.
TEST(HubResume, AStoppedRecvWhoseConnectionWasCutResumesWithoutGapOrRepeat) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start());
  Relay relay(chain.port);
  std::string error;
  // In a process group of its own, so that the kernel never hangs it up
  // while it is stopped (ChildProcess::Start).
  auto recv = ChildProcess::Start({QUORL_RECV, "-p", std::to_string(relay.port()), "--jsonl",
                                   "--reconnect", "--streams", "demo/flags"},
                                  &error, /*ownGroup=*/true);
  ASSERT_TRUE(recv) << error;
  std::string line;
  std::vector<uint32_t> counters;
  // One line of recv's, its counter kept; false when none came in time.
  const auto takeLine = [&](int timeoutMs) {
    if (!recv->ReadLine(timeoutMs, &line)) return false;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("fields")) return true;
    EXPECT_EQ(j["name"], "demo/flags") << line;
    counters.push_back(j["fields"]["counter"].get<uint32_t>());
    return true;
  };
  const auto readUntil = [&](size_t n) {
    const auto until = Clock::now() + 40s;
    while (counters.size() < n && Clock::now() < until && takeLine(1000)) {
    }
    return counters.size() >= n;
  };
  ASSERT_TRUE(readUntil(200));
  ASSERT_EQ(kill(recv->pid(), SIGSTOP), 0);
  relay.Cut();
  std::this_thread::sleep_for(10s);
  ASSERT_EQ(kill(recv->pid(), SIGCONT), 0);
  // recv's lines are taken while it reconnects: what it had received before
  // the cut may be more than its output pipe holds, and a recv blocked on a
  // full pipe would never see the cut.
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < 1000 && takeLine(0);) ++i;
    return relay.accepted() >= 2;
  })) << "no reconnection";
  // demo/flags runs at 1 kHz: the 10 s stopped are about 10 000 counters.
  ASSERT_TRUE(readUntil(12000)) << counters.size();
  recv->Stop();
  uint64_t repeats = 0, gaps = 0;
  for (size_t i = 1; i < counters.size(); ++i) {
    if (counters[i] <= counters[i - 1]) ++repeats;
    if (counters[i] > counters[i - 1] + 1) ++gaps;
  }
  EXPECT_EQ(repeats, 0u);
  EXPECT_EQ(gaps, 0u);
}

// Compressed by the hub: every counter intact and in order, across a cut
// that makes the client ask again on a new connection.
TEST(HubResume, ACompressedStreamCarriesEveryCounterInOrderAcrossACut) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start());
  Relay relay(chain.port);
  host::DaemonClient::Options o;
  o.port = relay.port();
  o.reconnect = o.requests.resume = true;
  o.requests.compress = true;
  Receiver receiver(o);
  receiver.Start();
  ASSERT_TRUE(WaitFor([&] { return receiver.Packets("demo/flags") >= 300; })) << "no packets";
  relay.Cut();
  ASSERT_TRUE(WaitFor([&] { return relay.accepted() > 1; })) << "no reconnection";
  const uint64_t before = receiver.Packets("demo/flags");
  ASSERT_TRUE(WaitFor([&] { return receiver.Packets("demo/flags") >= before + 1000; }));
  receiver.Stop();
  EXPECT_GE(receiver.client().connections(), 2u);
  const host::CompressedStream& unwrapped = receiver.client().unwrapped();
  EXPECT_TRUE(unwrapped.compressed());
  // The demo's telemetry shrinks: more came out than went in.
  EXPECT_GT(unwrapped.bytesOut(), 2 * unwrapped.bytesIn())
      << unwrapped.bytesIn() << " in, " << unwrapped.bytesOut() << " out";
  const auto counts = receiver.counts();
  for (const char* name : {"demo/flags", "demo/log", "demo/samples"}) {
    EXPECT_TRUE(counts.contains(name)) << name;
  }
  for (const auto& [name, c] : counts) {
    EXPECT_EQ(c.repeats, 0u) << name;
    EXPECT_EQ(c.gaps, 0u) << name;
    EXPECT_EQ(c.corrupt, 0u) << name;
  }
}

// quorl-recv --compress zstd and a plain quorl-recv from the same backlog:
// the same packets, line for line but for the receive time.
TEST(HubResume, RecvWithCompressionPrintsTheFieldsAPlainRecvPrints) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start());
  std::string error;
  // key: stream name, robot time and payload (a late demo timer writes
  // several packets of a stream in one microsecond); value: the line
  // without t_recv.
  using Key = std::tuple<std::string, uint64_t, std::string>;
  using Lines = std::map<Key, nlohmann::json>;
  const auto run = [&](const std::vector<std::string>& extra, Lines* lines) {
    std::vector<std::string> argv = {QUORL_RECV, "-p", std::to_string(chain.port), "--jsonl",
                                     "--since", "20s", "--count", "3000",
                                     "--streams", "demo/flags,demo/log,demo/samples"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto recv = ChildProcess::Start(argv, &error);
    ASSERT_TRUE(recv) << error;
    std::string line;
    while (recv->ReadLine(20000, &line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("payload")) continue;
      j.erase("t_recv");
      (*lines)[{j["name"].get<std::string>(), j["t_robot_us"].get<uint64_t>(),
                j["payload"].get<std::string>()}] = j;
    }
    int status = 0;
    ASSERT_TRUE(recv->Wait(20000, &status));
    EXPECT_EQ(status, 0);
  };
  // Let the backlog fill first, so that both runs start inside it.
  std::this_thread::sleep_for(3s);
  Lines plain, compressed;
  ASSERT_NO_FATAL_FAILURE(run({}, &plain));
  ASSERT_NO_FATAL_FAILURE(run({"--compress", "zstd"}, &compressed));
  std::map<std::string, size_t> both;
  for (const auto& [key, line] : compressed) {
    const auto it = plain.find(key);
    if (it == plain.end()) continue;
    ++both[std::get<0>(key)];
    EXPECT_EQ(line, it->second) << std::get<0>(key) << " " << std::get<1>(key);
  }
  // The text stream, and struct streams with their fields.
  EXPECT_GE(both["demo/log"], 2u);
  EXPECT_GE(both["demo/flags"], 500u);
  EXPECT_GE(both["demo/samples"], 500u);
}

TEST(HubResume, RequestsToAPlainDaemonAreRefusedOrChosenHere) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start());
  chain.hub.reset();  // the daemon's one host slot is free again
  std::string error;
  // --since: only a hub keeps a backlog; --max-hz: only a hub caps a rate.
  // Until the daemon noticed the hub went it turns others away: quorl-recv
  // tries again until served, the bridge always does.
  const std::string port = std::to_string(chain.daemonPort);
  const std::string daemon = "127.0.0.1:" + port + " is a daemon, not quorl-hub: ";
  const struct {
    const char* tool;
    std::string command;
    std::string says;
  } tools[] = {
      {"quorl-recv", std::string(QUORL_RECV) + " -p " + port + " --jsonl --reconnect --since 5s",
       "--since: " + daemon + "only a hub keeps a backlog"},
      {"quorl-bridge", std::string(QUORL_BRIDGE) + " -p " + port +
                           " --ws-port 0 --bind 127.0.0.1 --since 5s",
       "--since: " + daemon + "only a hub keeps a backlog"},
      {"quorl-recv", std::string(QUORL_RECV) + " -p " + port + " --jsonl --reconnect --compress zstd",
       "--compress: " + daemon + "only a hub compresses"},
      {"quorl-bridge", std::string(QUORL_BRIDGE) + " -p " + port +
                           " --ws-port 0 --bind 127.0.0.1 --compress zstd",
       "--compress: " + daemon + "only a hub compresses"},
      {"quorl-recv",
       std::string(QUORL_RECV) + " -p " + port + " --jsonl --reconnect --max-hz demo/flags=2",
       "--max-hz: " + daemon + "only a hub caps a stream's rate"},
      {"quorl-bridge", std::string(QUORL_BRIDGE) + " -p " + port +
                           " --ws-port 0 --bind 127.0.0.1 --max-hz 'demo/*=5' --streams demo/log",
       "--max-hz: " + daemon + "only a hub caps a stream's rate"},
  };
  for (const auto& t : tools) {
    auto child = ChildProcess::Start({"/bin/sh", "-c", "exec " + t.command + " 2>&1"}, &error);
    ASSERT_TRUE(child) << error;
    std::string line, said;
    while (child->ReadLine(20000, &line)) said += line + "\n";
    int status = 0;
    ASSERT_TRUE(child->Wait(20000, &status)) << t.tool;
    EXPECT_EQ(status, 2) << t.command << ": " << said;
    EXPECT_NE(said.find(std::string(t.tool) + ": " + t.says + "\n"), std::string::npos)
        << t.command << ": " << said;
  }
  // --streams: chosen on this side, and said so.
  host::DaemonClient::Options o;
  o.port = chain.daemonPort;
  o.reconnect = true;
  o.requests.hasStreams = true;
  o.requests.streams = {"demo/flags"};
  Receiver receiver(o);
  receiver.Start();
  ASSERT_TRUE(WaitFor([&] { return receiver.Packets("demo/flags") >= 200; }));
  receiver.Stop();
  EXPECT_FALSE(receiver.client().hub());
  const auto counts = receiver.counts();
  EXPECT_EQ(counts.size(), 1u) << "streams not asked for were delivered";
  ASSERT_EQ(receiver.notices().size(), 1u);
  EXPECT_NE(receiver.notices()[0].find("every stream still crosses the link"), std::string::npos)
      << receiver.notices()[0];
}

}  // namespace
}  // namespace quorl

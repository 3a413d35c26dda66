// Producers in other processes and the real daemon: the quorl binary on a
// loopback port and a scratch bus, producer processes (quorl-pub and
// bus_test_producer), and a host in this process checking what arrives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "demo/demo_payload.h"
#include "host/decoder.h"
#include "net/meta_format.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/scratch_bus.h"

namespace quorl {
namespace {

using support::ChildProcess;
using support::ScratchBus;
using support::Spawn;
using Daemon = support::BusDaemon;
using Clock = std::chrono::steady_clock;

// A loopback host: decodes the byte stream and hands each packet to `on`.
class Host {
 public:
  using OnPacket = std::function<void(const host::Packet&)>;
  Host(uint16_t port, OnPacket on)
      : decoder_([on](const host::Packet& p) {
          on(p);
          return true;
        }) {
    fd_ = support::ConnectLoopback(port, 100);
    connected_ = fd_ >= 0;
    EXPECT_TRUE(connected_);
  }
  ~Host() { close(fd_); }

  // Receives until `done` or `seconds`; false on time-out, a closed
  // connection or a stream that breaks the wire format.
  bool ReceiveUntil(const std::function<bool()>& done, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    uint8_t buf[65536];
    while (!done()) {
      if (Clock::now() > deadline || !connected_) return false;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) continue;  // SO_RCVTIMEO: look at the clock and `done`
      decoder_.Feed(buf, static_cast<size_t>(n));
      if (decoder_.failed()) {
        ADD_FAILURE() << decoder_.error().Message();
        return false;
      }
    }
    return true;
  }

 private:
  host::Decoder decoder_;
  int fd_ = -1;
  bool connected_ = false;
};

// Per stream: the counters of intact demo payloads, and the packets that
// were not intact or came out of order.
struct Tally {
  std::map<uint8_t, std::vector<uint32_t>> counters;
  std::map<uint8_t, int> broken;
  void Take(const host::Packet& p) {
    if (p.stream == meta::kStreamId && meta::IsRecord(p.payload, p.size)) return;
    uint32_t c;
    std::vector<uint32_t>& seen = counters[p.stream];
    if (!demo::CheckPayload(p.stream, p.payload, p.size, &c) ||
        (!seen.empty() && c <= seen.back())) {
      ++broken[p.stream];
    } else {
      seen.push_back(c);
    }
  }
  size_t Count(uint8_t stream) { return counters[stream].size(); }
};

// Reads `key=value` lines of a producer until key=value appears.
bool WaitFor(ChildProcess& p, const std::string& key, const std::string& value, int ms = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::string got;
  while (Clock::now() < deadline) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (!p.WaitForKey(key, left, &got)) return false;
    if (got == value) return true;
  }
  return false;
}

std::unique_ptr<ChildProcess> GoodProducer(const std::string& bus, int type, int id) {
  return Spawn({BUS_TEST_PRODUCER, "good", bus, std::to_string(type), std::to_string(id)});
}

TEST(BusDaemon, AnEchoedLineArrivesAsOnePacketOfItsStream) {
  ScratchBus bus;
  Daemon daemon(bus.path);
  std::vector<std::pair<uint8_t, std::string>> packets;
  Host host(daemon.port, [&](const host::Packet& p) {
    if (p.stream == 42 || p.stream == 43) {
      packets.emplace_back(p.stream, std::string(reinterpret_cast<const char*>(p.payload), p.size));
    }
  });
  auto pub = Spawn({"sh", "-c",
                    "echo hello | " QUORL_PUB " --type 3 --stream-id 42 --bus " + bus.path +
                        " && echo again | " QUORL_PUB " --type 4 --stream-id 43 --keep-newline "
                        "--bus " +
                        bus.path});
  int status = -1;
  ASSERT_TRUE(pub->Wait(10000, &status));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(host.ReceiveUntil([&] { return packets.size() >= 2; }, 10));
  using P = std::pair<uint8_t, std::string>;
  EXPECT_EQ(packets, (std::vector<P>{{42, "hello"}, {43, "again\n"}}));
  EXPECT_EQ(daemon.Terminate(), 0);
}

// The daemon sends only to a connected host: --wait-host holds the input
// until one is, so that the line is not written into the void.
TEST(BusDaemon, WaitHostWritesOnlyOnceAHostIsConnected) {
  ScratchBus bus;
  Daemon daemon(bus.path);
  auto pub =
      Spawn({"sh", "-c",
             "echo hello | " QUORL_PUB " --wait-host --stream-id 44 --bus " + bus.path + " 2>&1"});
  std::string line;
  bool waiting = false;
  while (!waiting && pub->ReadLine(10000, &line)) {
    waiting = line == "quorl-pub: waiting for a host to connect to the daemon";
  }
  ASSERT_TRUE(waiting) << line;
  int status = -1;
  EXPECT_FALSE(pub->Wait(0, &status)) << "exited without a host, status " << status;

  std::vector<std::string> got;
  Host host(daemon.port, [&](const host::Packet& p) {
    if (p.stream == 44) got.emplace_back(reinterpret_cast<const char*>(p.payload), p.size);
  });
  EXPECT_TRUE(host.ReceiveUntil([&] { return !got.empty(); }, 10));
  EXPECT_EQ(got, std::vector<std::string>{"hello"});
  ASSERT_TRUE(pub->Wait(10000, &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(daemon.Terminate(), 0);
}

// A burst written right after registration, by a producer that exits at
// once: every line reaches the host, in order (not only the newest).
TEST(BusDaemon, ABurstRightAfterRegistrationArrivesWholeThoughItsProducerExits) {
  ScratchBus bus;
  Daemon daemon(bus.path);
  std::vector<std::string> lines;
  Host host(daemon.port, [&](const host::Packet& p) {
    if (p.stream == 80) lines.emplace_back(reinterpret_cast<const char*>(p.payload), p.size);
  });
  auto pub = Spawn({"sh", "-c",
                    "seq 1 10 | " QUORL_PUB " --type 3 --stream-id 80 --bus " + bus.path});
  int status = -1;
  ASSERT_TRUE(pub->Wait(10000, &status));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(host.ReceiveUntil([&] { return lines.size() >= 10; }, 10));
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(daemon.Terminate(), 0);
}

TEST(BusDaemon, ProducersReachTheHostWhicheverStartedFirstAndSurviveADaemonRestart) {
  ScratchBus bus;
  auto early = GoodProducer(bus.path, 3, 40);
  ASSERT_TRUE(WaitFor(*early, "state", "0"));  // no daemon yet
  auto daemon = std::make_unique<Daemon>(bus.path);
  EXPECT_TRUE(WaitFor(*early, "state", "1"));
  auto late = GoodProducer(bus.path, 6, 41);
  EXPECT_TRUE(WaitFor(*late, "state", "1"));
  {
    Tally t;
    Host host(daemon->port, [&](const host::Packet& p) { t.Take(p); });
    EXPECT_TRUE(host.ReceiveUntil([&] { return t.Count(40) >= 200 && t.Count(41) >= 200; }, 20));
    EXPECT_EQ(t.broken[40], 0);
    EXPECT_EQ(t.broken[41], 0);
  }
  EXPECT_EQ(daemon->Terminate(), 0);

  // Both notice the hang-up and register their same regions again.
  EXPECT_TRUE(WaitFor(*early, "state", "0"));
  EXPECT_TRUE(WaitFor(*late, "state", "0"));
  daemon = std::make_unique<Daemon>(bus.path);
  EXPECT_TRUE(WaitFor(*early, "state", "1"));
  EXPECT_TRUE(WaitFor(*late, "state", "1"));
  Tally t;
  Host host(daemon->port, [&](const host::Packet& p) { t.Take(p); });
  EXPECT_TRUE(host.ReceiveUntil([&] { return t.Count(40) >= 200 && t.Count(41) >= 200; }, 20));
  EXPECT_EQ(t.broken[40], 0);
  EXPECT_EQ(t.broken[41], 0);
  EXPECT_EQ(daemon->Terminate(), 0);
}

TEST(BusDaemon, AKilledProducerLeavesTheOthersFlowingAndItsSuccessorIsServed) {
  ScratchBus bus;
  Daemon daemon(bus.path);
  Tally t;
  Host host(daemon.port, [&](const host::Packet& p) { t.Take(p); });
  auto steady = GoodProducer(bus.path, 3, 40);
  auto doomed = GoodProducer(bus.path, 4, 41);
  ASSERT_TRUE(WaitFor(*doomed, "state", "1"));
  ASSERT_TRUE(host.ReceiveUntil([&] { return t.Count(40) >= 100 && t.Count(41) >= 100; }, 20));

  kill(doomed->pid(), SIGKILL);  // mid-write, as likely as not
  int status;
  ASSERT_TRUE(doomed->Wait(5000, &status));
  const size_t steadyBefore = t.Count(40);
  EXPECT_TRUE(host.ReceiveUntil([&] { return t.Count(40) >= steadyBefore + 500; }, 20));

  // The successor has a region of its own, and its counter starts at 1
  // again: tally it afresh. The killed one is gone, so whatever stream 41
  // brings now is the successor's.
  auto successor = GoodProducer(bus.path, 4, 41);
  ASSERT_TRUE(WaitFor(*successor, "state", "1"));
  const int brokenBefore = t.broken[41];
  t.counters[41].clear();
  EXPECT_TRUE(host.ReceiveUntil([&] { return t.Count(41) >= 200; }, 20));
  EXPECT_EQ(t.broken[41], brokenBefore);
  EXPECT_EQ(t.broken[40], 0);
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(daemon.Terminate(), 0);
}

TEST(BusDaemon, HostileProducersNeitherCrashNorStallTheDaemon) {
  ScratchBus bus;
  Daemon daemon(bus.path);
  Tally t;
  std::map<uint8_t, int> seen;
  Host host(daemon.port, [&](const host::Packet& p) {
    ++seen[p.stream];
    if (p.stream == 40) t.Take(p);
  });
  auto good = GoodProducer(bus.path, 3, 40);
  ASSERT_TRUE(host.ReceiveUntil([&] { return t.Count(40) >= 100; }, 20));

  // Each with stream ids of its own (201, 203, ...): ids another live
  // region holds are refused.
  std::vector<std::unique_ptr<ChildProcess>> hostile;
  int id = 201;
  for (const char* kind :
       {"garbage-set", "streams-1000", "slots-0", "slots-300", "outside", "short", "scribble"}) {
    hostile.push_back(
        Spawn({BUS_TEST_PRODUCER, "hostile", bus.path, kind, std::to_string(id)}));
    id += 2;
    EXPECT_TRUE(WaitFor(*hostile.back(), "status", "0")) << kind << " was not registered";
  }
  // The scribbler's valid packets arrive first: the daemon reads its region.
  ASSERT_TRUE(host.ReceiveUntil([&] { return seen[77] > 0; }, 20));
  kill(hostile.back()->pid(), SIGUSR1);  // from now on, garbage over every byte

  // The good producer's packets keep flowing, intact and in order, for about
  // three seconds of garbage.
  const auto until = Clock::now() + std::chrono::seconds(3);
  const size_t before = t.Count(40);
  host.ReceiveUntil([&] { return Clock::now() > until; }, 10);
  EXPECT_GE(t.Count(40), before + 1000);
  EXPECT_EQ(t.broken[40], 0);
  // The untouched stream of the spoiled regions arrived: the daemon did read
  // those regions, around their spoiled parts.
  int untouched = 0;
  for (int k = 201; k < id; k += 2) untouched += seen[static_cast<uint8_t>(k)];
  EXPECT_GT(untouched, 0);
  EXPECT_TRUE(daemon.Running());
  hostile.clear();  // SIGTERM, reaped
  EXPECT_EQ(daemon.Terminate(), 0);
}

TEST(BusDaemon, RefusedRegionsReachTheProducerWithTheReason) {
  ScratchBus bus;
  Daemon daemon(bus.path);
  struct Case {
    const char* kind;
    const char* status;
    const char* text;
  } cases[] = {
      {"unsealed", "3", "not sealed against shrinking"},
      {"wrongtype", "6", "header says type 4, registered as type 3"},
  };
  for (const Case& c : cases) {
    auto p = Spawn({BUS_TEST_PRODUCER, "hostile", bus.path, c.kind});
    std::string line;
    ASSERT_TRUE(p->ReadLine(10000, &line)) << c.kind;
    EXPECT_EQ(line.rfind(std::string("status=") + c.status + " ", 0), 0u) << line;
    EXPECT_NE(line.find(c.text), std::string::npos) << line;
  }
  EXPECT_EQ(daemon.Terminate(), 0);
}

TEST(BusDaemon, TailShowsTheDaemonsOwnStatusLinesWhileAHostIsConnected) {
  ScratchBus bus;
  Daemon daemon(bus.path);
  int packets = 0;
  Host host(daemon.port, [&](const host::Packet&) { ++packets; });
  host.ReceiveUntil([] { return false; }, 1);  // the pump runs while a host is there
  auto tail = Spawn({QUORL_TAIL, "--type", "7", "--follow", "--count", "5", "--bus", bus.path});
  const std::regex status(R"(190 \d+ QR:.+)");
  for (int i = 0; i < 5; ++i) {
    std::string line;
    ASSERT_TRUE(tail->ReadLine(10000, &line));
    EXPECT_TRUE(std::regex_match(line, status)) << line;
  }
  int code = -1;
  ASSERT_TRUE(tail->Wait(10000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(daemon.Terminate(), 0);
}

}  // namespace
}  // namespace quorl

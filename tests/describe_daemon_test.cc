// Stream descriptions end to end: producers (quorl-pub, the library in this
// process, the demo) describe their streams, the real daemon keeps them, and
// a loopback host finds them in the catalog of the meta stream.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/meta_stream.h"
#include "host/decoder.h"
#include "host/session.h"
#include "net/meta_format.h"
#include "quorl/producer.h"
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
using Json = nlohmann::json;

// Feeds what arrives on `fd` to `session` until `done` holds, the daemon
// hangs up, the session fails or `seconds` pass; whether `done` holds.
bool ReceiveUntil(int fd, host::Session* session, const std::function<bool()>& done,
                  int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  uint8_t buf[65536];
  while (!done() && Clock::now() < deadline && !session->failed()) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) session->Feed(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return done();
}

// A loopback host that keeps the newest catalog: wire id -> entry.
class CatalogHost {
 public:
  explicit CatalogHost(uint16_t port)
      : decoder_([this](const host::Packet& p) {
          Take(p);
          return true;
        }) {
    fd_ = support::ConnectLoopback(port, 100);
    EXPECT_GE(fd_, 0);
  }
  ~CatalogHost() { close(fd_); }

  // Receives until `done` holds for the newest catalog, or `seconds`; each
  // turn runs `step` (a producer's service) first.
  bool Until(const std::function<bool(const std::map<int, Json>&)>& done, int seconds,
             const std::function<void()>& step = {}) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    uint8_t buf[65536];
    while (!done(catalog_)) {
      if (Clock::now() > deadline || decoder_.failed()) return false;
      if (step) step();
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n > 0) decoder_.Feed(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::map<int, Json>& Catalog() const { return catalog_; }

 private:
  void Take(const host::Packet& p) {
    if (p.stream != meta::kStreamId || !meta::IsRecord(p.payload, p.size)) return;
    const Json record =
        Json::parse(std::string(reinterpret_cast<const char*>(p.payload) + meta::kMagicSize,
                                p.size - meta::kMagicSize),
                    nullptr, false);
    // The catalogs here are small: one part each.
    if (record.is_discarded() || record.value("kind", "") != "catalog") return;
    EXPECT_EQ(record.value("parts", 0), 1);
    catalog_.clear();
    for (const Json& e : record["streams"]) catalog_[e.value("id", -1)] = e;
  }

  host::Decoder decoder_;
  std::map<int, Json> catalog_;
  int fd_ = -1;
};

// The entry of stream `id` names it `name`.
auto Named(int id, const std::string& name) {
  return [id, name](const std::map<int, Json>& c) {
    auto it = c.find(id);
    return it != c.end() && it->second.value("name", "") == name;
  };
}

TEST(DescribeDaemon, QuorlPubsDescriptionReachesTheCatalogWithItsPidAndProgram) {
  ScratchBus bus;
  Daemon daemon(bus.path);
  CatalogHost host(daemon.port);
  auto pub = Spawn({QUORL_PUB, "--bus", bus.path, "--stream-id", "77", "--rate", "20", "--duration",
                    "20", "--size", "8", "--name", "imu/accel", "--layout", "u32 seq; f32 ax",
                    "--units", "; m/s^2"});
  ASSERT_TRUE(host.Until(Named(77, "imu/accel"), 10));
  const Json& e = host.Catalog().at(77);
  EXPECT_EQ(e.value("encoding", ""), "struct");
  EXPECT_EQ(e.value("layout", ""), "u32 seq; f32 ax");
  EXPECT_EQ(e.value("units", ""), "; m/s^2");
  EXPECT_EQ(e.value("program", ""), "quorl-pub");
  EXPECT_EQ(e.value("pid", 0), pub->pid());
  kill(pub->pid(), SIGTERM);
  int status = -1;
  EXPECT_TRUE(pub->Wait(10000, &status));
  EXPECT_EQ(daemon.Terminate(), 0);
}

TEST(DescribeDaemon, QuorlPubRefusesABadDescriptionWithStatusTwoAndThePosition) {
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"--name a/b --layout 'u32 n; f16 x'", "quorl-pub: --layout: position 8: unknown type 'f16'"},
      {"--name a/b --encoding text --layout 'u32 n'",
       "--layout: only a struct stream has a layout"},
      {"--name 'a b'", "--name: position 2"},
      {"--layout 'u32 n'", "--layout: describes a stream, so it needs --name"},
      {"--name a/b --encoding yaml", "--encoding"},
  };
  for (const Case& c : cases) {
    // No daemon is needed: the description is refused before the bus.
    const std::string command =
        std::string(QUORL_PUB) + " --bus /nonexistent/bus.sock " + c.args + " </dev/null 2>&1";
    FILE* f = popen(command.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
    const int status = pclose(f);
    ASSERT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(WEXITSTATUS(status), 2) << c.args << ": " << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
  }
}

TEST(DescribeDaemon, LibraryDescriptionsArriveBeforeAndAfterPublishingAndAfterARestart) {
  ScratchBus bus;
  auto daemon = std::make_unique<Daemon>(bus.path);
  std::unique_ptr<Producer> p;
  ASSERT_EQ(Producer::Create(3, 1 << 16, &p).ToString(), "OK");
  int a = -1;
  ASSERT_TRUE(p->AddStream(60, 8192, &a).ok());
  int b = -1;
  ASSERT_TRUE(p->AddStream(61, 8192, &b).ok());
  ASSERT_EQ(p->Describe(a, "robot/pose", "struct", "f64 x; f64 y; f32 yaw", "m; m; rad").ToString(), "OK");
  ASSERT_EQ(p->Publish(bus.path).ToString(), "OK");
  auto service = [&] { p->Service(); };
  {
    CatalogHost host(daemon->port);
    ASSERT_TRUE(host.Until(Named(60, "robot/pose"), 10, service));
    EXPECT_EQ(host.Catalog().at(60).value("units", ""), "m; m; rad");
    EXPECT_EQ(host.Catalog().at(61).value("name", ""), "");  // not described yet
    EXPECT_EQ(host.Catalog().at(60).value("pid", 0), getpid());
    // Described later: the host's catalog is written again with it.
    ASSERT_EQ(p->Describe(b, "robot/log", "text", "", "").ToString(), "OK");
    ASSERT_TRUE(host.Until(Named(61, "robot/log"), 10, service));
    EXPECT_EQ(host.Catalog().at(61).value("encoding", ""), "text");
  }
  EXPECT_EQ(daemon->Terminate(), 0);
  daemon.reset();

  // A new daemon on the same bus: the producer registers again and says
  // both descriptions again.
  daemon = std::make_unique<Daemon>(bus.path);
  CatalogHost host(daemon->port);
  // (The descriptions travel with the registration, so the names may be
  // there before the producer has taken the daemon's answer.)
  ASSERT_TRUE(host.Until(
      [&](const std::map<int, Json>& c) {
        return Named(60, "robot/pose")(c) && Named(61, "robot/log")(c) &&
               p->State() == QUORL_PUBLISHED;
      },
      15, service));
  EXPECT_EQ(daemon->Terminate(), 0);
}

TEST(DescribeDaemon, TheDemoDescribesEveryStreamAsItsOwn) {
  ScratchBus bus;
  Daemon daemon(bus.path, true);
  CatalogHost host(daemon.port);
  const std::map<int, std::pair<std::string, std::string>> expected = {
      {10, {"demo/log", ""}},
      {11, {"demo/samples", "u32 counter; u8 fill[28]"}},
      {20, {"demo/records", "u32 counter; u8 fill[124]"}},
      {21, {"demo/flags", "u32 counter; u8 fill[12]"}},
      {30, {"demo/frames", "u32 counter; u8 fill[15996]"}},
  };
  ASSERT_TRUE(host.Until([&](const std::map<int, Json>& c) { return c.size() >= 5; }, 10));
  for (const auto& [id, want] : expected) {
    ASSERT_EQ(host.Catalog().count(id), 1u) << id;
    const Json& e = host.Catalog().at(id);
    EXPECT_EQ(e.value("name", ""), want.first) << id;
    EXPECT_EQ(e.value("encoding", ""), id == 10 ? "text" : "struct") << id;
    EXPECT_EQ(e.value("layout", ""), want.second) << id;
    EXPECT_EQ(e.value("program", ""), "quorl-demo") << id;
    EXPECT_EQ(e.value("pid", 0), daemon.process->pid()) << id;
  }
  EXPECT_EQ(daemon.Terminate(), 0);
}

// A producer that describes its streams, publishes and writes at once (as
// most do) has its first packets named: the descriptions reach the daemon
// with the registration, not a round trip and a service step later. The
// demo keeps the daemon busy, as a robot would.
TEST(DescribeDaemon, PacketsWrittenRightAfterPublishingArriveNamed) {
  ScratchBus bus;
  Daemon daemon(bus.path, true);
  const int fd = support::ConnectLoopback(daemon.port, 100);
  ASSERT_GE(fd, 0);
  std::map<int, std::pair<int, int>> seen;  // stream id -> (packets, of them named)
  host::Session::Callbacks on;
  on.packet = [&](const host::SessionPacket& p) {
    auto& [packets, named] = seen[p.packet.stream];
    ++packets;
    if (!p.name.empty()) ++named;
    return true;
  };
  host::Session session(std::move(on));
  auto receive = [&](int stream, int want, int seconds) {
    ReceiveUntil(fd, &session, [&] { return seen[stream].first >= want; }, seconds);
    return seen[stream].first;
  };
  for (int round = 0; round < 5; ++round) {
    const int id = 70 + round;
    std::unique_ptr<Producer> p;
    ASSERT_EQ(Producer::Create(3, 1 << 16, &p).ToString(), "OK");
    int s = -1;
    ASSERT_TRUE(p->AddStream(id, 16384, &s).ok());
    ASSERT_EQ(p->Describe(s, "early/" + std::to_string(id), "text", "", "").ToString(), "OK");
    ASSERT_EQ(p->Publish(bus.path).ToString(), "OK");
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(p->WriteNow(s, "hello", 5).ok());
    ASSERT_EQ(receive(id, 50, 10), 50) << "round " << round;
    EXPECT_EQ(seen[id].second, 50) << "unnamed packets in round " << round;
  }
  close(fd);
  EXPECT_EQ(daemon.Terminate(), 0);
}

// A producer that re-describes its stream without end floods neither the
// meta stream nor the hosts: the daemon writes the catalog again a few
// times a second at most, and the catalog written last carries the last
// description.
TEST(DescribeDaemon, ADescriptionFloodIsCoalescedAndTheLastOneIsKept) {
  ScratchBus bus;
  Daemon daemon(bus.path);
  const int fd = support::ConnectLoopback(daemon.port, 100);
  ASSERT_GE(fd, 0);
  uint64_t catalogs = 0;
  std::string newest;  // stream 60's name in the newest catalog
  host::Decoder decoder([&](const host::Packet& p) {
    if (p.stream != meta::kStreamId || !meta::IsRecord(p.payload, p.size)) return true;
    const Json record =
        Json::parse(std::string(reinterpret_cast<const char*>(p.payload) + meta::kMagicSize,
                                p.size - meta::kMagicSize),
                    nullptr, false);
    if (record.is_discarded() || record.value("kind", "") != "catalog") return true;
    ++catalogs;
    newest.clear();
    for (const Json& e : record["streams"]) {
      if (e.value("id", -1) == 60) newest = e.value("name", "");
    }
    return true;
  });
  const auto take = [&] {
    uint8_t buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      decoder.Feed(buf, static_cast<size_t>(n));
    }
  };
  std::unique_ptr<Producer> p;
  ASSERT_EQ(Producer::Create(3, 1 << 16, &p).ToString(), "OK");
  int s = -1;
  ASSERT_TRUE(p->AddStream(60, 4096, &s).ok());
  ASSERT_EQ(p->Describe(s, "flood/0", "text", "", "").ToString(), "OK");
  ASSERT_EQ(p->Publish(bus.path).ToString(), "OK");
  const auto until = [&](const std::string& name, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (newest != name && Clock::now() < deadline && !decoder.failed()) {
      p->Service();
      take();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return newest == name;
  };
  ASSERT_TRUE(until("flood/0", 10));
  const uint64_t before = catalogs;
  const auto start = Clock::now();
  // Bounded in count and in time: 100 descriptions, or one second. They
  // are spread over the second, within what the bus takes from one
  // connection (a burst would meet only a few pump runs, which take a
  // catalog that is due once each anyway).
  for (int i = 1; i <= 100 && Clock::now() - start < std::chrono::seconds(1); ++i) {
    ASSERT_EQ(p->Describe(s, "flood/" + std::to_string(i), "text", "", "").ToString(), "OK");
    p->Service();
    take();
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  // Past the daemon's count of this connection's second, the last one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(p->Describe(s, "flood/last", "text", "", "").ToString(), "OK");
  EXPECT_TRUE(until("flood/last", 10)) << newest;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t most =
      static_cast<uint64_t>(seconds * 1e6 / MetaStream::kRedescribedGapMicros) + 3;
  EXPECT_LE(catalogs - before, most) << "catalogs in " << seconds << " s";
  EXPECT_GE(catalogs - before, 1u);
  close(fd);
  EXPECT_EQ(daemon.Terminate(), 0);
}

// A producer that goes away before the daemon's pump ever ran for its
// region (the daemon was busy: here it is stopped meanwhile) still has its
// packets named: the region drains after its producer left, and the catalog
// written then still knows what the producer said about its streams.
TEST(DescribeDaemon, PacketsOfAProducerThatLeftBeforeThePumpRanArriveNamed) {
  ScratchBus bus;
  Daemon daemon(bus.path, /*demo=*/false, /*ownGroup=*/true);  // it is stopped
  const int fd = support::ConnectLoopback(daemon.port, 100);
  ASSERT_GE(fd, 0);
  int packets = 0, named = 0;
  std::string name, encoding;
  bool hello = false;
  host::Session::Callbacks on;
  on.packet = [&](const host::SessionPacket& p) {
    if (p.packet.stream != 55) return true;
    ++packets;
    if (!p.name.empty()) ++named;
    name = p.name;
    encoding = p.info != nullptr ? p.info->encodingName : "";
    return true;
  };
  on.catalogChanged = [&] { hello = true; };
  host::Session session(std::move(on));
  const auto receive = [&](const std::function<bool()>& done, int seconds) {
    return ReceiveUntil(fd, &session, done, seconds);
  };
  // The host is connected (the daemon keeps a leaving region until its
  // packets are out only while one is).
  ASSERT_TRUE(receive([&] { return hello; }, 10));
  ASSERT_EQ(kill(daemon.process->pid(), SIGSTOP), 0);
  {
    std::unique_ptr<Producer> p;
    ASSERT_EQ(Producer::Create(3, 1 << 16, &p).ToString(), "OK");
    int s = -1;
    ASSERT_TRUE(p->AddStream(55, 16384, &s).ok());
    ASSERT_EQ(p->Describe(s, "t/j", "json", "", "").ToString(), "OK");
    // Description and registration wait in the bus socket, unanswered.
    const Status published = p->Publish(bus.path);
    EXPECT_EQ(published.code(), Status::Code::kUnavailable) << published.ToString();
    ASSERT_TRUE(p->WriteNow(s, "{\"a\":1}", 7).ok());
    ASSERT_TRUE(p->WriteNow(s, "{\"a\":2}", 7).ok());
  }  // gone: the daemon reads its registration and its hang-up in one go
  ASSERT_EQ(kill(daemon.process->pid(), SIGCONT), 0);
  // A source joins the multiplexer at its stream's newest packet: of those
  // written before the daemon took the region, at least that one comes.
  EXPECT_TRUE(receive([&] { return packets >= 1; }, 10)) << packets;
  EXPECT_EQ(named, packets);
  EXPECT_EQ(name, "t/j");
  EXPECT_EQ(encoding, "json");
  close(fd);
  EXPECT_EQ(daemon.Terminate(), 0);
}

}  // namespace
}  // namespace quorl

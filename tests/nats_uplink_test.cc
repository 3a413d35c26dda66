// quorl-uplink and the JetStream reader against real nats-server processes:
// the demo's packets stored intact, in order and once; server restarts with
// and without a spool; a three-node cluster losing a node; ten robots into
// one server; and the refusals that end the tools.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "apps/foxglove/test_client.h"
#include "apps/nats/publisher.h"
#include "apps/nats/reader.h"
#include "apps/nats/spool.h"
#include "demo/demo_payload.h"
#include "quorl/producer.h"
#include "tests/support/counter_gaps.h"
#include "tests/support/nats_fixture.h"
#include "tests/support/scratch_bus.h"

namespace quorl {
namespace {

using support::NatsServer;
using support::Program;
using support::ScratchDir;
using Clock = std::chrono::steady_clock;

const std::set<uint8_t> kDemoStreams = {10, 11, 20, 21, 30};

uint64_t StoredMessages(const NatsServer& server) {
  const auto j = nlohmann::json::parse(server.Jsz(), nullptr, false);
  return j.is_object() && j.contains("messages") ? j["messages"].get<uint64_t>() : 0;
}

// Waits (at most `limitMs`) until the server holds more than `count` messages.
bool WaitStored(const NatsServer& server, uint64_t count, int limitMs) {
  const auto until = Clock::now() + std::chrono::milliseconds(limitMs);
  while (Clock::now() < until) {
    if (StoredMessages(server) > count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// What a reader of the whole stream saw, per robot and wire id.
struct Seen {
  struct Stream {
    std::vector<uint32_t> counters;
    uint64_t corrupt = 0, named = 0, withFields = 0;
    uint64_t uplinkLost = 0, daemonLost = 0;
    std::set<uint8_t> senders;
  };
  std::map<std::string, std::map<uint8_t, Stream>> robots;
  uint64_t messages = 0, skipped = 0;
};

// Reads everything `server` holds from its first message (or from
// `sinceNs`); `expect` messages, or with 0 until nothing more comes for 1 s.
// `growing`: the stream is still being written, so more than `expect` may
// be read.
Seen ReadAll(const std::string& url, uint64_t expect, const std::vector<std::string>& robots = {},
             int64_t sinceNs = 1'000'000'000 /* 1970: everything */, bool growing = false) {
  Seen seen;
  nats::ReaderConfig config;
  config.url = url;
  config.robots = robots;
  config.hasSince = true;
  config.sinceNs = sinceNs;
  nats::Reader::Callbacks on;
  on.packet = [&](std::string_view robot, const host::SessionPacket& p) {
    Seen::Stream& s = seen.robots[std::string(robot)][p.packet.stream];
    uint32_t counter = 0;
    if (demo::CheckPayload(p.packet.stream, p.packet.payload, p.packet.size, &counter)) {
      s.counters.push_back(counter);
    } else {
      ++s.corrupt;
    }
    if (p.info != nullptr) ++s.named;
    std::string fields;
    if (p.fields.AppendJson(&fields)) ++s.withFields;
    s.senders.insert(p.packet.sender);
    return true;
  };
  on.loss = [&](std::string_view robot, const host::LossEvent& e, bool uplink) {
    Seen::Stream& s = seen.robots[std::string(robot)][e.wire];
    (uplink ? s.uplinkLost : s.daemonLost) += e.lostSince;
  };
  nats::Reader reader(config, std::move(on));
  std::string error;
  EXPECT_EQ(reader.Start(&error), nats::Failure::kNone) << error;
  // A bound only: a loaded machine may take long to read a whole stream.
  const auto until = Clock::now() + std::chrono::seconds(60);
  if (expect > 0) {
    while (reader.messages() < expect && Clock::now() < until) reader.Poll(100);
    if (growing) {
      EXPECT_GE(reader.messages(), expect) << "messages read back, of those stored";
    } else {
      EXPECT_EQ(reader.messages(), expect) << "messages read back, of those stored";
    }
  } else {
    // Quiet counts only once messages came: a loaded machine may take a
    // while to deliver the first.
    auto quietSince = Clock::now();
    for (uint64_t before = 0; Clock::now() < until;) {
      reader.Poll(100);
      if (reader.messages() != before) quietSince = Clock::now();
      before = reader.messages();
      if (before > 0 && Clock::now() - quietSince >= std::chrono::seconds(1)) break;
    }
  }
  seen.messages = reader.messages();
  seen.skipped = reader.skipped();
  return seen;
}

// The demo daemon on its own bus, card and SenderID.
class Robot {
 public:
  Robot(const std::string& dir, const std::string& name, int senderId = 1) : name(name) {
    const std::string card = dir + "/card-" + name;
    std::filesystem::copy(QUORL_CARD, card, std::filesystem::copy_options::recursive);
    std::string cfg = support::ReadWhole(card + "/config/wavelan.cfg");
    const size_t at = cfg.find("SenderID = 1;");
    if (at != std::string::npos)
      cfg.replace(at, 13, "SenderID = " + std::to_string(senderId) + ";");
    std::ofstream(card + "/config/wavelan.cfg") << cfg;
    std::filesystem::create_directories(dir + "/bus-" + name);
    daemon = support::Spawn({QUORL_BINARY, "--demo", "--card", card, "--port", "0", "--bind",
                             "127.0.0.1", "--bus", dir + "/bus-" + name + "/bus.sock"});
    std::string line;
    if (daemon && daemon->ReadLine(10000, &line) && line.rfind("quorl: listening on", 0) == 0) {
      port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
    EXPECT_NE(port, 0) << line;
  }
  std::unique_ptr<Program> Uplink(const std::string& dir, const std::vector<std::string>& url,
                                  std::vector<std::string> extra = {}, bool ownGroup = false) {
    std::string urls;
    for (const auto& u : url) urls += (urls.empty() ? "" : ",") + u;
    std::vector<std::string> argv = {QUORL_UPLINK,         "--robot", name, "--port",
                                     std::to_string(port), "--nats",  urls};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(argv, dir, "uplink-" + name + std::to_string(uplinks_++),
                                     ownGroup);
  }

  std::string name;
  std::unique_ptr<support::ChildProcess> daemon;
  uint16_t port = 0;

 private:
  int uplinks_ = 0;
};

// SIGTERM: the uplink sends what it holds and exits 0.
void StopUplink(Program* uplink) {
  uplink->Signal(SIGTERM);
  EXPECT_EQ(uplink->Wait(10000), 0) << uplink->err();
}

// `busy`: so many daemons share the machine that their rings may overwrite
// packets before they are read; those losses must then be exactly the gaps.
// `failover`: the stream's leader changed while messages were in flight;
// those sent again may be stored behind newer ones that got through, so
// each packet must be there exactly once, in whatever order.
void ExpectEveryDemoStreamWhole(const Seen& seen, const std::string& robot, bool busy = false,
                                bool failover = false) {
  ASSERT_EQ(seen.robots.count(robot), 1u) << robot;
  const auto& streams = seen.robots.at(robot);
  for (uint8_t wire : kDemoStreams) {
    ASSERT_EQ(streams.count(wire), 1u) << robot << " stream " << int{wire};
    const Seen::Stream& s = streams.at(wire);
    std::vector<uint32_t> counters = s.counters;
    if (failover) std::sort(counters.begin(), counters.end());
    const auto [dups, gaps] = testing::DuplicatesAndGaps(counters);
    EXPECT_FALSE(s.counters.empty()) << robot << " " << int{wire};
    EXPECT_EQ(s.corrupt, 0u) << robot << " " << int{wire};
    EXPECT_EQ(dups, 0u) << robot << " " << int{wire};
    // Nothing is lost on the way from the daemon to the store: a gap is
    // only what the daemon itself reported lost (its rings overwrote
    // packets), which happens only when a sanitizer build on a loaded
    // machine cannot keep up with the demo.
    EXPECT_EQ(s.uplinkLost, 0u) << robot << " " << int{wire};
    EXPECT_EQ(gaps, s.daemonLost) << robot << " " << int{wire};
#if defined(QUORL_SANITIZED)
    (void)busy;
#else
    if (!busy) {
      EXPECT_EQ(s.daemonLost, 0u) << robot << " " << int{wire};
    }
#endif
  }
}

TEST(NatsUplink, DemoPacketsAreStoredIntactInOrderOnceAndNamed) {
  ScratchDir dir;
  NatsServer server(dir.path, "n0");
  Robot robot(dir.path, "r1");
  auto uplink = robot.Uplink(dir.path, {server.Url()});
  ASSERT_TRUE(WaitStored(server, 1000, 10000)) << uplink->err();
  const int64_t lateNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Counted after lateNs: what is stored beyond it came later (an uplink
  // catching up may store thousands at once, so 2000 alone proves nothing).
  const uint64_t atLate = StoredMessages(server);
  ASSERT_TRUE(WaitStored(server, std::max<uint64_t>(2000, atLate + 500), 10000)) << uplink->err();
  StopUplink(uplink.get());
  const uint64_t stored = StoredMessages(server);
  const Seen seen = ReadAll(server.Url(), stored);
  ExpectEveryDemoStreamWhole(seen, "r1");
  EXPECT_EQ(seen.skipped, 0u);
  // Every packet named, and the struct streams' fields decoded; the
  // packets seen.
  const auto namedAndDecoded = [](const Seen& seen) {
    uint64_t packets = 0;
    if (seen.robots.count("r1") == 0) return packets;
    for (const auto& [wire, s] : seen.robots.at("r1")) {
      packets += s.counters.size();
      EXPECT_EQ(s.named, s.counters.size()) << int{wire};
      if (wire != demo::kDemoTextStreamId) {
        EXPECT_EQ(s.withFields, s.counters.size()) << int{wire};
      }
    }
    return packets;
  };
  // The catalog goes ahead of the first packets.
  const uint64_t packets = namedAndDecoded(seen);
  // Stored once each: every stored message but the meta records is a packet seen.
  EXPECT_GT(packets, 1900u);
  EXPECT_LT(packets, stored);
  EXPECT_NE(uplink->err().find("created the JetStream stream QUORL"), std::string::npos)
      << uplink->err();
  // A reader that starts after the only catalog so far (they come every
  // 10 s) still knows every stream's name and fields from the first packet.
  const Seen late = ReadAll(server.Url(), 0, {}, lateNs);
  const uint64_t latePackets = namedAndDecoded(late);
  EXPECT_GT(latePackets, 0u) << late.messages << " messages read from " << lateNs << " ns on, of "
                             << stored << " stored (" << atLate << " when it began)";
  EXPECT_LT(latePackets, packets);

  // quorl-recv reads it back: JSON lines with the robot first, and a
  // summary with a row per robot and stream.
  Program jsonl({QUORL_RECV, "--nats", server.Url(), "--since", "1h", "--jsonl", "--count", "50"},
                dir.path, "recv-jsonl");
  ASSERT_EQ(jsonl.Wait(15000), 0) << jsonl.err();
  std::istringstream lines(jsonl.out());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_EQ(line.rfind("{\"robot\":\"r1\",\"sender\":1,", 0), 0u) << line;
    EXPECT_TRUE(j["name"].is_string()) << line;
    EXPECT_TRUE(j["t_utc"].is_string()) << line;
  }
  EXPECT_EQ(count, 50);
  Program table({QUORL_RECV, "--nats", server.Url(), "--since", "1h", "--duration", "1.5"},
                dir.path, "recv-table");
  ASSERT_EQ(table.Wait(15000), 0) << table.err();
  for (const char* row :
       {"r1                   10 demo/log", "r1                   30 demo/frames"}) {
    EXPECT_NE(table.out().find(row), std::string::npos) << table.out();
  }
  // The summary counts the bytes that came from JetStream.
  const size_t at = table.out().find("wire bytes ");
  ASSERT_NE(at, std::string::npos) << table.out();
  EXPECT_GT(std::stoull(table.out().substr(at + 11)), 0u) << table.out();
}

// A producer that restarts counts its sequence from 0 again within the same
// daemon boot: its new packets are new messages, not duplicates that
// JetStream would drop for two minutes.
TEST(NatsUplink, AProducerRestartedWithinOneBootIsStoredWhole) {
  ScratchDir dir;
  NatsServer server(dir.path, "n0");
  Robot robot(dir.path, "r1");
  // Without the linger: every read of the daemon handed over at once.
  auto uplink = robot.Uplink(dir.path, {server.Url()}, {"--linger-us", "0"});
  ASSERT_TRUE(WaitStored(server, 100, 10000)) << uplink->err();
  const std::string bus = dir.path + "/bus-r1/bus.sock";
  constexpr int kPerLife = 100;
  for (int life = 0; life < 2; ++life) {
    std::unique_ptr<Producer> p;
    ASSERT_EQ(Producer::Create(3, 1 << 16, &p).ToString(), "OK");
    int s = -1;
    ASSERT_TRUE(p->AddStream(50, 16384, &s).ok());
    ASSERT_EQ(p->Describe(s, "restarts", "struct", "u32 seq", "").ToString(), "OK");
    ASSERT_EQ(p->Publish(bus).ToString(), "OK");
    for (uint32_t seq = 0; seq < kPerLife; ++seq) ASSERT_TRUE(p->WriteNow(s, &seq, 4).ok());
    // Its packets out before the region goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  StopUplink(uplink.get());
  const Seen seen = ReadAll(server.Url(), StoredMessages(server));
  ASSERT_EQ(seen.robots.count("r1"), 1u);
  ASSERT_EQ(seen.robots.at("r1").count(50), 1u);
  // Not demo payloads, so counted as such; every one of both lives is there.
  EXPECT_EQ(seen.robots.at("r1").at(50).named, 2u * kPerLife);
}

// Robots switched on together race to create the stream on a fresh
// server; every one of them must find it made and go on publishing. The
// race is narrow (a loaded machine meets it), so many uplinks start at once,
// for a number of rounds, the stream deleted between them.
TEST(NatsUplink, UplinksStartingTogetherOnAFreshServerAllSetUpTheStream) {
  ScratchDir dir;
  NatsServer server(dir.path, "n0");
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server.Url().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  constexpr int kRounds = 40, kUplinks = 48;
  const auto until = Clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < kRounds && Clock::now() < until && !HasFailure(); ++round) {
    std::vector<std::unique_ptr<nats::Backlog>> backlogs;
    std::vector<std::unique_ptr<nats::Publisher>> publishers;
    for (int i = 0; i < kUplinks; ++i) {
      backlogs.push_back(std::make_unique<nats::Backlog>(
          nats::Backlog::Limits{}, [](const auto&, const auto&) { return nats::Message{}; }));
      nats::PublisherConfig config;
      config.url = server.Url();
      publishers.push_back(std::make_unique<nats::Publisher>(config, backlogs.back().get()));
    }
    std::vector<nats::Failure> failures(kUplinks, nats::Failure::kNone);
    std::vector<std::string> errors(kUplinks);
    std::atomic<int> ready{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < kUplinks; ++i) {
      starters.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kUplinks) std::this_thread::yield();
        failures[i] = publishers[i]->Start(&errors[i]);
      });
    }
    for (std::thread& t : starters) t.join();
    for (int i = 0; i < kUplinks; ++i) {
      EXPECT_EQ(failures[i], nats::Failure::kNone)
          << "round " << round << ", uplink " << i << ": " << errors[i];
      if (failures[i] == nats::Failure::kNone) {
        EXPECT_TRUE(publishers[i]->Stop(2000));
      }
    }
    EXPECT_EQ(js_DeleteStream(js, "QUORL", nullptr, nullptr), NATS_OK);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

// Two robots' streams from JetStream into Foxglove viewers: quorl-bridge
// --nats advertises every robot's streams under its name and sends a
// subscribed channel's messages, the demo's counters rising.
TEST(NatsUplink, TheBridgeShowsAFleetFromJetStream) {
  ScratchDir dir;
  NatsServer server(dir.path, "n0");
  Robot r1(dir.path, "r1"), r2(dir.path, "r2", 2);
  auto u1 = r1.Uplink(dir.path, {server.Url()});
  auto u2 = r2.Uplink(dir.path, {server.Url()});
  ASSERT_TRUE(WaitStored(server, 200, 10000)) << u1->err() << u2->err();
  Program bridge({QUORL_BRIDGE, "--nats", server.Url(), "--since", "1h", "--ws-port", "0", "--bind",
                  "127.0.0.1"},
                 dir.path, "bridge");
  uint16_t port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    const std::string out = bridge.out();
    const size_t at = out.find("listening on ws://127.0.0.1:");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port = static_cast<uint16_t>(std::stoi(out.substr(at + 28)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(port, 0) << bridge.err();
  auto viewer = foxglove::testing::Client::Open(port);
  ASSERT_NE(viewer, nullptr);
  std::map<std::string, uint64_t> topics;  // topic -> channel id
  // Bounded generously: a loaded machine may take a while to start two
  // daemons, their uplinks and the bridge's consumer.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!(topics.count("r1/demo/samples") && topics.count("r2/demo/samples")) &&
         Clock::now() < until) {
    auto advertise = viewer->NextOp("advertise", 1000);
    if (!advertise) continue;
    for (const auto& c : (*advertise)["channels"]) {
      topics[c["topic"].get<std::string>()] = c["id"].get<uint64_t>();
      EXPECT_EQ(c["encoding"], "json");
    }
  }
  std::string seenTopics;
  for (const auto& [topic, id] : topics) seenTopics += topic + " ";
  ASSERT_TRUE(topics.count("r1/demo/samples") && topics.count("r2/demo/samples"))
      << "advertised: " << seenTopics << "\n"
      << bridge.err() << u1->err() << u2->err();
  const nlohmann::json subscribe = {{"op", "subscribe"},
                                    {"subscriptions",
                                     {{{"id", 1}, {"channelId", topics["r1/demo/samples"]}},
                                      {{"id", 2}, {"channelId", topics["r2/demo/samples"]}}}}};
  ASSERT_TRUE(viewer->Send(subscribe.dump()));
  std::map<uint32_t, std::vector<uint32_t>> counters;  // subscription -> counters
  while ((counters[1].size() < 50 || counters[2].size() < 50) &&
         Clock::now() < until + std::chrono::seconds(5)) {
    auto frame = viewer->Next(1000);
    if (!frame || !frame->IsMessageData()) continue;
    const auto j = nlohmann::json::parse(frame->Payload(), nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("counter")) << frame->Payload();
    counters[frame->SubscriptionId()].push_back(j["counter"].get<uint32_t>());
  }
  for (uint32_t sub : {1u, 2u}) {
    ASSERT_GE(counters[sub].size(), 50u) << sub;
    const auto [dups, gaps] = testing::DuplicatesAndGaps(counters[sub]);
    EXPECT_EQ(dups, 0u) << sub;
    EXPECT_EQ(gaps, 0u) << sub;
  }
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(10000), 0) << bridge.err();
  StopUplink(u1.get());
  StopUplink(u2.get());
}

uint64_t AllGaps(const Seen& seen, const std::string& robot) {
  uint64_t gaps = 0;
  if (seen.robots.count(robot) == 0) return 0;
  for (const auto& [wire, s] : seen.robots.at(robot)) {
    gaps += testing::DuplicatesAndGaps(s.counters).second;
  }
  return gaps;
}

// The server is killed and comes back on the same port and store. With
// `untilLoss`, the outage is repeated, each time twice as long, until the
// stream shows a gap: how much the demo writes in a given time depends on
// how loaded the machine is, and the test needs the backlog overflowed.
Seen RunThroughRestart(const std::string& dir, bool spool, bool untilLoss, std::string* uplinkErr) {
  NatsServer server(dir, "n0");
  Robot robot(dir, "r1");
  std::vector<std::string> extra = {"--backlog-mb", "1"};
  if (spool) {
    std::filesystem::create_directories(dir + "/spool");
    extra.insert(extra.end(), {"--spool", dir + "/spool"});
  }
  auto uplink = robot.Uplink(dir, {server.Url()}, extra);
  EXPECT_TRUE(WaitStored(server, 1000, 10000)) << uplink->err();
  // 3 s is long enough, on a quiet machine, for the demo's 16 kB frames
  // alone (30 a second) to pass the 1 MiB of memory.
  for (int outageMs = 3000; outageMs <= 12000; outageMs *= 2) {
    server.Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(outageMs));
    EXPECT_TRUE(server.Start());
    const uint64_t before = StoredMessages(server);
    EXPECT_TRUE(WaitStored(server, before + 500, 15000));
    if (!untilLoss ||
        AllGaps(ReadAll(server.Url(), StoredMessages(server), {}, 1'000'000'000, true), "r1") > 0)
      break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  StopUplink(uplink.get());
  *uplinkErr = uplink->err();
  return ReadAll(server.Url(), StoredMessages(server));
}

TEST(NatsUplink, ServerRestartWithASpoolLosesAndRepeatsNothing) {
  ScratchDir dir;
  std::string err;
  const Seen seen = RunThroughRestart(dir.path, true, false, &err);
  ExpectEveryDemoStreamWhole(seen, "r1");
  EXPECT_NE(err.find("NATS connection was lost"), std::string::npos) << err;
  EXPECT_NE(err.find("NATS connection is back"), std::string::npos) << err;
}

TEST(NatsUplink, ServerRestartWithoutASpoolCountsEveryGapAsALoss) {
  ScratchDir dir;
  std::string err;
  const Seen seen = RunThroughRestart(dir.path, false, true, &err);
  ASSERT_EQ(seen.robots.count("r1"), 1u);
  uint64_t allGaps = 0;
  for (uint8_t wire : kDemoStreams) {
    const Seen::Stream& s = seen.robots.at("r1").at(wire);
    const auto [dups, gaps] = testing::DuplicatesAndGaps(s.counters);
    EXPECT_EQ(dups, 0u) << int{wire};
    EXPECT_EQ(s.corrupt, 0u) << int{wire};
    EXPECT_EQ(gaps, s.uplinkLost + s.daemonLost) << int{wire};
    allGaps += gaps;
  }
  EXPECT_GT(allGaps, 0u) << "the outage should overflow 1 MiB of backlog: " << err;
}

// An uplink stalled for a while (here stopped by a signal) finds the
// daemon's bytes piled up in its socket: it reads them in turns of many
// reads, with no linger between, and loses nothing of them on the way.
TEST(NatsUplink, AStalledUplinkTakesTheDaemonsPileWhole) {
  ScratchDir dir;
  NatsServer server(dir.path, "n0");
  Robot robot(dir.path, "r1");
  auto uplink = robot.Uplink(dir.path, {server.Url()}, {}, /*ownGroup=*/true);  // it is stopped
  ASSERT_TRUE(WaitStored(server, 500, 10000)) << uplink->err();
  uplink->Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  uplink->Signal(SIGCONT);
  const uint64_t before = StoredMessages(server);
  ASSERT_TRUE(WaitStored(server, before + 500, 15000)) << uplink->err();
  StopUplink(uplink.get());
  // The daemon's rings may overwrite packets while its host is stalled:
  // those it counts as its own losses, and only those may be missing.
  ExpectEveryDemoStreamWhole(ReadAll(server.Url(), StoredMessages(server)), "r1", true);
}

// A spool file is untrusted: a record for the JetStream API, for another
// robot or with CR LF in its subject or a header is not sent (the stream is
// not deleted, nothing is stored as r2, publishing does not break), and the
// good records around them are all stored.
TEST(NatsUplink, ASpoolSendsOnlyWhatThisUplinkWouldPublish) {
  ScratchDir dir;
  NatsServer server(dir.path, "n0");
  const auto good = [](int n) {
    nats::Message m;
    m.subject = "quorl.r1.spooled";
    m.id = "r1:b0:40:1." + std::to_string(n);
    m.headers = {{"Quorl-Robot", "r1"}, {"Quorl-Wire", "40"}};
    m.payload = "packet " + std::to_string(n);
    m.wire = 40;
    return m;
  };
  std::vector<nats::Message> bad(4, good(0));
  bad[0].subject = "$JS.API.STREAM.DELETE.QUORL";
  bad[1].subject = "quorl.r2.x";
  bad[1].id = "r2:b0:40:1.1";
  bad[2].subject = "quorl.r1.a b 5\r\nPUB x";
  bad[3].headers.push_back({"Quorl-Utc", "x\r\nPUB quorl.r2.y 1\r\n"});
  std::string file;
  const int kGood = 20;
  for (int n = 1; n <= kGood; ++n) {
    nats::EncodeSpoolRecord(good(n), &file);
    if (n % 4 == 1 && n / 4 < static_cast<int>(bad.size())) {
      nats::EncodeSpoolRecord(bad[n / 4], &file);
    }
  }
  std::filesystem::create_directories(dir.path + "/spool");
  std::ofstream(dir.path + "/spool/r1.spool", std::ios::binary) << file;
  // No daemon: the uplink only sends what the spool holds.
  Program uplink({QUORL_UPLINK, "--robot", "r1", "--port", std::to_string(support::FreePort()),
                  "--nats", server.Url(), "--spool", dir.path + "/spool"},
                 dir.path, "uplink");
  ASSERT_TRUE(WaitStored(server, kGood - 1, 10000)) << uplink.err();
  uplink.Signal(SIGTERM);
  ASSERT_EQ(uplink.Wait(10000), 0) << uplink.err();
  const std::string err = uplink.err();
  EXPECT_NE(err.find("damaged spool records 4"), std::string::npos) << err;
  size_t told = 0;
  for (size_t at = 0; (at = err.find("holds a damaged record", at)) != std::string::npos; ++at) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << err;
  EXPECT_EQ(err.find("connection was lost"), std::string::npos) << err;
  const auto jsz = nlohmann::json::parse(server.Jsz(), nullptr, false);
  ASSERT_TRUE(jsz.is_object()) << server.Jsz();
  EXPECT_EQ(jsz.value("streams", 0), 1) << "the stream QUORL is still there";
  EXPECT_EQ(jsz.value("messages", 0), kGood);
  // Each stored message is one of the good ones, on r1's subject.
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server.Url().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  for (int seq = 1; seq <= kGood; ++seq) {
    natsMsg* msg = nullptr;
    ASSERT_EQ(js_GetMsg(&msg, js, "QUORL", static_cast<uint64_t>(seq), nullptr, nullptr), NATS_OK)
        << seq;
    EXPECT_STREQ(natsMsg_GetSubject(msg), "quorl.r1.spooled") << seq;
    const std::string data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    EXPECT_EQ(data, "packet " + std::to_string(seq));
    natsMsg_Destroy(msg);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

// A run that ends with messages it could not deliver says how many and
// exits non-zero (here the server is gone while the demo goes on).
TEST(NatsUplink, ARunThatCouldNotDeliverEndsNonZeroWithTheCount) {
  ScratchDir dir;
  NatsServer server(dir.path, "n0");
  Robot robot(dir.path, "r1");
  auto uplink = robot.Uplink(dir.path, {server.Url()}, {"--quiet"});
  ASSERT_TRUE(WaitStored(server, 100, 10000)) << uplink->err();
  server.Kill();
  const uint64_t stored = StoredMessages(server);  // 0: the server is gone
  EXPECT_EQ(stored, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uplink->Signal(SIGTERM);
  EXPECT_EQ(uplink->Wait(15000), 6) << uplink->err();
  const std::string err = uplink->err();
  const size_t at = err.find("left unacknowledged ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_GT(std::atoi(err.c_str() + at + 20), 0) << err;
}

TEST(NatsUplink, TenRobotsIntoOneServerAreEachSeenWholeByOneReader) {
  ScratchDir dir;
  NatsServer server(dir.path, "n0");
  std::vector<std::unique_ptr<Robot>> robots;
  std::vector<std::unique_ptr<Program>> uplinks;
  for (int i = 0; i < 10; ++i) {
    robots.push_back(std::make_unique<Robot>(dir.path, "r" + std::to_string(i), 11 + i));
  }
  for (auto& r : robots) uplinks.push_back(r->Uplink(dir.path, {server.Url()}));
  ASSERT_TRUE(WaitStored(server, 10 * 400, 15000));
  {
    // Every robot has stored messages, then some more come: on a loaded
    // machine one daemon or uplink may start seconds after the others.
    nats::ReaderConfig config;
    config.url = server.Url();
    nats::Reader look(config, {});
    std::string error;
    ASSERT_EQ(look.Start(&error), nats::Failure::kNone) << error;
    std::vector<std::string> names;
    for (const auto until = Clock::now() + std::chrono::seconds(30);
         Clock::now() < until && !(look.StoredRobots(&names, &error) && names.size() == 10);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(names.size(), 10u) << "robots with stored messages: "
                                 << ::testing::PrintToString(names);
    ASSERT_TRUE(WaitStored(server, StoredMessages(server) + 500, 15000));
  }
  // All stop together, so that the store stays small enough to read back
  // quickly in the sanitizer builds too.
  for (auto& u : uplinks) u->Signal(SIGTERM);
  for (auto& u : uplinks) EXPECT_EQ(u->Wait(10000), 0) << u->err();
  const Seen seen = ReadAll(server.Url(), StoredMessages(server));
  EXPECT_EQ(seen.robots.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const std::string name = "r" + std::to_string(i);
    ExpectEveryDemoStreamWhole(seen, name, /*busy=*/true);
    if (seen.robots.count(name) == 0) continue;
    for (const auto& [wire, s] : seen.robots.at(name)) {
      EXPECT_EQ(s.senders, std::set<uint8_t>{static_cast<uint8_t>(11 + i)}) << name;
    }
  }
  // A reader of two robots sees those two only.
  nats::ReaderConfig config;
  config.url = server.Url();
  config.robots = {"r3", "r7"};
  config.hasSince = true;
  config.sinceNs = 1'000'000'000;
  std::set<std::string> robotsSeen;
  uint64_t packets = 0;
  nats::Reader::Callbacks on;
  on.packet = [&](std::string_view robot, const host::SessionPacket&) {
    robotsSeen.insert(std::string(robot));
    ++packets;
    return true;
  };
  nats::Reader two(config, std::move(on));
  std::string error;
  ASSERT_EQ(two.Start(&error), nats::Failure::kNone) << error;
  // Each robot has its own subscription, delivered at its own pace: read
  // until both came (or a bound of 30 s without them).
  for (int i = 0; i < 300 && robotsSeen.size() < 2; ++i) two.Poll(100);
  EXPECT_GT(packets, 0u);
  EXPECT_EQ(robotsSeen, (std::set<std::string>{"r3", "r7"}));
}

TEST(NatsUplink, ClusterWithThreeReplicasLosesANodeAndNothingElse) {
#if defined(QUORL_SANITIZED)
  GTEST_SKIP() << "a three-node cluster runs in the release build only";
#endif
  ScratchDir dir;
  const uint16_t routes[3] = {support::FreePort(), support::FreePort(), support::FreePort()};
  std::vector<std::unique_ptr<NatsServer>> nodes;
  for (int i = 0; i < 3; ++i) {
    std::string others;
    for (int j = 0; j < 3; ++j) {
      if (j != i)
        others += (others.empty() ? "" : ",") + ("nats://127.0.0.1:" + std::to_string(routes[j]));
    }
    nodes.push_back(std::make_unique<NatsServer>(
        dir.path, "n" + std::to_string(i),
        std::vector<std::string>{"--cluster_name", "qc", "--cluster",
                                 "nats://127.0.0.1:" + std::to_string(routes[i]), "--routes",
                                 others},
        false));
  }
  for (auto& node : nodes) ASSERT_TRUE(node->WaitHealthy());
  // JetStream takes a moment to elect its meta leader.
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    const auto j = nlohmann::json::parse(nodes[0]->Jsz(), nullptr, false);
    ready = j.is_object() && j.contains("meta_cluster") && j["meta_cluster"].contains("leader") &&
            !j["meta_cluster"]["leader"].get<std::string>().empty();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready) << nodes[0]->Jsz();
  Robot robot(dir.path, "r1");
  auto uplink = robot.Uplink(dir.path, {nodes[0]->Url(), nodes[1]->Url(), nodes[2]->Url()},
                             {"--replicas", "3"});
  ASSERT_TRUE(WaitStored(*nodes[1], 1000, 15000)) << uplink->err();
  // The node the uplink is connected to goes.
  int victim = 0;
  for (int i = 0; i < 3; ++i) {
    const auto c =
        nlohmann::json::parse(support::HttpGet(nodes[i]->monitor, "/connz"), nullptr, false);
    if (c.is_object() && c.value("num_connections", 0) > 0) victim = i;
  }
  nodes[victim]->Kill();
  const int survivor = victim == 0 ? 1 : 0;
  const uint64_t before = StoredMessages(*nodes[survivor]);
  EXPECT_TRUE(WaitStored(*nodes[survivor], before + 1000, 15000)) << uplink->err();
  StopUplink(uplink.get());
  // The node comes back before the reading: a consumer made while the
  // cluster still counts the dead node may be placed on it.
  ASSERT_TRUE(nodes[victim]->Start());
  const Seen seen = ReadAll(nodes[survivor]->Url(), StoredMessages(*nodes[survivor]));
  ExpectEveryDemoStreamWhole(seen, "r1", false, true);
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

TEST(NatsUplink, RefusalsEndWithOneClearLineAndTheirOwnExitStatus) {
  ScratchDir dir;
  NatsServer open(dir.path, "open");
  NatsServer locked(dir.path, "locked", {"--user", "u", "--pass", "right"});
  // A stream named QUORL that holds other subjects.
  support::AddStreamAt(open.Url(), "QUORL", "other.>");
  const std::string nowhere = "nats://127.0.0.1:" + std::to_string(support::FreePort());
  const struct {
    const char* what;
    std::vector<std::string> argv;
    int status;
    std::string says;
  } cases[] = {
      {"uplink, unreachable",
       {QUORL_UPLINK, "--robot", "r1", "--nats", nowhere},
       1,
       "cannot connect to the NATS server at " + nowhere},
      {"uplink, stream with other subjects",
       {QUORL_UPLINK, "--robot", "r1", "--nats", open.Url()},
       5,
       "the JetStream stream QUORL exists with the subjects other.>, not quorl.>"},
      {"uplink, credentials refused",
       {QUORL_UPLINK, "--robot", "r1", "--nats", locked.Url(), "--user", "u", "--password",
        "wrong"},
       4,
       "refused the credentials"},
      {"uplink, no credentials",
       {QUORL_UPLINK, "--robot", "r1", "--nats", locked.Url()},
       4,
       "refused the credentials"},
      {"uplink, bad robot", {QUORL_UPLINK, "--robot", "a.b"}, 2, "--robot: a robot name holds"},
      {"uplink, stream name with a dot",
       {QUORL_UPLINK, "--robot", "r1", "--stream", "QUORL.X"},
       2,
       "--stream: a JetStream stream name holds no spaces"},
      {"recv, stream name with a space",
       {QUORL_RECV, "--nats", open.Url(), "--stream", "A B"},
       2,
       "--stream: a JetStream stream name holds no spaces"},
      {"bridge, robot with a wildcard",
       {QUORL_BRIDGE, "--nats", open.Url(), "--robot", "r*"},
       2,
       "--robot: a robot name holds only"},
      {"uplink, user without password",
       {QUORL_UPLINK, "--user", "u"},
       2,
       "--user and --password go together"},
      {"recv, unreachable",
       {QUORL_RECV, "--nats", nowhere},
       1,
       "cannot connect to the NATS server at " + nowhere},
      {"recv, stream with other subjects",
       {QUORL_RECV, "--nats", open.Url(), "--since", "1h"},
       1,
       "cannot read quorl.> from the JetStream stream QUORL"},
      {"recv, credentials refused",
       {QUORL_RECV, "--nats", "nats://u:wrong@127.0.0.1:" + std::to_string(locked.port)},
       1,
       "refused the credentials"},
      {"recv, no such stream",
       {QUORL_RECV, "--nats", open.Url(), "--stream", "NONE"},
       1,
       "has no JetStream stream NONE"},
      {"recv, bad since",
       {QUORL_RECV, "--nats", open.Url(), "--since", "yesterday"},
       2,
       "--since: must be an RFC 3339 time"},
      {"recv, robot without nats", {QUORL_RECV, "--robot", "r1"}, 2, "--robot"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Program p(c.argv, dir.path, "case" + std::to_string(n++));
    EXPECT_EQ(p.Wait(15000), c.status) << c.what << ": " << p.err();
    const std::string err = p.err();
    EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
  }
}

}  // namespace
}  // namespace quorl

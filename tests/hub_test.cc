// quorl-hub between the real daemon (with its demo) and several clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "demo/demo_payload.h"
#include "host/decoder.h"
#include "net/meta_format.h"
#include "tests/support/child_process.h"
#include "tests/support/listening.h"
#include "tests/support/loopback.h"
#include "tests/support/mcap_check.h"

namespace quorl {
namespace {

using Json = nlohmann::json;
using support::ChildProcess;
using support::TempBus;
using support::StartListener;
constexpr int kTimeoutMs = 60000;

uint16_t StartDaemon(uint16_t port, std::unique_ptr<ChildProcess>* out,
                     std::string bus = TempBus()) {
  return StartListener({QUORL_BINARY, "--demo", "--card", QUORL_CARD, "--port",
                        std::to_string(port), "--bind", "127.0.0.1", "--bus", bus},
                       out);
}

// The MCAP file `file`'s demo/flags counters: how many, and the gaps
// between them; its topics into *topics.
constexpr uint8_t kFlagsWire = 21;  // demo/flags, 1 kHz

struct Flags {
  std::vector<int64_t> times;  // publish times
  uint64_t gaps = 0;
  std::set<std::string> topics;
};
Flags ReadFlags(const std::string& file) {
  Flags f;
  uint32_t previous = 0;
  for (const Json& m : support::McapCheck(file)) {
    if (!m.contains("topic")) continue;  // the summary line
    f.topics.insert(m["topic"]);
    if (m["topic"] != "demo/flags") continue;
    f.times.push_back(std::stoll(m["publish_time"].get<std::string>()));
    const uint32_t counter = m["data"]["counter"];
    if (previous != 0 && counter != previous + 1) ++f.gaps;
    previous = counter;
  }
  return f;
}

uint16_t StartHub(uint16_t daemonPort, std::vector<std::string> extra,
                  std::unique_ptr<ChildProcess>* out) {
  std::vector<std::string> argv = {QUORL_HUB, "--port", "0", "--bind", "127.0.0.1", "--daemon",
                                    "127.0.0.1:" + std::to_string(daemonPort)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return StartListener(argv, out);
}

// The demo daemon and a hub in front of it, started with the hub's `extra`
// options; the hub is stopped first.
struct Chain {
  std::unique_ptr<ChildProcess> daemon, hub;
  uint16_t daemonPort = 0, port = 0;
  void Start(std::vector<std::string> extra, std::string bus = TempBus()) {
    daemonPort = StartDaemon(0, &daemon, bus);
    ASSERT_NE(daemonPort, 0);
    port = StartHub(daemonPort, std::move(extra), &hub);
    ASSERT_NE(port, 0);
  }
};

// A client of the hub that checks every demo packet and keeps every meta
// record; it reads only when Read is called, so a test can stall it.
class Client {
 public:
  struct Stream {
    bool any = false;
    uint32_t first = 0, last = 0;
    uint64_t packets = 0, gaps = 0, disorder = 0, corrupt = 0;
  };
  // A loss record, and each stream's gaps when it came.
  struct Loss {
    Json record;
    std::map<uint8_t, uint64_t> gaps;
  };

  explicit Client(uint16_t port, int receiveBuffer = 0)
      : fd_(support::ConnectLoopback(port, 5000, receiveBuffer)),
        decoder_([this](const host::Packet& p) {
          OnPacket(p);
          return true;
        }) {
    if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0 && !decoder_.failed(); }
  void Send(const std::string& text) {
    ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Reads what has come; false once the hub closed the connection.
  bool Read() {
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
      if (n <= 0) {
        closed = true;
        return false;
      }
      bytes += static_cast<uint64_t>(n);
      decoder_.Feed(buf, static_cast<size_t>(n));
      if (decoder_.failed()) {
        failure = decoder_.error().Message();
        return false;
      }
    }
  }

  // The counters of the streams named `names` have all passed `goal`.
  bool Passed(const std::map<std::string, uint32_t>& goals) const {
    for (const auto& [name, goal] : goals) {
      const auto w = wires.find(name);
      if (w == wires.end()) return false;
      const auto s = streams.find(w->second);
      if (s == streams.end() || !s->second.any || s->second.last <= goal) return false;
    }
    return true;
  }
  const Stream* Named(const std::string& name) const {
    const auto w = wires.find(name);
    if (w == wires.end()) return nullptr;
    const auto s = streams.find(w->second);
    return s == streams.end() ? nullptr : &s->second;
  }

  std::map<uint8_t, Stream> streams;
  // The robot-clock stamps of the demo/flags packets received, in order.
  std::vector<uint32_t> flagStamps;
  std::map<std::string, uint8_t> wires;   // from the latest catalog
  std::map<std::string, bool> selected;   // likewise
  std::vector<Json> records;              // every meta record, in order
  std::vector<Loss> losses;
  std::vector<std::string> errors;
  std::map<uint8_t, int> gone;
  Json clockAfterFlags;      // the first clock record after a demo/flags packet
  uint32_t flagsAtClock = 0;  // the flags counter then
  uint64_t bytes = 0;
  bool closed = false;
  std::string failure;

 private:
  void OnPacket(const host::Packet& p) {
    if (p.stream == meta::kStreamId && meta::IsRecord(p.payload, p.size)) {
      OnRecord(Json::parse(p.payload + meta::kMagicSize, p.payload + p.size));
      return;
    }
    Stream& s = streams[p.stream];
    ++s.packets;
    if (p.stream == kFlagsWire) flagStamps.push_back(p.timestamp);
    uint32_t counter = 0;
    if (!demo::CheckPayload(p.stream, p.payload, p.size, &counter)) {
      ++s.corrupt;
      return;
    }
    if (!s.any) {
      s.any = true;
      s.first = counter;
    } else if (counter <= s.last) {
      ++s.disorder;
    } else {
      s.gaps += counter - s.last - 1;
    }
    s.last = counter;
  }
  void OnRecord(const Json& r) {
    records.push_back(r);
    const std::string kind = r.value("kind", "");
    if (kind == "clock" && clockAfterFlags.is_null()) {
      const Stream* flags = Named("demo/flags");
      if (flags != nullptr && flags->any) {
        clockAfterFlags = r;
        flagsAtClock = flags->last;
      }
    }
    if (kind == "catalog") {
      if (r["part"] == 0) {
        wires.clear();
        selected.clear();
      }
      for (const auto& e : r["streams"]) {
        if (!e.contains("name")) continue;
        wires[e["name"]] = e["wire"].get<uint8_t>();
        selected[e["name"]] = e.value("selected", false);
      }
    } else if (kind == "loss") {
      Loss l{r, {}};
      for (auto& [w, s] : streams) l.gaps[w] = s.gaps;
      losses.push_back(std::move(l));
    } else if (kind == "gone") {
      const uint8_t w = r["wire"].get<uint8_t>();
      ++gone[w];
      streams[w].any = false;  // a new stream of this wire id counts from 1 again
    } else if (kind == "error") {
      errors.push_back(r["error"]);
    }
  }

  int fd_;
  host::Decoder decoder_;
};

// Reads `clients` (the ones not null) as data comes until `done`; false on
// timeout.
bool ReadUntil(const std::vector<Client*>& clients, const std::function<bool()>& done,
               int timeoutMs = kTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::vector<pollfd> fds;
    for (Client* c : clients) {
      if (c != nullptr && !c->closed) fds.push_back({c->fd(), POLLIN, 0});
    }
    poll(fds.data(), fds.size(), 100);
    for (Client* c : clients) {
      if (c != nullptr && !c->closed) c->Read();
    }
  }
  return true;
}

// The dropped and lost counts of the latest loss record for `wire`.
uint64_t Counted(const Client::Loss& loss, uint8_t wire, const char* key) {
  for (const auto& s : loss.record["streams"]) {
    if (s["wire"] == wire) return s.value(key, uint64_t{0});
  }
  return 0;
}

const std::set<std::string> kDemo = {"demo/log", "demo/samples", "demo/records", "demo/flags",
                                     "demo/frames"};

TEST(Hub, FourClientsGetWhatTheyAskedAndTheStalledOnesLossesAreCountedExactly) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start({"--client-queue-kib", "2048"}));
  const uint16_t port = chain.port;

  Client all(port), glob(port);
  ASSERT_TRUE(all.ok() && glob.ok());
  glob.Send("{\"streams\": [\"demo/f*\"]}\n");
  ASSERT_TRUE(ReadUntil({&all, &glob}, [&] { return all.Passed({{"demo/flags", 0}}); }));
  const uint32_t allFirstFlags = all.Named("demo/flags")->first;
  // More than 20 s of packets in the backlog (by the robot clock) before
  // `since` asks for the last 20 s of it.
  const auto flagsSpan = [](const Client& c) {
    return c.flagStamps.size() < 2 ? 0u : c.flagStamps.back() - c.flagStamps.front();
  };
  ASSERT_TRUE(ReadUntil({&all, &glob}, [&] { return flagsSpan(all) > 21'000'000u; }));
  Client since(port), stalled(port, 16 * 1024);
  ASSERT_TRUE(since.ok() && stalled.ok());
  const uint32_t askedAt = all.flagStamps.back();
  since.Send("{\"since\": \"20s\"}\n");
  // The stalled client reads nothing while more than its whole queue and
  // every buffer on the way (about 1.5 MB) goes by.
  const uint64_t mark = all.bytes;
  ASSERT_TRUE(ReadUntil({&all, &glob, &since}, [&] { return all.bytes > mark + 4'000'000; }));

  std::map<std::string, uint32_t> goals;
  for (const auto& name : kDemo) goals[name] = all.Named(name)->last;
  std::map<std::string, uint32_t> globGoals = {{"demo/flags", goals["demo/flags"]},
                                               {"demo/frames", goals["demo/frames"]}};
  // Each reads on past the goals and then gets one more loss record, which
  // must count every gap before it.
  size_t allLosses = 0, globLosses = 0, sinceLosses = 0, stalledLosses = 0;
  auto after = [](Client& c, const std::map<std::string, uint32_t>& g, size_t* mark) {
    if (*mark == 0 && c.Passed(g)) *mark = c.losses.size() + 1;
    return *mark != 0 && c.losses.size() >= *mark;
  };
  ASSERT_TRUE(ReadUntil({&all, &glob, &since, &stalled}, [&] {
    const bool a = after(all, goals, &allLosses), b = after(glob, globGoals, &globLosses),
               s = after(since, goals, &sinceLosses), d = after(stalled, goals, &stalledLosses);
    return a && b && s && d;
  }));

  for (Client* c : {&all, &glob, &since, &stalled}) {
    ASSERT_TRUE(c->ok()) << c->failure;
    EXPECT_TRUE(c->errors.empty());
    ASSERT_FALSE(c->records.empty());
    EXPECT_EQ(c->records.front()["kind"], "hello");
    EXPECT_EQ(c->records.front()["hub"].get<std::string>().rfind("quorl-hub ", 0), 0u);
    const Client::Loss& loss = c->losses.back();
    for (const auto& [wire, s] : c->streams) {
      EXPECT_EQ(s.corrupt, 0u) << int(wire);
      EXPECT_EQ(s.disorder, 0u) << int(wire);
      EXPECT_EQ(loss.gaps.at(wire), Counted(loss, wire, "dropped") + Counted(loss, wire, "lost"))
          << int(wire);
      if (c != &stalled) {
        EXPECT_EQ(Counted(loss, wire, "dropped"), 0u) << int(wire);
      }
    }
  }
  // The glob's client got only what it chose, and its catalog says so.
  std::set<uint8_t> globWires;
  for (const auto& [wire, s] : glob.streams) globWires.insert(wire);
  EXPECT_EQ(globWires, (std::set<uint8_t>{glob.wires["demo/flags"], glob.wires["demo/frames"]}));
  for (const auto& name : kDemo) {
    EXPECT_EQ(glob.selected[name], name == "demo/flags" || name == "demo/frames") << name;
    EXPECT_TRUE(all.selected[name]) << name;
  }
  // The backlog came first, from 20 s before the request (a seek, not all
  // of it: the backlog held more), and ran on into live packets without a
  // gap at the seam.
  ASSERT_FALSE(since.flagStamps.empty());
  const auto fromAsked = static_cast<int32_t>(since.flagStamps.front() - (askedAt - 20'000'000u));
  EXPECT_GE(fromAsked, 0);
  EXPECT_LT(fromAsked, 1'000'000);
  EXPECT_GT(since.Named("demo/flags")->first, allFirstFlags);
  EXPECT_LT(since.Named("demo/flags")->first, all.Named("demo/flags")->last);
  for (const auto& name : kDemo) EXPECT_EQ(since.Named(name)->gaps, 0u) << name;
  // The stall cost packets, and only the stalled client.
  uint64_t dropped = 0;
  for (const auto& [wire, s] : stalled.streams) {
    dropped += Counted(stalled.losses.back(), wire, "dropped");
  }
  EXPECT_GT(dropped, 0u);

  chain.hub->Stop();
  int status = -1;
  EXPECT_TRUE(chain.hub->Wait(0, &status));
  EXPECT_EQ(status, 0);
}

// A request written as the client connects (as the tools do) applies from
// its first byte on: the hello alone, then a catalog that marks the
// selection, then the backlog from `since`, then live, every counter once
// and in order, and nothing of the streams it did not choose.
TEST(Hub, ARequestSentOnConnectingAppliesFromItsFirstPacket) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start({}));
  Client all(chain.port);
  ASSERT_TRUE(all.ok());
  // The hub has the daemon's catalog and two seconds of backlog.
  ASSERT_TRUE(ReadUntil({&all}, [&] {
    return all.flagStamps.size() > 1 && all.flagStamps.back() - all.flagStamps.front() > 2'000'000u;
  }));
  Client c(chain.port);
  ASSERT_TRUE(c.ok());
  c.Send("{\"streams\": [\"demo/flags\"], \"since\": \"1s\"}\n");
  const uint32_t liveAtConnect = all.Named("demo/flags")->last;
  ASSERT_TRUE(
      ReadUntil({&all, &c}, [&] { return c.Passed({{"demo/flags", liveAtConnect + 200}}); }));

  ASSERT_TRUE(c.ok()) << c.failure;
  EXPECT_TRUE(c.errors.empty());
  ASSERT_GE(c.records.size(), 2u);
  EXPECT_EQ(c.records[0]["kind"], "hello");
  ASSERT_EQ(c.records[1]["kind"], "catalog") << c.records[1].dump();
  size_t named = 0;
  for (const auto& e : c.records[1]["streams"]) {
    if (!e.contains("name") || !kDemo.count(e["name"])) continue;
    ++named;
    EXPECT_EQ(e.value("selected", false), e["name"] == "demo/flags") << e.dump();
  }
  EXPECT_EQ(named, kDemo.size());
  ASSERT_EQ(c.streams.size(), 1u);
  const Client::Stream* flags = c.Named("demo/flags");
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(flags->disorder, 0u);
  EXPECT_EQ(flags->gaps, 0u);
  EXPECT_EQ(flags->corrupt, 0u);
  // Its first packet is the backlog's, about a second (1000 counters of the
  // 1 kHz stream) before it connected.
  EXPECT_LT(flags->first + 500, liveAtConnect);
  EXPECT_GT(flags->first + 1500, liveAtConnect);
}

// A rate cap of one client: its capped stream comes at most at the cap, by
// robot time, and not much below it; every packet skipped for the cap is
// counted as decimated, apart from losses; the uncapped stream beside it and
// a client without caps lose nothing to it; a request without the cap lifts it.
TEST(Hub, ARateCapSendsAtMostItsRateAndCountsWhatItSkipped) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start({}));
  Client capped(chain.port), plain(chain.port);
  ASSERT_TRUE(capped.ok() && plain.ok());
  capped.Send(R"({"streams": {"demo/flags": {"max_hz": 20}, "demo/log": {}}})" "\n");
  // 1000 Hz flags capped at 20 Hz: 60 of them take 3 s; then one more loss
  // record, which must count every gap before it.
  size_t mark = 0;
  ASSERT_TRUE(ReadUntil({&capped, &plain}, [&] {
    if (mark == 0 && capped.flagStamps.size() >= 60) mark = capped.losses.size() + 1;
    return mark != 0 && capped.losses.size() >= mark && !plain.losses.empty();
  }));
  ASSERT_TRUE(capped.ok() && plain.ok()) << capped.failure << plain.failure;
  EXPECT_TRUE(capped.errors.empty());
  // The last 40 intervals (the first packets may predate the request).
  const std::vector<uint32_t>& t = capped.flagStamps;
  const size_t from = t.size() - 41;
  for (size_t i = from + 1; i < t.size(); ++i) {
    // A tenth of a period early is on time; stamps are the producer's, a
    // little behind the hub's running robot time.
    EXPECT_GE(t[i] - t[i - 1], 40'000u) << "interval " << i;
  }
  const double meanUs = (t.back() - t[from]) / 40.0;
  EXPECT_GE(meanUs, 49'000);  // at most the cap, in the long run
  EXPECT_LE(meanUs, 70'000);  // and not far below it
  const uint8_t flags = capped.wires.at("demo/flags"), log = capped.wires.at("demo/log");
  const Client::Loss& loss = capped.losses.back();
  EXPECT_GT(Counted(loss, flags, "decimated"), 0u);
  // Every gap is counted; the record may also count what was skipped after
  // the last packet received, at most one period of flags (50) and a few.
  const uint64_t counted = Counted(loss, flags, "lost") + Counted(loss, flags, "dropped") +
                           Counted(loss, flags, "decimated");
  EXPECT_LE(loss.gaps.at(flags), counted);
  EXPECT_LE(counted - loss.gaps.at(flags), 60u);
  EXPECT_EQ(loss.gaps.at(log), Counted(loss, log, "lost") + Counted(loss, log, "dropped"));
  EXPECT_EQ(Counted(loss, log, "decimated"), 0u);
  EXPECT_EQ(capped.streams.count(capped.wires.at("demo/frames")), 0u);  // not selected
  for (const auto& [wire, s] : plain.streams) {
    EXPECT_EQ(Counted(plain.losses.back(), wire, "decimated"), 0u) << int(wire);
  }
  // Lifted: 500 flags more come within the test's timeout (25 s at the cap).
  capped.Send(R"({"streams": ["demo/flags"]})" "\n");
  const size_t before = capped.flagStamps.size();
  ASSERT_TRUE(ReadUntil({&capped}, [&] { return capped.flagStamps.size() > before + 500; }, 10000));
}

TEST(Hub, RecvReadsTheHubAsItReadsTheDaemon) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start({}));
  const uint16_t port = chain.port;
  std::string error;
  auto recv = ChildProcess::Start({QUORL_RECV, "127.0.0.1", "--port", std::to_string(port),
                                   "--jsonl", "--count", "300", "--quiet"},
                                  &error);
  ASSERT_TRUE(recv) << error;
  std::map<int, uint32_t> last;
  int lines = 0;
  std::string line;
  while (recv->ReadLine(kTimeoutMs, &line)) {
    ++lines;
    const Json j = Json::parse(line);
    ASSERT_TRUE(j["name"].is_string()) << line;
    EXPECT_TRUE(kDemo.count(j["name"]) == 1) << line;
    EXPECT_TRUE(j["t_utc"].is_string()) << line;  // the clock record came at once
    // Struct streams arrive decoded by the catalog's layout: each counter
    // follows the one before.
    if (j.contains("fields")) {
      const int stream = j["stream"];
      const uint32_t counter = j["fields"]["counter"];
      if (last.count(stream) != 0) {
        EXPECT_EQ(counter, last[stream] + 1) << line;
      }
      last[stream] = counter;
    }
  }
  EXPECT_EQ(last.size(), 4u);  // every binary stream
  EXPECT_EQ(lines, 300);
  int status = -1;
  ASSERT_TRUE(recv->Wait(10000, &status));
  EXPECT_EQ(status, 0);
}

TEST(Hub, BadRequestsAreAnsweredAndChangeNothingAndAFloodClosesOnlyItsClient) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start({}));
  const uint16_t port = chain.port;

  Client c(port), bystander(port);
  c.Send("{\"streams\": [\"demo/log\"]}\n");
  ASSERT_TRUE(ReadUntil({&c, &bystander}, [&] { return c.Passed({{"demo/log", 0}}); }));
  const char* bad[] = {
      "not json",
      "[\"demo/flags\"]",
      "{}",
      "{\"streams\": \"demo/flags\"}",
      "{\"streams\": [\"demo/flags\", {}]}",
      "{\"since\": \"soon\"}",
      "{\"since\": -1}",
      "{\"stream\": [\"demo/flags\"]}",
      "{\"streams\": [\"demo/flags\"], \"since\": \"1y\"}",
  };
  for (const char* line : bad) c.Send(std::string(line) + "\r\n");
  ASSERT_TRUE(ReadUntil({&c, &bystander}, [&] { return c.errors.size() == std::size(bad); }));
  // Nothing changed: still demo/log alone, and the catalog says so.
  const uint32_t logNow = c.Named("demo/log")->last;
  ASSERT_TRUE(ReadUntil({&c, &bystander}, [&] { return c.Passed({{"demo/log", logNow + 5}}); }));
  EXPECT_EQ(c.streams.size(), 1u);
  EXPECT_TRUE(c.selected["demo/log"]);
  EXPECT_FALSE(c.selected["demo/flags"]);

  // A ping is answered with the daemon's clock now: this machine's
  // CLOCK_MONOTONIC, as the hub runs beside the daemon.
  const auto monoNow = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
  };
  const uint64_t before = monoNow();
  c.Send("{\"ping\": 17.5}\n");
  size_t seen = c.records.size();
  Json pong;
  ASSERT_TRUE(ReadUntil({&c, &bystander}, [&] {
    for (; seen < c.records.size(); ++seen) {
      if (c.records[seen]["kind"] == "pong") pong = c.records[seen];
    }
    return !pong.is_null();
  }));
  const uint64_t after = monoNow();
  EXPECT_EQ(pong["ping"], 17.5);
  // Carried forward from a clock record of up to a second before, on a
  // clock that may tick apart from this one by the daemon's fit.
  EXPECT_GE(pong["mono_us"].get<uint64_t>() + 20000, before);
  EXPECT_LE(pong["mono_us"].get<uint64_t>(), after + 20000);
  const int64_t utcNow = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  EXPECT_LT(std::llabs(pong["utc_ns"].get<int64_t>() - utcNow), 2'000'000'000);

  // A second since while the first one's backlog is being sent is refused,
  // so nothing comes twice; a client that shut its sending side after its
  // request is served on.
  Client twice(port), oneShot(port);
  twice.Send("{\"since\": \"10m\"}\n{\"streams\": [], \"since\": \"10m\"}\n");
  oneShot.Send("{\"streams\": [\"demo/flags\"]}\n");
  ASSERT_EQ(shutdown(oneShot.fd(), SHUT_WR), 0);
  const uint32_t flagsThen = bystander.Named("demo/flags")->last;
  ASSERT_TRUE(ReadUntil({&twice, &oneShot, &bystander}, [&] {
    return twice.Passed({{"demo/flags", flagsThen + 50}}) &&
           oneShot.Passed({{"demo/flags", flagsThen + 50}});
  }));
  ASSERT_EQ(twice.errors.size(), 1u);
  EXPECT_NE(twice.errors[0].find("earlier since"), std::string::npos) << twice.errors[0];
  EXPECT_EQ(twice.streams.size(), kDemo.size());  // its streams request was not applied either
  for (const auto& [wire, s] : twice.streams) {
    EXPECT_EQ(s.disorder, 0u) << int(wire);
    EXPECT_EQ(s.gaps, 0u) << int(wire);
  }
  EXPECT_EQ(oneShot.streams.size(), 1u);

  // since as a robot time: that of a clock record which came after some
  // demo/flags packets; the replay begins with the flags counter of then
  // (1 kHz: a counter a millisecond).
  ASSERT_TRUE(ReadUntil({&bystander}, [&] { return !bystander.clockAfterFlags.is_null(); }));
  Client robotSince(port);
  robotSince.Send("{\"since\": " +
                  std::to_string(bystander.clockAfterFlags["mono_us"].get<uint64_t>()) + "}\n");
  ASSERT_TRUE(ReadUntil({&robotSince, &bystander}, [&] {
    return robotSince.Passed({{"demo/flags", bystander.flagsAtClock + 100}});
  }));
  EXPECT_TRUE(robotSince.errors.empty());
  EXPECT_NEAR(robotSince.Named("demo/flags")->first, bystander.flagsAtClock, 50.0);
  EXPECT_EQ(robotSince.Named("demo/flags")->gaps, 0u);

  // A line without an end, and binary bytes, each close their own client.
  Client longLine(port), binary(port);
  longLine.Send(std::string(5000, 'x'));
  binary.Send(std::string("\x00\x01\x02\xff", 4));
  ASSERT_TRUE(ReadUntil({&longLine, &binary, &bystander},
                        [&] { return longLine.closed && binary.closed; }));
  EXPECT_TRUE(longLine.ok() && binary.ok());
  const uint32_t flagsNow = bystander.Named("demo/flags")->last;
  ASSERT_TRUE(ReadUntil({&c, &bystander},
                        [&] { return bystander.Passed({{"demo/flags", flagsNow + 100}}); }));
  EXPECT_FALSE(bystander.closed || c.closed);
  for (const auto& [wire, s] : bystander.streams) EXPECT_EQ(s.gaps, 0u) << int(wire);
}

// Robot time in us placed on UTC by the latest clock record before it.
int64_t UtcOf(const Client& c, uint64_t robotUs) {
  for (auto r = c.records.rbegin(); r != c.records.rend(); ++r) {
    if ((*r)["kind"] == "clock") {
      return (*r)["utc_ns"].get<int64_t>() +
             (static_cast<int64_t>(robotUs) - (*r)["mono_us"].get<int64_t>()) * 1000;
    }
  }
  return 0;
}

TEST(Hub, TriggersWriteTheirWindowAsOneIndexedMcapFile) {
  char dir[] = "/tmp/quorl-hub-rec-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string bus = TempBus();
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start({"--record-dir", dir}, bus));
  const uint16_t port = chain.port;
  Client c(port);
  // Over two seconds of backlog before the window's start.
  ASSERT_TRUE(ReadUntil({&c}, [&] { return c.Passed({{"demo/flags", 2500}}); }));

  // One trigger from the command line, then one from a request that
  // overlaps it and so extends the same file.
  std::string error, file;
  auto cli = ChildProcess::Start({QUORL_HUB, "--trigger", "bump", "--port", std::to_string(port),
                                  "--pre", "2s", "--post", "1s"},
                                 &error);
  ASSERT_TRUE(cli) << error;
  ASSERT_TRUE(cli->ReadLine(10000, &file));
  int status = -1;
  ASSERT_TRUE(cli->Wait(10000, &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(file.rfind(std::string(dir) + "/bump-", 0), 0u) << file;
  c.Send("{\"trigger\": \"again\", \"pre\": \"1s\", \"post\": \"1500ms\"}\n");
  Json answer;
  ASSERT_TRUE(ReadUntil({&c}, [&] {
    for (const Json& r : c.records) {
      if (r["kind"] == "trigger") answer = r;
    }
    return !answer.is_null();
  }));
  EXPECT_EQ(answer["file"], file);
  const auto fromUs = answer["from_us"].get<uint64_t>(), untilUs = answer["until_us"].get<uint64_t>();
  EXPECT_GT(untilUs - fromUs, 3'000'000u);  // extended past the first window

  // The file appears under its name once it is whole.
  ASSERT_TRUE(ReadUntil({&c}, [&] { return access(file.c_str(), F_OK) == 0; }));
  const int64_t fromUtc = UtcOf(c, fromUs), untilUtc = UtcOf(c, untilUs);
  const Flags flags = ReadFlags(file);
  const std::vector<int64_t>& times = flags.times;
  EXPECT_EQ(flags.topics, kDemo);
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(flags.gaps, 0u);
  // Exactly the window: nothing outside it (packets of other streams may
  // lead by their interleaving, a few ms), and its first and last flags
  // packets are those this client received nearest its ends. A busy
  // machine may leave the demo's timer late, so the packets nearest the
  // ends may be some way from them.
  EXPECT_GE(times.front(), fromUtc - 5'000'000);
  EXPECT_LE(times.back(), untilUtc + 1'000'000);
  uint64_t firstIn = 0, lastIn = 0;
  size_t inWindow = 0;
  bool sawBefore = false;
  for (uint32_t stamp : c.flagStamps) {
    // The 32-bit stamp placed on the robot clock nearest the window.
    int64_t robot = static_cast<int64_t>((fromUs & ~uint64_t{0xFFFFFFFF}) | stamp);
    if (robot - static_cast<int64_t>(fromUs) > int64_t{1} << 31) robot -= int64_t{1} << 32;
    if (static_cast<int64_t>(fromUs) - robot > int64_t{1} << 31) robot += int64_t{1} << 32;
    if (robot < static_cast<int64_t>(fromUs)) {
      sawBefore = true;
      continue;
    }
    if (robot > static_cast<int64_t>(untilUs)) continue;
    if (inWindow++ == 0) firstIn = static_cast<uint64_t>(robot);
    lastIn = static_cast<uint64_t>(robot);
  }
  ASSERT_GT(inWindow, 0u) << "this client received no flags packet in the window";
  EXPECT_NEAR(static_cast<double>(times.back()), static_cast<double>(UtcOf(c, lastIn)), 1e6);
  if (sawBefore) {
    // It was there from the window's start: the file holds what it got.
    EXPECT_NEAR(static_cast<double>(times.front()), static_cast<double>(UtcOf(c, firstIn)), 1e6);
    EXPECT_NEAR(static_cast<double>(times.size()), static_cast<double>(inWindow), 2.0);
  } else {
    EXPECT_GE(times.size(), inWindow);
  }

  // A producer's packet on the trigger stream, its text a trigger request.
  auto pub = ChildProcess::Start(
      {"/bin/sh", "-c",
       std::string("echo '{\"trigger\": \"crash\", \"pre\": \"1s\", \"post\": \"500ms\"}' | ") +
           QUORL_PUB + " --bus " + bus + " --type 6 --stream-id 9 --name hub/trigger --wait 10"},
      &error);
  ASSERT_TRUE(pub) << error;
  std::string crash;
  ASSERT_TRUE(ReadUntil({&c}, [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (name.rfind("crash-", 0) == 0 && e.path().extension() == ".mcap") crash = e.path();
    }
    return !crash.empty();
  }));
  const Flags crashFlags = ReadFlags(crash);
  EXPECT_EQ(crashFlags.gaps, 0u);
  EXPECT_NEAR(static_cast<double>(crashFlags.times.size()), 1500.0, 30.0);
  std::filesystem::remove_all(dir);
}

TEST(Hub, AClientBeyondMaxClientsIsClosedAtOnceAndTheOthersAreServed) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start({"--max-clients", "1"}));
  const uint16_t port = chain.port;
  Client first(port);
  ASSERT_TRUE(ReadUntil({&first}, [&] { return first.Passed({{"demo/flags", 0}}); }));
  Client second(port);
  ASSERT_TRUE(ReadUntil({&first, &second}, [&] { return second.closed; }));
  EXPECT_EQ(second.bytes, 0u);
  const uint32_t now = first.Named("demo/flags")->last;
  ASSERT_TRUE(ReadUntil({&first}, [&] { return first.Passed({{"demo/flags", now + 100}}); }));
  EXPECT_FALSE(first.closed);
}

TEST(Hub, ADaemonThatRestartsIsFollowedAndItsClientsStayConnected) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start({}));
  const uint16_t port = chain.port;
  Client c(port);
  ASSERT_TRUE(ReadUntil({&c}, [&] { return c.Passed({{"demo/flags", 100}}); }));
  const uint8_t flags = c.wires["demo/flags"];
  chain.daemon->Stop();
  // Every stream is gone, and the catalog empties.
  ASSERT_TRUE(ReadUntil({&c}, [&] { return c.gone[flags] == 1 && c.wires.empty(); }));
  ASSERT_EQ(StartDaemon(chain.daemonPort, &chain.daemon), chain.daemonPort);
  ASSERT_TRUE(ReadUntil({&c}, [&] { return c.Passed({{"demo/flags", 100}}); }));
  EXPECT_FALSE(c.closed);
  ASSERT_TRUE(c.ok()) << c.failure;
  for (const auto& name : kDemo) {
    const Client::Stream* s = c.Named(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->disorder, 0u) << name;
    EXPECT_EQ(s->corrupt, 0u) << name;
  }
  // The new daemon's counters begin again near 1 after the gone record.
  EXPECT_LT(c.Named("demo/flags")->first, 5000u);
}

// quorl-recv --trigger: a hub that records names its file and the run
// ends; one that records nothing refuses; the daemon itself cannot.
TEST(Hub, RecvTriggersAFileThroughAHubAndIsToldWhereNot) {
  char dir[] = "/tmp/quorl-hub-recvtrig-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  Chain recording, plain;
  ASSERT_NO_FATAL_FAILURE(recording.Start({"--record-dir", dir}));
  ASSERT_NO_FATAL_FAILURE(plain.Start({}));
  std::unique_ptr<ChildProcess> daemon;
  const uint16_t daemonPort = StartDaemon(0, &daemon);
  ASSERT_NE(daemonPort, 0);
  // The hub needs a clock record before it places a window.
  Client ready(recording.port);
  ASSERT_TRUE(ReadUntil({&ready}, [&] { return ready.Passed({{"demo/flags", 10}}); }));
  struct Case {
    uint16_t port;
    int status;
    const char* says;
  } cases[] = {
      {recording.port, 0, "the hub records "},
      {plain.port, 1, "the hub refused the trigger: trigger: this hub records no files"},
      {daemonPort, 2, "--trigger needs quorl-hub"},
  };
  for (const Case& c : cases) {
    std::string error, line, said;
    auto recv = ChildProcess::Start(
        {"/bin/sh", "-c",
         std::string(QUORL_RECV) + " 127.0.0.1 --port " + std::to_string(c.port) +
             " --trigger bump --pre 1s --post 200ms --jsonl 2>&1 >/dev/null"},
        &error);
    ASSERT_TRUE(recv) << error;
    while (recv->ReadLine(kTimeoutMs, &line)) said += line + "\n";
    int status = -1;
    ASSERT_TRUE(recv->Wait(10000, &status)) << said;
    EXPECT_EQ(status, c.status) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    if (c.status != 0) continue;
    const size_t at = said.find(dir);
    ASSERT_NE(at, std::string::npos) << said;
    const std::string file = said.substr(at, said.find(' ', at) - at);
    EXPECT_EQ(file.rfind(std::string(dir) + "/bump-", 0), 0u) << file;
    ASSERT_TRUE(ReadUntil({&ready}, [&] { return access(file.c_str(), F_OK) == 0; })) << file;
    EXPECT_GT(ReadFlags(file).times.size(), 100u);
  }
  std::filesystem::remove_all(dir);
}

// "2027-01-03T06:53:45.355462Z" as microseconds since the Unix epoch; -1
// when it is not such a time.
int64_t UtcMicros(const std::string& text) {
  std::tm t{};
  int micros = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &micros) != 7) {
    return -1;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&t)) * 1'000'000 + micros;
}

int64_t ClockMicros(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// The robot (the daemon and its hub) in a time namespace whose monotonic
// clock runs a known amount ahead of this host's; quorl-recv --ping on the
// host must find that amount within the uncertainty it states.
TEST(Hub, PingsFindARobotClockMovedByAKnownAmountWithinTheStatedUncertainty) {
  if (geteuid() != 0) GTEST_SKIP() << "a time namespace needs root";
  if (std::system("unshare --time --monotonic 1 true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare --time failed: this kernel or container has no time namespaces";
  }
  constexpr int64_t kMoveSeconds = 5 * 86400 + 321;
  std::unique_ptr<ChildProcess> daemon, hub;
  const uint16_t daemonPort =
      StartListener({"unshare", "--time", "--monotonic", std::to_string(kMoveSeconds), QUORL_BINARY,
                     "--demo", "--card", QUORL_CARD, "--port", "0", "--bind", "127.0.0.1", "--bus",
                     TempBus()},
                    &daemon);
  ASSERT_NE(daemonPort, 0);
  const uint16_t port =
      StartListener({"nsenter", "--time", "--target", std::to_string(daemon->pid()), QUORL_HUB,
                     "--port", "0", "--bind", "127.0.0.1", "--daemon",
                     "127.0.0.1:" + std::to_string(daemonPort)},
                    &hub);
  ASSERT_NE(port, 0);

  char dir[] = "/tmp/quorl-hub-clock-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Its lines go to a file: a reader that lags would hold the pongs back
  // behind the packets and only widen the round trips.
  const std::string errors = std::string(dir) + "/stderr", out = std::string(dir) + "/stdout";
  std::string error;
  auto recv = ChildProcess::Start(
      {"/bin/sh", "-c",
       std::string(QUORL_RECV) + " 127.0.0.1 --port " + std::to_string(port) +
           " --ping --jsonl --duration 4 >" + out + " 2>" + errors},
      &error);
  ASSERT_TRUE(recv) << error;
  int status = -1;
  ASSERT_TRUE(recv->Wait(kTimeoutMs, &status));
  EXPECT_EQ(status, 0);
  std::vector<Json> lines;
  std::ifstream packets(out);
  for (std::string line; std::getline(packets, line);) lines.push_back(Json::parse(line));
  // Robot clock minus host clock, as it truly is: the daemon's monotonic
  // clock is this one's moved, and the host's clock is the wall clock.
  const int64_t truth =
      ClockMicros(CLOCK_MONOTONIC) + kMoveSeconds * 1'000'000 - ClockMicros(CLOCK_REALTIME);

  std::string said;
  std::ifstream in(errors);
  for (std::string l; std::getline(in, l);) {
    if (l.find("clock ") != std::string::npos) said = l;
  }
  double offset = 0, uncertainty = -1;
  ASSERT_EQ(std::sscanf(said.c_str(), "quorl-recv: clock robot - host %lf us, uncertainty %lf us",
                        &offset, &uncertainty),
            2)
      << said;
  EXPECT_LE(std::fabs(offset - static_cast<double>(truth)), uncertainty + 1) << said;
  EXPECT_LT(uncertainty, 250'000) << said;  // loopback round trips, even on a busy machine

  // Once an estimate exists every packet has t_host: its robot time on this
  // host's clock, which lies days from the robot's monotonic clock. Each is
  // placed by the estimate of its moment, whose early uncertainty is wider
  // than the final one checked above: the bound for packets is the one any
  // loopback estimate keeps.
  size_t placed = 0, before = 0;
  for (const Json& j : lines) {
    if (!j.contains("t_host")) {
      EXPECT_EQ(placed, 0u) << j;
      ++before;
      continue;
    }
    ++placed;
    const int64_t host = UtcMicros(j["t_host"]);
    const int64_t expected = j["t_robot_us"].get<int64_t>() - truth;
    EXPECT_LE(std::llabs(host - expected), 250'000) << j;
  }
  EXPECT_GT(placed, 1000u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorl

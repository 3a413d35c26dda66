// quorl-recv --max-hz through a real quorl-hub in front of the demo daemon:
// the capped stream arrives at most at its cap by robot time, the others
// whole, and every packet of the capped stream is received or counted.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/decoder.h"
#include "net/meta_format.h"
#include "tests/support/child_process.h"
#include "tests/support/demo_hub_chain.h"
#include "tests/support/listening.h"
#include "tests/support/loopback.h"

namespace quorl {
namespace {

using Json = nlohmann::json;
using support::ChildProcess;
using support::TempBus;
using support::StartListener;
using Chain = support::DemoHubChain;
constexpr int kTimeoutMs = 60000;

// A stream of quorl-pub (1000 packets at 500 Hz) capped at 10 Hz by a glob,
// beside the demo's uncapped streams; the client asks for no --streams, so
// the cap alone must narrow nothing.
TEST(HubCaps, RecvMaxHzCapsItsStreamAndCountsEveryPacketItSkipped) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start());
  const std::string& bus = chain.bus;
  const uint16_t port = chain.port;
  std::string error;
  auto recv = ChildProcess::Start({QUORL_RECV, "127.0.0.1", "--port", std::to_string(port),
                                   "--jsonl", "--quiet", "--max-hz", "test/*=10"},
                                  &error);
  ASSERT_TRUE(recv) << error;
  // The demo's lines show the hub serves this client before the producer
  // starts, so that every packet it writes falls within the connection.
  std::string line;
  ASSERT_TRUE(recv->ReadLine(kTimeoutMs, &line)) << "no line from quorl-recv";

  constexpr int kHz = 10;
  auto pub = ChildProcess::Start({"/bin/sh", "-c",
                                  std::string("exec ") + QUORL_PUB + " --bus " + bus +
                                      " --stream-id 77 --name test/capped --rate 500 --count 1000"
                                      " --slots 256 --stats 2>&1"},
                                 &error);
  ASSERT_TRUE(pub) << error;
  std::vector<uint64_t> capped;  // robot times of the capped stream's packets
  uint64_t lostTotal = 0, decimatedTotal = 0;
  std::map<int, uint32_t> last;  // the demo's struct streams: their latest counter
  std::map<int, uint64_t> gaps, demoLost;  // packets missing, and counted lost
  uint64_t written = 0;
  bool pubDone = false;
  const auto take = [&](const std::string& text) {
    const Json j = Json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    if (j.contains("lost_total")) {
      if (j["name"] == "test/capped") {
        lostTotal = j["lost_total"];
        if (j.contains("decimated_total")) decimatedTotal = j["decimated_total"];
      } else {
        EXPECT_FALSE(j.contains("decimated")) << text;  // an uncapped stream
        demoLost[j["stream"].get<int>()] = j["lost_total"];
      }
      return;
    }
    if (j["name"] == "test/capped") {
      capped.push_back(j["t_robot_us"]);
    } else if (j.contains("fields") && j["fields"].contains("counter")) {
      const int stream = j["stream"];
      const uint32_t counter = j["fields"]["counter"];
      if (last.count(stream) != 0) {
        EXPECT_GT(counter, last[stream]) << "stream " << stream;
        if (counter > last[stream] + 1) gaps[stream] += counter - last[stream] - 1;
      }
      last[stream] = counter;
    }
  };
  ASSERT_NO_FATAL_FAILURE(take(line));
  // Until the producer is done and the capped stream's packets add up (the
  // demo's lines keep coming, so the loop is bounded by time too).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (!pubDone || capped.size() + lostTotal + decimatedTotal < written) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "received " << capped.size() << " lost " << lostTotal << " decimated "
        << decimatedTotal << " of " << written;
    ASSERT_TRUE(recv->ReadLine(kTimeoutMs, &line))
        << "quorl-recv ended; received " << capped.size() << " lost " << lostTotal
        << " decimated " << decimatedTotal << " of " << written;
    ASSERT_NO_FATAL_FAILURE(take(line));
    int status = -1;
    if (!pubDone && pub->Wait(0, &status)) {
      ASSERT_EQ(status, 0);
      written = support::PubPacketsWritten(*pub);
      ASSERT_GT(written, 0u) << "quorl-pub said nothing of its packets";
      pubDone = true;
    }
  }
  recv->Stop();
  EXPECT_EQ(capped.size() + lostTotal + decimatedTotal, written);
  EXPECT_GT(decimatedTotal, written / 2);
  // At most the cap by robot time: a tenth of a period early is on time, and
  // the stamps are the producer's, a little behind the hub's robot time.
  ASSERT_GE(capped.size(), 10u);
  constexpr uint64_t kPeriodUs = 1'000'000 / kHz;
  for (size_t i = 1; i < capped.size(); ++i) {
    EXPECT_GE(capped[i] - capped[i - 1], kPeriodUs * 8 / 10) << "interval " << i;
  }
  const double meanUs =
      static_cast<double>(capped.back() - capped.front()) / static_cast<double>(capped.size() - 1);
  EXPECT_GE(meanUs, kPeriodUs * 0.98);
  // The demo's streams came beside it, every packet missing counted lost (a
  // loaded machine may lose some, before the hub or in it).
  EXPECT_EQ(last.size(), 4u);
  for (const auto& [stream, n] : gaps) EXPECT_LE(n, demoLost[stream]) << "stream " << stream;
}

// With --streams the capped stream joins the selection, and nothing else
// comes: demo/log whole, demo/flags (1 kHz) at its cap of 20 Hz.
TEST(HubCaps, ACapWithStreamsAddsItsStreamToTheSelection) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start());
  std::string error;
  auto recv = ChildProcess::Start({QUORL_RECV, "127.0.0.1", "--port", std::to_string(chain.port),
                                   "--jsonl", "--quiet", "--streams", "demo/log", "--max-hz",
                                   "demo/flags=20", "--count", "120"},
                                  &error);
  ASSERT_TRUE(recv) << error;
  std::map<std::string, std::vector<uint64_t>> times;
  std::string line;
  while (recv->ReadLine(kTimeoutMs, &line)) {
    const Json j = Json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j.contains("lost_total")) continue;
    times[j["name"]].push_back(j["t_robot_us"]);
  }
  int status = -1;
  ASSERT_TRUE(recv->Wait(10000, &status));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(times.size(), 2u) << "streams: " << Json(times).dump();
  const std::vector<uint64_t>& flags = times["demo/flags"];
  // The request applies from the first packet on: every interval is capped.
  ASSERT_GE(flags.size(), 10u);
  for (size_t i = 1; i < flags.size(); ++i) {
    EXPECT_GE(flags[i] - flags[i - 1], 40'000u) << "interval " << i;
  }
  // demo/log runs at 20 Hz too: about as many of each.
  EXPECT_GE(times["demo/log"].size(), 20u);
}

// A raw client of the hub: its packets per wire and its meta records, read
// only when Read is called.
class RawClient {
 public:
  RawClient(uint16_t port, int receiveBuffer)
      : fd_(support::ConnectLoopback(port, 5000, receiveBuffer)),
        decoder_([this](const host::Packet& p) {
          if (p.stream == meta::kStreamId && meta::IsRecord(p.payload, p.size)) {
            records.push_back(Json::parse(p.payload + meta::kMagicSize, p.payload + p.size,
                                          nullptr, false));
          } else {
            ++packets[p.stream];
          }
          return true;
        }) {}
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  void Send(const std::string& text) {
    ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Reads until `done`, or false after kTimeoutMs or a broken stream.
  bool ReadUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    uint8_t buf[65536];
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      decoder_.Feed(buf, static_cast<size_t>(n));
      if (decoder_.failed()) return false;
    }
    return true;
  }
  // The latest record of `kind` for which `match` holds, or null.
  const Json* Last(const std::string& kind, const std::function<bool(const Json&)>& match) const {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->is_object() && it->value("kind", "") == kind && match(*it)) return &*it;
    }
    return nullptr;
  }
  std::map<int, uint64_t> packets;
  std::vector<Json> records;

 private:
  int fd_;
  host::Decoder decoder_;
};

// The bytes the hub's socket to the client at local port `clientPort` holds
// unsent or unacknowledged (its tx_queue in /proc/net/tcp), or -1.
long HubSendQueue(uint16_t hubPort, uint16_t clientPort) {
  std::FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return -1;
  char line[512];
  long queued = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned local = 0, remote = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line, " %*d: %*x:%x %*x:%x %x %lx:%lx", &local, &remote, &state, &tx, &rx) ==
            5 &&
        local == hubPort && remote == clientPort) {
      queued = static_cast<long>(tx);
    }
  }
  std::fclose(f);
  return queued;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool Lists(const Json& catalog, int wire) {
  for (const Json& e : catalog["streams"]) {
    if (e.value("wire", -1) == wire) return true;
  }
  return false;
}

// A client that stopped reading is behind when a producer ends and the
// catalog without its stream arrives: the stream's last packets, still ahead
// of its cursor, are sent to it (or counted) all the same.
TEST(HubCaps, AClientBehindWhenAStreamEndsStillGetsOrCountsItsLastPackets) {
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start());
  RawClient stalled(chain.port, 4096), live(chain.port, 0);
  ASSERT_GE(stalled.fd(), 0);
  ASSERT_GE(live.fd(), 0);
  ASSERT_NO_FATAL_FAILURE(stalled.Send(R"({"streams": ["test/*", "bulk/*", "demo/*"]})" "\n"));
  ASSERT_NO_FATAL_FAILURE(live.Send(R"({"streams": ["test/*"]})" "\n"));
  // Both requests applied: a catalog that selects for each as asked.
  const auto selectedAsAsked = [](RawClient& c, bool demo) {
    return c.ReadUntil([&] {
      return c.Last("catalog", [&](const Json& r) {
               for (const Json& e : r["streams"]) {
                 if (e.value("name", "") == "demo/log") return e.value("selected", !demo) == demo;
               }
               return false;
             }) != nullptr;
    });
  };
  ASSERT_TRUE(selectedAsAsked(stalled, true));
  ASSERT_TRUE(selectedAsAsked(live, false));
  // A bulk stream (2 MB/s) fills the stalled client's socket, then the
  // hub's send queue to it (the hub asks for 128 KiB) and its framing
  // buffer (256 KiB) within a quarter of a second; from then on the hub's
  // cursor for it stays behind.
  std::string error;
  auto bulk = ChildProcess::Start({QUORL_PUB, "--bus", chain.bus, "--stream-id", "90", "--name",
                                   "bulk/fill", "--rate", "100", "--size", "20000"},
                                  &error);
  ASSERT_TRUE(bulk) << error;
  const uint16_t stalledPort = LocalPort(stalled.fd());
  const auto fillDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (HubSendQueue(chain.port, stalledPort) < 128 * 1024) {
    ASSERT_LT(std::chrono::steady_clock::now(), fillDeadline)
        << "the hub's queue: " << HubSendQueue(chain.port, stalledPort);
    poll(nullptr, 0, 10);
  }
  auto pub = ChildProcess::Start({"/bin/sh", "-c",
                                  std::string("exec ") + QUORL_PUB + " --bus " + chain.bus +
                                      " --stream-id 78 --name test/ended --rate 1000 --count 300"
                                      " --slots 256 --stats 2>&1"},
                                 &error);
  ASSERT_TRUE(pub) << error;
  int status = -1;
  ASSERT_TRUE(pub->Wait(kTimeoutMs, &status));
  ASSERT_EQ(status, 0);
  const uint64_t written = support::PubPacketsWritten(*pub);
  ASSERT_GT(written, 0u);
  // The live client is told the stream went, then a catalog without it:
  // the hub has that catalog.
  ASSERT_TRUE(live.ReadUntil([&] {
    bool went = false;
    for (const Json& r : live.records) {
      if (!r.is_object()) continue;
      const std::string kind = r.value("kind", "");
      if (kind == "gone" && r.value("wire", -1) == 78) went = true;
      if (went && kind == "catalog" && !Lists(r, 78)) return true;
    }
    return false;
  }));
  bulk->Stop();
  // Now the stalled client reads on, up to the stream's gone record.
  const auto gone = [](const RawClient& c) {
    return c.Last("gone", [](const Json& r) { return r.value("wire", -1) == 78; });
  };
  ASSERT_TRUE(stalled.ReadUntil([&] { return gone(stalled) != nullptr; }));
  const Json& g = *gone(stalled);
  const uint64_t received = stalled.packets[78];
  EXPECT_EQ(received, g.value("sent", uint64_t{0})) << g.dump();
  EXPECT_EQ(received + g.value("dropped", uint64_t{0}) + g.value("lost", uint64_t{0}), written)
      << g.dump();
}

}  // namespace
}  // namespace quorl

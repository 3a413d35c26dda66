// quorl-recv --max-kbps through a real quorl-hub in front of the demo daemon
// and a bulk producer that together offer far more than the budget: what
// arrives stays near the budget, the demo's small streams keep coming every
// second and lose few packets, and every packet of the bulk stream is
// received or counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/demo_hub_chain.h"
#include "tests/support/listening.h"
#include "tests/support/loopback.h"
#include "tests/support/shaped_link.h"

namespace quorl {
namespace {

using Json = nlohmann::json;
using support::ChildProcess;
using support::ShapedLink;
using support::StartListener;
using Chain = support::DemoHubChain;
using support::TempBus;
constexpr int kTimeoutMs = 60000;

// 1000 kbit/s against the demo (~4 Mbit/s) and 100 packets of 20 kB a
// second (16 Mbit/s).
TEST(HubKbps, RecvMaxKbpsKeepsTheSmallStreamsAndCountsWhatTheHubDropped) {
  constexpr uint64_t kKbps = 1000;
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start());
  std::string error;
  auto recv = ChildProcess::Start({QUORL_RECV, "127.0.0.1", "--port", std::to_string(chain.port),
                                   "--jsonl", "--quiet", "--max-kbps", std::to_string(kKbps)},
                                  &error);
  ASSERT_TRUE(recv) << error;
  // A demo line: the hub serves this client, so that every packet of the
  // bulk producer falls within the connection.
  std::string line;
  ASSERT_TRUE(recv->ReadLine(kTimeoutMs, &line)) << "no line from quorl-recv";
  auto pub = ChildProcess::Start({"/bin/sh", "-c",
                                  std::string("exec ") + QUORL_PUB + " --bus " + chain.bus +
                                      " --stream-id 90 --name bulk/fill --rate 100 --size 20000"
                                      " --count 700 --stats 2>&1"},
                                 &error);
  ASSERT_TRUE(pub) << error;

  // The window: four seconds of robot time, from a second after the first
  // packet that arrived once the bulk producer started.
  constexpr uint64_t kWindowS = 4;
  uint64_t windowFrom = 0;
  uint64_t windowBytes = 0;
  std::map<std::string, std::set<uint64_t>> secondsSeen;  // the demo's streams
  uint64_t bulkReceived = 0, bulkLost = 0, bulkDecimated = 0, written = 0;
  // The demo's small streams: received, and lost as their loss records
  // last said (the hub's drops included).
  const std::set<std::string> kSmall = {"demo/log", "demo/samples", "demo/flags",
                                        "demo/records"};
  std::map<std::string, uint64_t> smallReceived, smallLost;
  bool pubDone = false;
  const auto take = [&](const std::string& text) {
    const Json j = Json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    const std::string name = j.value("name", "");
    if (j.contains("lost_total")) {
      if (kSmall.count(name) != 0) smallLost[name] = j["lost_total"];
      if (name == "bulk/fill") {
        bulkLost = j["lost_total"];
        bulkDecimated = j.value("decimated_total", uint64_t{0});
      }
      return;
    }
    if (!j.contains("t_robot_us")) return;
    const uint64_t t = j["t_robot_us"];
    if (name == "bulk/fill") ++bulkReceived;
    if (kSmall.count(name) != 0) ++smallReceived[name];
    if (windowFrom == 0) windowFrom = t + 1'000'000;
    if (windowFrom == 0 || t < windowFrom || t >= windowFrom + kWindowS * 1'000'000) return;
    windowBytes += j.value("size", uint64_t{0});
    secondsSeen[name].insert((t - windowFrom) / 1'000'000);
  };
  ASSERT_NO_FATAL_FAILURE(take(line));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (!pubDone || bulkReceived + bulkLost + bulkDecimated < written) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "bulk received " << bulkReceived << " lost " << bulkLost << " of " << written;
    ASSERT_TRUE(recv->ReadLine(kTimeoutMs, &line)) << "quorl-recv ended";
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
  EXPECT_EQ(bulkReceived + bulkLost + bulkDecimated, written);
  EXPECT_EQ(bulkDecimated, 0u);
  // Most of the bulk stream cannot fit: the hub dropped it, and said so.
  EXPECT_GT(bulkLost, written / 2);

  ASSERT_NE(windowFrom, 0u);
  // The packets of a robot-time window were sent within it and the second
  // after (older ones are dropped), at most at the budget beyond a burst;
  // the payloads counted here are a little less than the records framed.
  const double budgetBytesPerS = kKbps * 1000.0 / 8;
  EXPECT_LE(static_cast<double>(windowBytes),
            1.1 * budgetBytesPerS * (kWindowS + 1) + budgetBytesPerS / 10)
      << windowBytes << " bytes in " << kWindowS << " s";
  // Not starved either: the demo's small streams alone offer about half.
  EXPECT_GE(static_cast<double>(windowBytes), 0.25 * budgetBytesPerS * kWindowS)
      << windowBytes << " bytes in " << kWindowS << " s";
  for (const std::string& small : kSmall) {
    EXPECT_EQ(secondsSeen[small].size(), kWindowS) << small << " is missing in some second";
    const uint64_t got = smallReceived[small], lost = smallLost[small];
    // Held while the bulk stream's packets are paid for, not dropped: each
    // keeps nearly all its packets (its newest, when several came at once).
    EXPECT_LE(lost * 100, (got + lost) * 15) << small << ": received " << got << ", lost " << lost;
    std::printf("%s: received %llu, lost %llu (%.1f %%)\n", small.c_str(),
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(lost),
                got + lost == 0 ? 0.0 : 100.0 * static_cast<double>(lost) /
                                             static_cast<double>(got + lost));
  }
}

// "2027-01-03T10:46:25.240091Z" to microseconds since the epoch; 0 when not.
int64_t UtcMicros(const std::string& text) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm)) * 1'000'000 + micros;
}

// The demo through a real 2 Mbit/s link, the hub on one side and quorl-recv
// with a budget below the link's rate on the other: the hub's budget, not
// the link's queue, decides what waits, so what arrives is fresh (without a
// budget the demo's packets arrive 0.4 to 0.8 s old over this link).
TEST(HubKbps, OverASlowLinkTheBudgetKeepsTheSmallStreamsFresh) {
#if defined(QUORL_SANITIZED)
  // Instrumented, the reading side (quorl-recv's JSON, this test's parse of
  // every line) falls seconds behind the link on a loaded machine, and the
  // age measured is its own: the bound is the release build's to hold.
  GTEST_SKIP() << "the age over a shaped link runs in the release build only";
#endif
  std::string why;
  auto link = ShapedLink::Make("2mbit", "100ms", &why);
  if (link == nullptr) GTEST_SKIP() << "no shaped link: " << why;
  char dir[] = "/tmp/quorl-kbps-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string bus = std::string(dir) + "/bus.sock";
  std::string error;
  auto daemon = ChildProcess::Start(link->InA({QUORL_BINARY, "--demo", "--card", QUORL_CARD,
                                               "--port", "54321", "--bind", "127.0.0.1", "--bus",
                                               bus}),
                                    &error);
  ASSERT_NE(daemon, nullptr) << error;
  auto hub = ChildProcess::Start(link->InA({QUORL_HUB, "--daemon", "127.0.0.1:54321", "--port",
                                            "54322", "--bind", ShapedLink::kAddressA}),
                                 &error);
  ASSERT_NE(hub, nullptr) << error;
  // Connects again until the hub listens; the duration bounds the run.
  auto recv = ChildProcess::Start(
      link->InB({QUORL_RECV, ShapedLink::kAddressA, "--port", "54322", "--jsonl", "--quiet",
                 "--reconnect", "--duration", "14", "--max-kbps", "1500"}),
      &error);
  ASSERT_NE(recv, nullptr) << error;
  // Ages (receive time - the robot's UTC stamp, one clock) after a warm-up
  // of 4 s from the first packet; and each stream's longest silence.
  std::map<std::string, std::vector<int64_t>> ages;
  std::map<std::string, int64_t> lastSeen, longestGap;
  int64_t first = 0, last = 0;
  std::string line;
  while (recv->ReadLine(kTimeoutMs, &line)) {
    const Json j = Json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (!j.contains("t_recv") || !j.contains("t_utc")) continue;
    const int64_t received = UtcMicros(j["t_recv"]);
    const int64_t stamped = UtcMicros(j["t_utc"]);
    ASSERT_NE(received, 0) << line;
    if (first == 0) first = received;
    last = received;
    if (received - first < 4'000'000) continue;
    const std::string name = j.value("name", "");
    ages[name].push_back(received - stamped);
    if (lastSeen.count(name) != 0) {
      longestGap[name] = std::max(longestGap[name], received - lastSeen[name]);
    }
    lastSeen[name] = received;
  }
  int status = -1;
  EXPECT_TRUE(recv->Wait(10000, &status));
  hub->Stop();
  daemon->Stop();
  std::filesystem::remove_all(dir);
  ASSERT_GE(last - first, 8'000'000) << "the run was cut short";
  for (const char* small : {"demo/log", "demo/samples", "demo/flags", "demo/records"}) {
    SCOPED_TRACE(small);
    std::vector<int64_t>& a = ages[small];
    ASSERT_GE(a.size(), 20u);
    std::sort(a.begin(), a.end());
    EXPECT_LE(a[a.size() * 99 / 100], 200'000) << "p99 of its age, us";
    EXPECT_LE(longestGap[small], 1'000'000) << "its longest silence, us";
  }
}


}  // namespace
}  // namespace quorl

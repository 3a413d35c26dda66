// quorl-recv --max-kbps through a real quorl-hub in front of the demo daemon
// and a bulk producer that together offer far more than the budget: what
// arrives stays near the budget, the demo's small streams keep coming every
// second and lose few packets, and every packet of the bulk stream is
// received or counted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/demo_hub_chain.h"
#include "tests/support/listening.h"
#include "tests/support/loopback.h"

namespace quorl {
namespace {

using Json = nlohmann::json;
using support::ChildProcess;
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

}  // namespace
}  // namespace quorl

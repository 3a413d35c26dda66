#include "apps/hub/budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace quorl::hub {
namespace {

struct Offer {
  uint8_t wire;
  size_t size;
  int hz;
  int priority = 0;
  uint64_t maxAgeUs = Budget::kDefaultMaxAgeUs;
};
struct Seen {
  uint64_t offered = 0, sent = 0, dropped = 0, queued = 0, sentBytes = 0, oldestSentUs = 0;
};

// A client whose cursor walks the packets in order, for `seconds` of 1 ms
// steps (robot time = local time): what the budget sent and dropped of each
// stream, and what still waits at the end.
std::map<uint8_t, Seen> Walk(uint64_t kbps, const std::vector<Offer>& offers, int seconds) {
  Budget budget;
  budget.Set(kbps);
  for (const Offer& o : offers) {
    budget.SetPriority(o.wire, o.priority);
    budget.SetMaxAge(o.wire, o.maxAgeUs);
  }
  struct Packet {
    uint8_t wire;
    size_t size;
    uint64_t us;
  };
  std::deque<Packet> queue;
  std::map<uint8_t, Seen> seen;
  for (uint64_t ms = 0; ms < static_cast<uint64_t>(seconds) * 1000; ++ms) {
    const uint64_t now = ms * 1000;
    for (const Offer& o : offers) {
      if (ms % static_cast<uint64_t>(1000 / o.hz) == 0) {
        queue.push_back({o.wire, o.size, now});
        ++seen[o.wire].offered;
      }
    }
    while (!queue.empty()) {
      const Packet& p = queue.front();
      const Budget::Verdict v = budget.Decide(p.wire, p.size, now - p.us, now);
      if (v == Budget::Verdict::kWait) {
        EXPECT_GT(budget.ReadyAt(p.size), now);
        break;
      }
      Seen& s = seen[p.wire];
      if (v == Budget::Verdict::kSend) {
        ++s.sent;
        s.sentBytes += p.size;
        s.oldestSentUs = std::max(s.oldestSentUs, now - p.us);
      } else {
        ++s.dropped;
      }
      queue.pop_front();
    }
  }
  for (const auto& p : queue) ++seen[p.wire].queued;
  return seen;
}

TEST(HubBudget, SharesTheLinkByRankAndCountsEveryPacket) {
  constexpr int kSeconds = 10;
  // 100 kbit/s = 12.5 kB/s. Stream 1: 100 B at 50 Hz (5 kB/s); stream 2:
  // 1000 B at 50 Hz (50 kB/s).
  const struct {
    const char* what;
    uint64_t kbps;
    std::vector<Offer> offers;
    // Per stream: sent packets at least and at most, and the oldest sent
    // (behind the newest packet, us). The big stream's share of 7.5 kB/s
    // is 75 packets in 10 s; the whole link's, 125.
    std::map<uint8_t, std::array<uint64_t, 3>> expect;
  } cases[] = {
      {"no budget: everything, at once", 0, {{1, 100, 50}, {2, 1000, 50}},
       {{1, {500, 500, 0}}, {2, {500, 500, 0}}}},
      {"within the budget: everything, at once", 100, {{1, 100, 50}},
       {{1, {500, 500, 0}}}},
      {"by default the small stream comes whole and fresh, the big one gets the rest", 100,
       {{1, 100, 50}, {2, 1000, 50}},
       {{1, {500, 500, 0}}, {2, {70, 85, 0}}}},
      {"a priority puts the big stream first: it keeps the link, the small one the crumbs", 100,
       {{1, 100, 50}, {2, 1000, 50, 1}},
       {{1, {0, 20, 0}}, {2, {115, 130, Budget::kDefaultMaxAgeUs}}}},
      {"a big stream gets what a small one that spends every millisecond leaves", 2000,
       {{1, 16, 1000}, {2, 16000, 25}},
       {{1, {10000, 10000, 0}}, {2, {60, 160, Budget::kDefaultMaxAgeUs}}}},
      {"its age limit keeps what it waits for fresh", 100,
       {{1, 100, 50}, {2, 1000, 50, 1, 200'000}},
       {{1, {0, 20, 0}}, {2, {115, 130, 200'000}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto seen = Walk(c.kbps, c.offers, kSeconds);
    uint64_t bytes = 0;
    for (const auto& [wire, e] : c.expect) {
      SCOPED_TRACE(static_cast<int>(wire));
      const Seen& s = seen.at(wire);
      EXPECT_EQ(s.sent + s.dropped + s.queued, s.offered);
      EXPECT_GE(s.sent, e[0]);
      EXPECT_LE(s.sent, e[1]);
      EXPECT_LE(s.oldestSentUs, e[2]);
      bytes += s.sentBytes;
    }
    if (c.kbps != 0) {
      // Never above the rate, beyond the burst the bucket starts with.
      EXPECT_LE(bytes, c.kbps * 1000 / 8 * kSeconds + c.kbps * 1000 / 8 / 10 + Budget::kMinBurst);
    }
  }
}

TEST(HubBudget, APacketLargerThanTheBurstGoesOnceTheBucketIsFull) {
  Budget budget;
  budget.Set(80);  // 10 kB/s; the burst is kMinBurst
  EXPECT_EQ(budget.Decide(1, 10'000, 0, 0), Budget::Verdict::kSend);
  EXPECT_EQ(budget.Decide(1, 10'000, 0, 1000), Budget::Verdict::kWait);
  // The debt of 10 000 - 4096 bytes is paid, and the bucket full again.
  const uint64_t ready = budget.ReadyAt(10'000);
  EXPECT_NEAR(static_cast<double>(ready), 1e6, 2e3);
  EXPECT_EQ(budget.Decide(1, 10'000, 0, ready - 5000), Budget::Verdict::kWait);
  EXPECT_EQ(budget.Decide(1, 10'000, 0, ready), Budget::Verdict::kSend);
}

}  // namespace
}  // namespace quorl::hub

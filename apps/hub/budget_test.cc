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
  uint64_t lastSentUs = 0;
  bool reordered = false;  // one of its packets went after a later one
};

// A client whose cursor walks the packets in order, for `seconds` of 1 ms
// steps (robot time = local time), as the hub does: the budget's held
// packets of higher ranks go before each packet, a stream's newer packet
// replaces the one it holds. What the budget sent and dropped of each
// stream, and what still waits (at the cursor or held) at the end.
// The cursor finds the packets of `batchMs` at once, as the daemon's blocks
// bring them.
std::map<uint8_t, Seen> Walk(uint64_t kbps, const std::vector<Offer>& offers, int seconds,
                             uint64_t batchMs = 1) {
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
  std::map<uint8_t, size_t> sizes;
  for (const Offer& o : offers) sizes[o.wire] = o.size;
  const auto sent = [&](uint8_t wire, size_t size, uint64_t us, uint64_t now) {
    Seen& s = seen[wire];
    ++s.sent;
    s.sentBytes += size;
    s.oldestSentUs = std::max(s.oldestSentUs, now - us);
    if (s.sent > 1 && us <= s.lastSentUs) s.reordered = true;
    s.lastSentUs = us;
  };
  const auto sendHeld = [&](int rank, uint64_t now) {
    Budget::Held h;
    for (Budget::Due due; (due = budget.NextHeld(rank, now, now, &h)) != Budget::Due::kNone;) {
      if (due == Budget::Due::kSend) {
        sent(h.wire, sizes[h.wire], h.robotUs, now);
      } else {
        ++seen[h.wire].dropped;
      }
      budget.Release(h.wire, due == Budget::Due::kSend);
    }
  };
  uint8_t payload[1] = {0};
  for (uint64_t ms = 0; ms < static_cast<uint64_t>(seconds) * 1000; ++ms) {
    const uint64_t now = ms * 1000;
    for (const Offer& o : offers) {
      if (ms % static_cast<uint64_t>(1000 / o.hz) == 0) {
        queue.push_back({o.wire, o.size, now});
        ++seen[o.wire].offered;
      }
    }
    while (ms % batchMs == 0 && !queue.empty()) {
      const Packet& p = queue.front();
      sendHeld(budget.Rank(p.wire), now);
      if (budget.Discard(p.wire)) ++seen[p.wire].dropped;
      const Budget::Verdict v = budget.Decide(p.wire, p.size, now - p.us, now);
      if (v == Budget::Verdict::kWait) {
        EXPECT_GT(budget.ReadyAt(p.size), now);
        break;
      }
      if (v == Budget::Verdict::kSend) {
        sent(p.wire, p.size, p.us, now);
      } else if (v == Budget::Verdict::kHold) {
        // The size stands for the framed size; the payload is not looked at.
        EXPECT_TRUE(budget.Hold(p.wire, 0, p.us, payload, 1, p.size));
      } else {
        ++seen[p.wire].dropped;
      }
      queue.pop_front();
    }
    if (queue.empty()) sendHeld(Budget::kAllRanks, now);
  }
  for (const auto& p : queue) ++seen[p.wire].queued;
  for (auto& [wire, s] : seen) s.queued += budget.Holds(wire) ? 1 : 0;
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
    uint64_t batchMs = 1;
  } cases[] = {
      {"no budget: everything, at once", 0, {{1, 100, 50}, {2, 1000, 50}},
       {{1, {500, 500, 0}}, {2, {500, 500, 0}}}},
      {"within the budget: everything, at once", 100, {{1, 100, 50}},
       {{1, {500, 500, 0}}}},
      {"by default the small stream comes whole and fresh, the big one gets the rest", 100,
       {{1, 100, 50}, {2, 1000, 50}},
       {{1, {500, 500, 0}}, {2, {70, 85, 20'000}}}},
      // 125 kB/s: 30 of them for the small streams, and packets of 20 kB
      // (more than the burst) at 2 MB/s.
      {"a bulk stream's packets larger than the burst leave the ranks above whole", 1000,
       {{1, 100, 100}, {2, 200, 100}, {3, 20000, 100}},
       {{1, {1000, 1000, 0}}, {2, {1000, 1000, 0}}, {3, {40, 60, 10'000}}},
       10},
      // 125 kB/s: 110 of them for the three small streams, and a bulk one
      // of 400 kB/s that leaves the bucket short whenever a batch comes;
      // 200 batches of 50 ms.
      {"in batches, the middle streams' newest packets wait for the tokens and arrive fresh",
       1000, {{1, 200, 100}, {2, 500, 100}, {3, 400, 100}, {4, 16000, 25}},
       {{1, {990, 1000, 50'000}}, {2, {650, 1000, 50'000}}, {3, {900, 1000, 50'000}},
        {4, {0, 1000, Budget::kDefaultMaxAgeUs}}},
       50},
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
    const auto seen = Walk(c.kbps, c.offers, kSeconds, c.batchMs);
    uint64_t bytes = 0;
    for (const auto& [wire, e] : c.expect) {
      SCOPED_TRACE(static_cast<int>(wire));
      const Seen& s = seen.at(wire);
      EXPECT_EQ(s.sent + s.dropped + s.queued, s.offered);
      EXPECT_FALSE(s.reordered);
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

// One stream's slot: the newest packet waits, a newer one replaces it, it
// goes once the tokens above its rank's share cover it, and it is dropped
// once it is older than its stream's age limit.
TEST(HubBudget, AHeldPacketIsTheNewestAndGoesWhenCoveredOrTooOld) {
  Budget budget;
  budget.Set(80);  // 10 kB/s; the burst is kMinBurst
  budget.SetPriority(1, 1);  // rank 0
  budget.SetMaxAge(2, 100'000);
  EXPECT_EQ(budget.Decide(1, 4000, 0, 0), Budget::Verdict::kSend);
  EXPECT_EQ(budget.Decide(2, 500, 0, 0), Budget::Verdict::kHold);
  ASSERT_EQ(budget.Rank(2), 1);
  const uint8_t older[] = {1, 2}, newer[] = {3, 4, 5};
  ASSERT_TRUE(budget.Hold(2, 7, 0, older, sizeof older, 500));
  Budget::Held h;
  EXPECT_EQ(budget.NextHeld(Budget::kAllRanks, 0, 0, &h), Budget::Due::kNone);
  // Replaced: the caller counts the older one as dropped.
  EXPECT_TRUE(budget.Discard(2));
  EXPECT_FALSE(budget.Discard(2));
  EXPECT_EQ(budget.Decide(2, 500, 0, 10'000), Budget::Verdict::kHold);
  ASSERT_TRUE(budget.Hold(2, 8, 10'000, newer, sizeof newer, 500));
  // Rank 1 of 2 spends above half the burst, and takes at most half the
  // rest: 2048 + 500 tokens, from the 96 left and 10 kB/s.
  const uint64_t ready = budget.HeldReadyAt();
  EXPECT_NEAR(static_cast<double>(ready), 245'200, 1000);
  EXPECT_EQ(budget.NextHeld(Budget::kAllRanks, 20'000, ready - 2000, &h), Budget::Due::kNone);
  // Not before the ranks above it.
  EXPECT_EQ(budget.NextHeld(1, 20'000, ready, &h), Budget::Due::kNone);
  ASSERT_EQ(budget.NextHeld(Budget::kAllRanks, 20'000, ready, &h), Budget::Due::kSend);
  EXPECT_EQ(h.wire, 2);
  EXPECT_EQ(h.stamp, 8u);
  EXPECT_EQ(h.robotUs, 10'000u);
  EXPECT_EQ(std::vector<uint8_t>(h.payload, h.payload + h.size),
            std::vector<uint8_t>(newer, newer + sizeof newer));
  budget.Release(2, true);
  EXPECT_FALSE(budget.holding());
  // Its tokens were spent: the next one waits again.
  EXPECT_EQ(budget.Decide(2, 500, 0, ready), Budget::Verdict::kHold);
  ASSERT_TRUE(budget.Hold(2, 9, 300'000, older, sizeof older, 500));
  EXPECT_EQ(budget.NextHeld(Budget::kAllRanks, 400'000, ready, &h), Budget::Due::kNone);
  EXPECT_EQ(budget.NextHeld(Budget::kAllRanks, 400'001, ready, &h), Budget::Due::kDrop);
  budget.Release(2, false);
  // The budget taken away, what is held goes at once.
  EXPECT_EQ(budget.Decide(2, 500, 0, ready), Budget::Verdict::kHold);
  ASSERT_TRUE(budget.Hold(2, 10, 400'000, older, sizeof older, 500));
  budget.Set(0);
  EXPECT_EQ(budget.NextHeld(Budget::kAllRanks, 400'000, ready, &h), Budget::Due::kSend);
}

}  // namespace
}  // namespace quorl::hub

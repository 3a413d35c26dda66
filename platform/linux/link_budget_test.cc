/*
 * Feeds made-up socket samples to a LinkBudget and checks the drain rate it learns and the byte
 * budget that follows from it. One test walks a table of cases, adding up each step's increments
 * into the running totals that Sample expects. The other calls Sample directly, to cover a count
 * that goes back and a Reset. Time is passed in as a number, so no clock or socket is involved.
 */
#include "platform/linux/link_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorl {
namespace {

constexpr uint64_t kMs = 1'000'000;

struct Step {
  uint64_t afterMs;  // since the previous sample
  uint64_t acked;    // bytes acknowledged since the previous sample
  bool waiting;
  // At most a sixteenth of the interval may be held back: for 50 ms that is 3.125 ms, so 3 still
  // teaches a rate and 4 does not.
  uint64_t heldByHostMs = 0;  // of the interval, held back by the host's receive window
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  // The first step only sets the baseline, so a case needs at least two steps to learn a rate.
  uint64_t rate;   // bytes per second after the steps
  uint64_t bytes;  // the budget after the steps; 0: no limit
};

TEST(LinkBudget, LearnsTheDrainRateOnlyFromIntervalsWithBytesWaiting) {
  // Worked example: 12'500 bytes in 50 ms are 250'000 bytes per second, and 100 ms of that is
  // 25'000. At 2'000 per second the product is only 200 bytes, so kMinBytes applies.
  const Case cases[] = {
      {"nothing sampled yet", {}, 0, 0},
      {"a fast link where nothing waits is never limited",
       {{0, 0, false}, {50, 5'000'000, false}, {50, 5'000'000, false}, {50, 0, false}}, 0, 0},
      {"bytes waiting at one end of an interval only teach nothing",
       {{0, 0, true}, {50, 12'500, false}, {50, 12'500, true}}, 0, 0},
      {"a 2 Mbit/s link: 100 ms of it",
       {{0, 0, true}, {50, 12'500, true}, {50, 12'500, true}}, 250'000, 25'000},
      {"the rate follows the link halfway per interval",
       {{0, 0, true}, {50, 12'500, true}, {50, 25'000, true}}, 375'000, 37'500},
      {"a crawling link still gets a few blocks",
       {{0, 0, true}, {50, 100, true}}, 2'000, LinkBudget::kMinBytes},
      {"a host that takes nothing keeps the smallest budget, not none",
       {{0, 0, true}, {50, 12'500, true}, {50, 0, true}, {50, 0, true}, {50, 0, true},
        {50, 0, true}, {50, 0, true}, {50, 0, true}, {50, 0, true}, {50, 0, true},
        {50, 0, true}, {50, 0, true}, {50, 0, true}, {50, 0, true}, {50, 0, true},
        {50, 0, true}, {50, 0, true}, {50, 0, true}, {50, 0, true}, {50, 0, true},
        {50, 0, true}},
       1, LinkBudget::kMinBytes},
      {"a host that reads slowly teaches nothing of the link",
       {{0, 0, true}, {50, 12'500, true, 4}, {50, 12'500, true, 50}}, 0, 0},
      {"a host that stops reading leaves the rate learned before",
       {{0, 0, true}, {50, 12'500, true}, {50, 0, true, 50}, {50, 0, true, 50}}, 250'000, 25'000},
      {"a receive window that held back a little does not spoil the interval",
       {{0, 0, true}, {50, 12'500, true, 3}}, 250'000, 25'000},
      {"a sender that ran dry but saw more taken raises the rate",
       {{0, 0, true}, {50, 12'500, true}, {50, 50'000, false}}, 1'000'000, 100'000},
      {"a sender that ran dry and saw less taken leaves the rate",
       {{0, 0, true}, {50, 12'500, true}, {50, 1'000, false}}, 250'000, 25'000},
      {"samples closer than the shortest interval wait for a longer one",
       {{0, 0, true}, {5, 2'000, true}, {45, 10'500, true}}, 250'000, 25'000},
      {"a dry moment inside a short interval spoils the longer one",
       {{0, 0, true}, {5, 0, false}, {45, 12'500, true}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkBudget b;
    // The totals run on across the steps of a case, and each case starts with a new LinkBudget.
    uint64_t now = 1000 * kMs, acked = 0, heldMicros = 0;
    for (const Step& s : c.steps) {
      now += s.afterMs * kMs;
      acked += s.acked;
      heldMicros += s.heldByHostMs * 1000;
      b.Sample(now, acked, heldMicros, s.waiting);
    }
    EXPECT_EQ(b.Rate(), c.rate);
    EXPECT_EQ(b.Bytes(), c.bytes);
  }
}

TEST(LinkBudget, StartsOverOnResetAndWhenTheCountGoesBack) {
  LinkBudget b;
  b.Sample(0, 1'000'000, 0, true);
  b.Sample(50 * kMs, 1'012'500, 0, true);
  ASSERT_EQ(b.Rate(), 250'000u);
  // A count below the last one: another connection's socket. The rate
  // learned stays until an interval of the new count teaches another.
  b.Sample(100 * kMs, 0, 0, true);
  EXPECT_EQ(b.Rate(), 250'000u);
  // 50'000 bytes in 50 ms sample as 1'000'000 per second, averaged with the 250'000 kept from
  // before.
  b.Sample(150 * kMs, 50'000, 0, true);
  EXPECT_EQ(b.Rate(), 625'000u);
  b.Reset();
  // A rate of 0 means unknown, so Bytes returns 0 for no limit instead of raising it to kMinBytes.
  EXPECT_EQ(b.Rate(), 0u);
  EXPECT_EQ(b.Bytes(), 0u);
}

}  // namespace
}  // namespace quorl

/*
 * Feeds RobotClock simulated records with chosen delivery delays and checks the difference it
 * settles on, the times it derives and the forgetting of old records. Local time is a plain
 * variable, so the results do not depend on the real clock.
 */
#include "apps/hub/robot_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorl::hub {
namespace {

// Records of a robot clock that reads local + trueUs, each arriving its
// delay after it was read, one a second.
struct Case {
  const char* what;
  bool loopback;
  int64_t trueUs;
  std::vector<int64_t> delaysUs;
  // Normally trueUs minus the smallest delay; 0 where the clock is taken to be shared.
  int64_t expectedUs;  // the difference used
};

TEST(HubRobotClock, TheLeastDelayedRecordPlacesTheClockAndASharedClockIsExact) {
  const Case cases[] = {
      {"another machine, days ahead", false, 3 * 86'400'000'000LL, {300, 40, 900}, 3 * 86'400'000'000LL - 40},
      {"another machine, behind", false, -7'000'000, {500, 120, 75, 2000}, -7'000'000 - 75},
      {"this machine's clock", true, 0, {300, 40, 900}, 0},
      {"this machine's clock, not over loopback", false, 0, {300, 40, 900}, -40},
      {"loopback, a clock ahead (another namespace)", true, 2'000'000, {60, 30}, 2'000'000 - 30},
      {"loopback, a clock far behind", true, -5'000'000, {60, 30}, -5'000'000 - 30},
  };
  for (const Case& c : cases) {
    RobotClock clock(c.loopback);
    EXPECT_FALSE(clock.known()) << c.what;
    int64_t local = 1'000'000'000'000;
    for (int64_t delay : c.delaysUs) {
      const int64_t readAt = local;
      local += delay;
      clock.OnRecord(static_cast<uint64_t>(readAt + c.trueUs), 1'798'000'000'000'000'000 + readAt * 1000,
                     local);
      // Takes the delay back out, so that readings stay exactly one second apart whatever the
      // delays.
      local += 1'000'000 - delay;
    }
    ASSERT_TRUE(clock.known()) << c.what;
    EXPECT_EQ(clock.differenceUs(), c.expectedUs) << c.what;
    EXPECT_EQ(clock.MonoAt(local), static_cast<uint64_t>(local + c.expectedUs)) << c.what;
  }
}

TEST(HubRobotClock, OldRecordsLeaveTheWindowAndUtcFollowsTheLatestRecord) {
  RobotClock clock(false);
  int64_t local = 10'000'000;
  const int64_t trueUs = 1'000'000;
  const auto record = [&](int64_t delay, int64_t utcNs) {
    clock.OnRecord(static_cast<uint64_t>(local + trueUs), utcNs, local + delay);
    local += 1'000'000;
  };
  // This record and the 63 of the loop fill the ring exactly, so the 10 us delay still decides;
  // one more record overwrites it.
  record(10, 5'000'000'000);
  for (size_t i = 1; i < RobotClock::kRecords; ++i) record(500, 5'000'000'000);
  EXPECT_EQ(clock.differenceUs(), trueUs - 10);
  record(500, 5'000'000'000);  // the 10 us record is the oldest and goes
  EXPECT_EQ(clock.differenceUs(), trueUs - 500);
  // The robot's UTC stepped: the latest record's counts, carried forward.
  const uint64_t lastMono = static_cast<uint64_t>(local + trueUs);
  record(500, 9'000'000'000);
  const int64_t at = local + 250'000;
  EXPECT_EQ(clock.MonoAt(at), static_cast<uint64_t>(at + trueUs - 500));
  // The record was read at lastMono and `at` is 1.25 s later; less the 500 us of delay, UTC moves
  // on by 1'249'500 us, to 10'249'500'000 ns.
  EXPECT_EQ(clock.UtcNsAt(at),
            9'000'000'000 + static_cast<int64_t>(clock.MonoAt(at) - lastMono) * 1000);
  clock.Reset();
  EXPECT_FALSE(clock.known());
}

}  // namespace
}  // namespace quorl::hub

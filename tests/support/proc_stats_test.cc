/*
 * Checks the /proc parsers and the percentage arithmetic on fixed input, then SampleProcess on
 * real processes. The fixed cases need no particular machine state, while the live ones sample the
 * test's own process and a child that has already been reaped.
 */
#include "tests/support/proc_stats.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorl::support {
namespace {

// In the first case the eleven fields from S to the third 0 after 310 are skipped, leaving 150 +
// 25 = 175.
TEST(ParseStatCpuTicks, AddsUtimeAndStimeCountedFromTheLastParenthesis) {
  struct Case {
    const char* stat;
    bool ok;
    int64_t ticks;
  } cases[] = {
      {"4242 (quorl) S 1 4242 4242 0 -1 4194560 310 0 0 0 150 25 0 0 20 0 1 0 99 1000 200", true,
       175},
      // A command name may hold spaces and ')' itself.
      {"7 (a) b (c) R 1 7 7 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 5 100 20", true, 7},
      {"7 (x) R 1 7 7 0 -1 0 0 0 0 0 3", false, 0},  // ends before stime
      {"7 (x) R 1 7 7 0 -1 0 0 0 0 0 u 4", false, 0},
      {"7 x R 1 7 7 0 -1 0 0 0 0 0 3 4", false, 0},  // no parenthesis
      {"", false, 0},
  };
  for (const Case& c : cases) {
    int64_t ticks = -1;
    EXPECT_EQ(ParseStatCpuTicks(c.stat, &ticks), c.ok) << c.stat;
    if (c.ok) {
      EXPECT_EQ(ticks, c.ticks) << c.stat;
    }
  }
}

TEST(ParseStatusRssKb, ReadsTheVmRssLineOnly) {
  int64_t kb = -1;
  // VmHWM comes first with another number, so taking the first kB line would give 9999.
  EXPECT_TRUE(ParseStatusRssKb("Name:\tquorl\nVmHWM:\t    9999 kB\nVmRSS:\t    1234 kB\n", &kb));
  EXPECT_EQ(kb, 1234);
  EXPECT_TRUE(ParseStatusRssKb("VmRSS: 77 kB", &kb));  // last line without line end
  EXPECT_EQ(kb, 77);
  EXPECT_FALSE(ParseStatusRssKb("Name:\tkthreadd\nState:\tS (sleeping)\n", &kb));
  // The key is there but no digits follow it, which must fail rather than read as 0.
  EXPECT_FALSE(ParseStatusRssKb("VmRSS:\t kB\n", &kb));
  EXPECT_TRUE(ParseStatusKb("VmRSS:\t 50 kB\nRssAnon:\t    12 kB\nRssShmem:\t 38 kB\n", "RssAnon:", &kb));
  EXPECT_EQ(kb, 12);
}

TEST(CpuPercent, IsCpuTimeOverWallTime) {
  ProcSample a{100, 1'000'000'000, 0};
  ProcSample b{150, 2'000'000'000, 0};
  EXPECT_DOUBLE_EQ(CpuPercent(a, b, 100), 50.0);
  ProcSample c{400, 2'000'000'000, 0};  // three CPUs busy for that second
  EXPECT_DOUBLE_EQ(CpuPercent(a, c, 100), 300.0);
  EXPECT_DOUBLE_EQ(CpuPercent(a, a, 100), 0.0);  // no time passed
}

TEST(SampleProcess, SeesTheCpuTimeAndMemoryOfALiveProcess) {
  ProcSample before, after;
  ASSERT_TRUE(SampleProcess(getpid(), &before));
  EXPECT_GT(before.rssKb, 0);
  // Spin until the kernel has charged a few ticks, for at most 5 s.
  volatile uint64_t sink = 0;
  // The time bound ends the loop even if no ticks are charged; the check after it then reports the
  // shortfall.
  do {
    for (int i = 0; i < 1000000; ++i) sink = sink + i;
    ASSERT_TRUE(SampleProcess(getpid(), &after));
  } while (after.cpuTicks - before.cpuTicks < 5 && after.nanos - before.nanos < 5'000'000'000);
  EXPECT_GE(after.cpuTicks - before.cpuTicks, 5);
  EXPECT_GT(CpuPercent(before, after), 0.0);
}

TEST(SampleProcess, FailsForAProcessThatIsGone) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  // Reaping comes first because an unreaped child stays a zombie, whose /proc entry still exists.
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  ProcSample s;
  EXPECT_FALSE(SampleProcess(pid, &s));
}

}  // namespace
}  // namespace quorl::support

// CPU time and resident memory of a process, read from /proc, for the
// benchmark's daemon_cpu_pct= and daemon_rss_kb= figures.
//
// CPU use over an interval is the growth of utime + stime (all threads of
// the process, in clock ticks, usually 10 ms each) divided by the wall time
// between two samples. Over a 2 s interval one tick is 0.5 %, so intervals
// shorter than about a second give coarse figures.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace quorl::support {

// The text of /proc/<pid>/stat: utime + stime in clock ticks. The command
// name in parentheses may hold spaces and ')' itself, so fields are counted
// from the last ')'. False when the text is malformed.
bool ParseStatCpuTicks(std::string_view stat, int64_t* ticks);

// The text of /proc/<pid>/status: the line of `key` ("VmRSS:", "RssAnon:"),
// in kB. False when absent (a kernel thread, a zombie) or malformed.
bool ParseStatusKb(std::string_view status, std::string_view key, int64_t* kb);
inline bool ParseStatusRssKb(std::string_view status, int64_t* kb) {
  return ParseStatusKb(status, "VmRSS:", kb);
}

struct ProcSample {
  int64_t cpuTicks = 0;  // utime + stime
  int64_t nanos = 0;     // CLOCK_MONOTONIC when read
  int64_t rssKb = 0;
  // The part of rssKb that is the process's private memory (heap, stacks),
  // without the shared regions it maps; 0 where the kernel does not say.
  int64_t rssAnonKb = 0;
};

// Reads the process's counters now. False when the process is gone or /proc
// could not be read.
bool SampleProcess(pid_t pid, ProcSample* sample);

// Percent of one CPU used between two samples of one process; above 100 for
// a process that kept several CPUs busy. 0 when no time passed.
double CpuPercent(const ProcSample& before, const ProcSample& after);
double CpuPercent(const ProcSample& before, const ProcSample& after, int64_t ticksPerSecond);

}  // namespace quorl::support

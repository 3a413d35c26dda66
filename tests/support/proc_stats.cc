/*
 * Turns /proc text into CPU and memory figures for one process. SampleProcess stamps the time,
 * reads stat and then status whole, and hands each text to parsers that open no files themselves,
 * so literal text can exercise them. CpuPercent then compares two samples, the earlier one first.
 * Nothing is kept between calls.
 */
#include "tests/support/proc_stats.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

namespace quorl::support {
namespace {

// Skips spaces, then parses one unsigned decimal field and moves past it.
bool NextField(std::string_view& s, int64_t* value) {
  size_t start = s.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  s.remove_prefix(start);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *value);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

// Steps over a field unparsed, since the state is a letter. The space behind it stays for the next
// call to skip.
bool SkipField(std::string_view& s) {
  size_t start = s.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  size_t end = s.find(' ', start);
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  return true;
}

bool ReadFile(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace

bool ParseStatCpuTicks(std::string_view stat, int64_t* ticks) {
  size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return false;
  std::string_view s = stat.substr(paren + 1);
  // After the name: state ppid pgrp session tty_nr tpgid flags minflt
  // cminflt majflt cmajflt, then utime and stime.
  for (int i = 0; i < 11; ++i) {
    if (!SkipField(s)) return false;
  }
  // Both must parse before *ticks is written, so a failure leaves the caller's value alone.
  int64_t utime, stime;
  if (!NextField(s, &utime) || !NextField(s, &stime)) return false;
  *ticks = utime + stime;
  return true;
}

bool ParseStatusKb(std::string_view status, std::string_view kKey, int64_t* kb) {
  for (size_t pos = 0; pos < status.size();) {
    size_t eol = status.find('\n', pos);
    std::string_view line = status.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    pos = eol == std::string_view::npos ? status.size() : eol + 1;
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    // NextField skips spaces but not tabs, so both go here. On an all-blank rest the search gives
    // npos, and the clamp keeps remove_prefix within the line.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    return NextField(line, kb);
  }
  return false;
}

bool SampleProcess(pid_t pid, ProcSample* sample) {
  std::string base = "/proc/" + std::to_string(pid), text;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  sample->nanos = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  if (!ReadFile(base + "/stat", &text) || !ParseStatCpuTicks(text, &sample->cpuTicks)) {
    return false;
  }
  sample->rssKb = 0;
  sample->rssAnonKb = 0;
  if (!ReadFile(base + "/status", &text) || !ParseStatusRssKb(text, &sample->rssKb)) return false;
  // The result is ignored on purpose: without this line rssAnonKb keeps the 0 set above.
  ParseStatusKb(text, "RssAnon:", &sample->rssAnonKb);
  return true;
}

double CpuPercent(const ProcSample& before, const ProcSample& after, int64_t ticksPerSecond) {
  int64_t nanos = after.nanos - before.nanos;
  if (nanos <= 0 || ticksPerSecond <= 0) return 0;
  // 50 ticks at 100 per second are 0.5 s of CPU; over 1 s of wall time that gives 50.
  double cpuSeconds = static_cast<double>(after.cpuTicks - before.cpuTicks) / ticksPerSecond;
  return 100.0 * cpuSeconds / (static_cast<double>(nanos) / 1e9);
}

double CpuPercent(const ProcSample& before, const ProcSample& after) {
  return CpuPercent(before, after, sysconf(_SC_CLK_TCK));
}

}  // namespace quorl::support

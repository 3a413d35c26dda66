#include "platform/syslog.h"

#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/linux/syslog_linux.h"

namespace quorl {

namespace {

std::mutex sinkMutex;
LogSink sink;  // empty: the default, standard error
std::atomic<bool> verbose{false};

void WriteToStderr(int, std::string_view line) {
  // One writev per line, so that lines of several processes do not mix.
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
  ssize_t n = writev(STDERR_FILENO, parts, 2);
  (void)n;  // nowhere left to report a failing log
}

bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Escapes `text` into `out` (room for kLogLineMax characters); an escape is
// never cut in half. Returns the length written.
size_t EscapeLine(std::string_view text, char* out) {
  static const char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (unsigned char c : text) {
    if (Printable(c)) {
      if (n + 1 > kLogLineMax) break;
      out[n++] = static_cast<char>(c);
    } else {
      if (n + 4 > kLogLineMax) break;
      out[n++] = '\\';
      out[n++] = 'x';
      out[n++] = kHex[c >> 4];
      out[n++] = kHex[c & 0xf];
    }
  }
  return n;
}

// The line being written to the routed stdout. The stream calls its write
// function under its own lock, so one line is built at a time.
char consoleLine[kLogLineMax];
size_t consoleFill = 0;

void FlushConsoleLine() {
  SystemLogPrint(kLogConsole, "%.*s", static_cast<int>(consoleFill), consoleLine);
  consoleFill = 0;
}

ssize_t WriteConsole(void*, const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      FlushConsoleLine();
      continue;
    }
    if (consoleFill == sizeof consoleLine) FlushConsoleLine();  // an overlong line goes in parts
    consoleLine[consoleFill++] = data[i];
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

void SystemLogPrint(int priority, const char* format, ...) {
  if (priority < kLogError && !verbose.load(std::memory_order_relaxed)) return;

  // Room for the longest line plus its line end, which callers often give
  // and which the sink supplies itself.
  char raw[kLogLineMax + 3];
  va_list args;
  va_start(args, format);
  int len = std::vsnprintf(raw, sizeof raw, format, args);
  va_end(args);
  if (len < 0) return;
  size_t size = std::min(static_cast<size_t>(len), sizeof raw - 1);
  while (size > 0 && (raw[size - 1] == '\n' || raw[size - 1] == '\r')) --size;

  char line[kLogLineMax];
  size_t n = EscapeLine(std::string_view(raw, size), line);

  std::lock_guard<std::mutex> lock(sinkMutex);
  if (sink) {
    sink(priority, std::string_view(line, n));
  } else {
    WriteToStderr(priority, std::string_view(line, n));
  }
}

void SetLogSink(LogSink newSink) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  sink = std::move(newSink);
}

void SetLogVerbose(bool on) { verbose.store(on, std::memory_order_relaxed); }

void UseSyslog(const char* ident) {
  // openlog keeps the pointer, so the name lives here.
  static char name[64];
  std::snprintf(name, sizeof name, "%s", ident != nullptr ? ident : "quorl");
  openlog(name, LOG_PID | LOG_NDELAY, LOG_DAEMON);
  SetLogSink([](int priority, std::string_view line) {
    const int level = priority == kLogConsole ? LOG_NOTICE
                      : priority >= kLogError   ? LOG_ERR
                                                : LOG_INFO;
    syslog(level, "%.*s", static_cast<int>(line.size()), line.data());
  });
}

bool RouteStdoutToLog() {
  cookie_io_functions_t io{};
  io.write = WriteConsole;
  FILE* routed = fopencookie(nullptr, "w", io);
  if (routed == nullptr) return false;
  setvbuf(routed, nullptr, _IOLBF, 0);
  std::fflush(stdout);
  stdout = routed;
  return true;
}

}  // namespace quorl

// The system log: one line per call.
//
// Lines are cut to 243 characters and their non-printable bytes escaped.
// Priority-1 lines (errors) always go out; ordinary lines (-2) only when the
// log is verbose.
#pragma once

#include <functional>
#include <string_view>

namespace quorl {

constexpr int kLogError = 1;
constexpr int kLogPlain = -2;
constexpr size_t kLogLineMax = 243;

// printf conventions.
void SystemLogPrint(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Where lines go. The default sink writes to standard error; an empty sink
// restores it. A sink gets the finished line (at most kLogLineMax characters,
// no line end) and is called under a lock, so it must not log itself.
// Priorities of kLogError and above always go out; lower ones only when the
// log is verbose. A line end that ends the formatted text is dropped.
using LogSink = std::function<void(int priority, std::string_view line)>;
void SetLogSink(LogSink sink);
void SetLogVerbose(bool verbose);

}  // namespace quorl

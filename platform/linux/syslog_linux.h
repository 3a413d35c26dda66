// The system log on Linux: standard error by default, syslog(3) on request.
#pragma once

#include "platform/syslog.h"

namespace quorl {

// The priority of console lines routed by RouteStdoutToLog: like errors they
// always go out; syslog gets them as LOG_NOTICE.
constexpr int kLogConsole = kLogError + 1;

// Sends every later SystemLogPrint line to syslog(3) under `ident` (copied),
// errors as LOG_ERR and ordinary lines as LOG_INFO. Call on start-up, before
// lines are printed from more than one thread.
void UseSyslog(const char* ident);

}  // namespace quorl

namespace quorl {

// Replaces the stdio stream stdout with one that sends each line written to
// it to the log (SystemLogPrint at kLogConsole), so that a daemon that logs
// to syslog prints nothing on its standard output, while the module's
// console lines ("problem reading file ...") still reach someone. Flushes
// the old stream first and leaves its descriptor open. Call on start-up,
// before other threads print. False when the stream cannot be made.
bool RouteStdoutToLog();

}  // namespace quorl

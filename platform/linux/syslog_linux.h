// The system log on Linux: standard error by default, syslog(3) on request.
#pragma once

namespace quorl {

// Sends every later SystemLogPrint line to syslog(3) under `ident` (copied),
// errors as LOG_ERR and ordinary lines as LOG_INFO. Call on start-up, before
// lines are printed from more than one thread.
void UseSyslog(const char* ident);

}  // namespace quorl

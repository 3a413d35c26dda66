// The two ways quorl-recv gets its bytes: from the daemon (live) or from a
// recording (replay). Both drive one Intake and return an exit status.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

#include "host/daemon_client.h"
#include "tools/recv/options.h"
#include "tools/recv/intake.h"
#include "tools/recv/sinks.h"

namespace quorl::recv {

// Set by the SIGINT and SIGTERM handlers; the run ends as if done.
extern volatile std::sig_atomic_t stopRequested;

// What a run needs besides its source of bytes.
class RunContext {
 public:
  RunContext(const Options& options, Intake* session, PacketSink* sink, std::FILE* out,
             Clock::time_point start);

  const Options& options() const { return options_; }
  Intake& session() { return *session_; }
  PacketSink& sink() { return *sink_; }

  // Whether the run should end now: a signal or --duration.
  bool Stopping(Clock::time_point now) const;
  // The time until the next tick or the end of --duration, whichever comes
  // first, in milliseconds (at least 1, at most 1000).
  int WaitMillis(Clock::time_point now) const;
  // Ticks the sink when a second has passed since the last tick.
  void MaybeTick(Clock::time_point now);

  // Flushes the output and turns an Intake result into an exit status, or
  // -1 to go on. Reports errors on stderr.
  int Settle(Intake::Result result);

  // A status line on stderr, unless --quiet; an error line always.
  void Status(const std::string& line) const;
  void Error(const std::string& line) const;

 private:
  const Options& options_;
  Intake* session_;
  PacketSink* sink_;
  std::FILE* out_;
  Clock::time_point deadline_, nextTick_;
};

int RunLive(RunContext* context);
int RunReplay(RunContext* context);

// Microseconds since the Unix epoch.
using host::WallMicros;

}  // namespace quorl::recv

// quorl-recv --nats: a fleet's telemetry from NATS JetStream (the messages
// of quorl-uplink), into the same sinks as a daemon's connection, every row
// keyed by its robot.
#pragma once

#include "tools/recv/options.h"
#include "tools/recv/sinks.h"

namespace quorl::recv {

// Reads until --count, --duration or a signal; returns an exit status:
// 0 done, 1 the server could not be reached, refused the credentials or has
// no such stream, or the connection was closed.
int RunNats(const Options& options, PacketSink* sink, std::FILE* out, Clock::time_point start);

}  // namespace quorl::recv

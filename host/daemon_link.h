// Connecting to a daemon as its host, for the host tools (quorl-recv, the
// bridge, the uplink): the address resolved, the connect bounded in time
// and stoppable, and keep-alive probes on the socket, because the stream is
// one-way and nothing else would notice a daemon that vanished without
// closing (the robot lost power or left the network).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quorl::host {

// Microseconds since the Unix epoch: when bytes were received.
uint64_t WallMicros();

// After 5 s without traffic, a probe every 2 s; 3 unanswered end the
// connection.
void EnableKeepAlive(int fd);

// Connects to `host`:`port` (any address family the name resolves to) and
// returns the socket, non-blocking, with keep-alive probes; or -1. Between
// its waits it asks `waitMs` how long the next one may be, in milliseconds;
// a negative answer gives up (the caller is stopping). On failure either
// *resolveError says why the name did not resolve, or *err holds the errno
// of the last address tried (ETIMEDOUT once `timeout` passed or the caller
// gave up), for the caller to phrase.
int ConnectToDaemon(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                    const std::function<int()>& waitMs, int* err, std::string* resolveError);

// The reason a connect to the daemon failed, for a user: strerror(err),
// and for a refused connect the hint that no daemon listens there (a daemon
// that serves another host still accepts, and then closes).
std::string ConnectFailure(int err);

// Why a connection the daemon ended before its first byte was lost: the
// daemon serves one host at a time and turns any other away so.
inline constexpr const char* kTurnedAway =
    "closed before its first byte (another host is connected)";

}  // namespace quorl::host

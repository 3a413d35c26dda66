// The client's end of the bus (bus/protocol.h), for producers and readers.
//
// Plain calls on a descriptor that the caller owns; nothing here keeps state.
// None of them raises SIGPIPE (MSG_NOSIGNAL) and all retry on EINTR.
//
// Thread safety: as the descriptor's; use one connection from one thread.
#pragma once

#include <cstdint>
#include <string>

#include "bus/protocol.h"

namespace quorl::bus {

// The default socket path: $XDG_RUNTIME_DIR/quorl/bus.sock, else
// /tmp/quorl-<uid>/bus.sock.
std::string DefaultPath();

// A non-blocking, close-on-exec SOCK_SEQPACKET connection to the socket at
// `path` (the default path when empty). -1 when no daemon listens there,
// with *error naming the path and the reason.
int Connect(const std::string& path, std::string* error);

// Sends one request; `passFd`, when not -1, travels along as SCM_RIGHTS.
// Never blocks. False, with *error, when the message could not be queued
// (EAGAIN counts as a failure: a wake-up that cannot be sent is dropped).
bool Send(int fd, const Request& request, int passFd, std::string* error);

enum class ReceiveResult {
  kReply,    // *reply filled; *passedFd is the descriptor that came with it, or -1
  kNothing,  // no message within the time
  kClosed,   // the daemon hung up
  kBad,      // a message that is not a reply (dropped) or a failed recvmsg
};

// Waits at most `timeoutMs` (0: only looks) for the next message. Every
// descriptor that arrives besides the first one is closed. The caller owns
// *passedFd.
ReceiveResult Receive(int fd, int timeoutMs, Reply* reply, int* passedFd, std::string* error);

// Send, then Receive until a reply of the same kind (other messages are
// dropped) or `timeoutMs` in all. True with *reply (whose status may be an
// error) and *passedFd; false, with *error, on time-out or hang-up.
bool Call(int fd, const Request& request, int passFd, int timeoutMs, Reply* reply, int* passedFd,
          std::string* error);

}  // namespace quorl::bus

// The client's end of the bus (bus/protocol.h), for producers and readers.
//
// Plain calls on a descriptor that the caller owns; nothing here keeps state.
// None of them raises SIGPIPE (MSG_NOSIGNAL) and all retry on EINTR.
//
// Thread safety: as the descriptor's; use one connection from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "bus/protocol.h"

namespace quorl::bus {

// The default socket path: $XDG_RUNTIME_DIR/quorl/bus.sock, else
// /tmp/quorl-<uid>/bus.sock.
std::string DefaultPath();

// Whom a bus end trusts: this process's effective user, or root.
bool TrustedUid(uid_t uid);

// True when this process is in group `gid` (its effective or a
// supplementary group).
bool InGroup(gid_t gid);

// Checks that the directory holding the socket at `path` can be trusted
// with a writable region: a real directory (a symbolic link is refused, not
// followed) that belongs to a trusted user and that neither group nor
// others can write. (A sticky directory such as /tmp is not enough: anyone
// may create a socket in it.) True with the socket's name in *name; false
// with the reason in *error (naming the directory, not the path) and
// *missing set when the directory does not exist (nothing untrusted found,
// just nothing there yet).
//
// With `sharedOwner` (a client's check), a directory of another user is
// trusted too when this process is in the directory's group and the
// directory lies where only root or this user could have made it (every
// directory above belongs to one of them; the parent is writable by nobody
// else, those further up only when sticky): a bus that its owner shares
// with a group (a service's in /run, on a packaged robot). *sharedOwner
// is then that user, whom the socket file and the listener must be too;
// otherwise it is left alone. The daemon's own check passes null: it serves
// only from a directory of its own user or root.
//
// With `dirFd`, the directory is opened (O_PATH, close-on-exec) and the
// checks look at what was opened; *dirFd is then the caller's to close, and
// PinnedPath reaches the socket through it.
bool CheckBusDirectory(const std::string& path, int* dirFd, std::string* name, bool* missing,
                       std::string* error, uid_t* sharedOwner = nullptr);

// "/proc/self/fd/<dirFd>/<name>": the name resolved in the directory that
// was opened and checked, whatever has been renamed on the way to it since.
std::string PinnedPath(int dirFd, const std::string& name);

// A non-blocking, close-on-exec SOCK_SEQPACKET connection to the socket at
// `path` (the default path when empty), made only to a daemon that can be
// trusted: the directory as CheckBusDirectory checks it (a shared one
// included), the socket file a socket of a trusted user, and the listening
// process (SO_PEERCRED) running as a trusted user; in a shared directory,
// the directory's owner counts as trusted for the socket and the listener.
// -1 with *error naming the path and the reason, either "no daemon at
// PATH: ..." (nothing listens) or "refusing the bus at PATH: ..."
// (something that must not be given a region).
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

// Asks the daemon at `path` (the default path when empty) whether a host is
// connected (kHostState), on a connection of its own, made and closed here,
// waiting at most `timeoutMs` for the answer. 1 a host is connected, 0 none;
// -1 with *error when there is no daemon, an untrusted one, or one that
// cannot tell.
int AskHostConnected(const std::string& path, int timeoutMs, std::string* error);

}  // namespace quorl::bus

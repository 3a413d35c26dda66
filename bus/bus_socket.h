// The daemon's listening socket on the bus path, made safe to share a
// machine with other users and with an earlier daemon.
#pragma once

#include <string>

namespace quorl::bus {

// Creates the directory of `path` (mode 0700 for its last component; an
// existing one must belong to this user and not be writable by others,
// unless it is sticky like /tmp), replaces a socket file that nobody listens
// on any more, leaves a live socket or any other kind of file alone, and
// binds and listens on a non-blocking, close-on-exec SOCK_SEQPACKET socket
// whose file is mode 0600 from its first moment. The descriptor, or -1 with
// *error saying why.
int BindSocket(const std::string& path, std::string* error);

}  // namespace quorl::bus

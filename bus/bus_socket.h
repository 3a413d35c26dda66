// The daemon's listening socket on the bus path, made safe to share a
// machine with other users and with an earlier daemon.
#pragma once

#include <string>

namespace quorl::bus {

// Binds and listens on a non-blocking, close-on-exec SOCK_SEQPACKET socket
// at `path`, whose file is mode 0600 from its first moment. When the
// directory lets its group enter it and others not (a service's directory,
// 0750), the socket is then given to that group, mode 0660: the group's
// members may publish.
//
// The socket's directory is created (mode 0700) when it is missing and its
// own parent exists; nothing further up is ever created. Whether found or
// made, the directory must then pass the client's checks (CheckBusDirectory:
// a real directory, never a symbolic link, of this user or root, writable by
// nobody else), and everything after that happens through the directory
// that was checked. A socket file that nobody listens on any more is
// replaced; a live one, or any other kind of file, is left alone.
//
// The descriptor, or -1 with *error saying why (naming the path) and, with
// `served`, *served true when that is a live daemon on the socket.
int BindSocket(const std::string& path, std::string* error, bool* served = nullptr);

// True when a process accepts connections on the socket at `path` right now
// (a connection succeeds, or the backlog is full). The connection made to
// find out is closed at once without a word.
bool DaemonAnswers(const std::string& path);

// For a path that the user chose rather than the default one: the
// directory that is to hold the socket must exist already, since a missing
// one is more likely a typing error than a wish. False, with *error, when
// it does not.
bool ChosenDirectoryExists(const std::string& path, std::string* error);

}  // namespace quorl::bus

/*
 * Finds the daemon's socket, decides whether it may be talked to, and exchanges fixed-size
 * requests and replies with it. Connect runs the checks from the outside in: the directory, then
 * the socket file, then the credentials of the process that listens, and a failure at any stage
 * ends it with a reason. Send and Receive each move one message, with a descriptor alongside if
 * there is one. Call joins them under a single deadline, and AskHostConnected wraps one Call in a
 * connection of its own. Failures are reported as text through *error, and the text is built
 * before any cleanup that could change errno.
 */
#include "bus/bus_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bus/socket_io.h"

namespace quorl::bus {

namespace {

std::string Errno(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Monotonic, so setting the wall clock neither shortens nor stretches a deadline computed from it.
int64_t NowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

std::string Owner(uid_t uid) {
  return "uid " + std::to_string(uid) + ", not this user (uid " + std::to_string(geteuid()) +
         ") or root";
}

std::string Octal(mode_t mode) {
  char text[8];
  // The mask leaves at most four octal digits, so the text and its terminator fit in 8 bytes: a
  // directory of mode 1777 prints as "1777", one of 755 as "0755".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A shared directory is trusted only where nobody else could have put it:
// every directory above it belongs to root or this user, its parent is
// writable by neither group nor others, and those further up by nobody else
// unless sticky (where only an entry's owner may move it). In /tmp, say,
// anyone may make a directory and share it with a group. Empty when the
// chain holds, else why not.
std::string UnguardedAbove(const std::string& dir) {
  // Resolving links first makes the walk below climb the real parents, not the ones the spelling
  // of the path suggests. The result is allocated by realpath and freed here.
  char* resolved = realpath(dir.c_str(), nullptr);
  if (resolved == nullptr)
    return "its path cannot be resolved: " + std::string(std::strerror(errno));
  std::string at = resolved;
  std::free(resolved);
  bool parent = true;
  // Starts one level above `dir`, whose own owner and mode the caller has already checked, and
  // ends once "/" has been checked too. For /run/quorl it looks at /run and then at /.
  while (at != "/") {
    const size_t slash = at.rfind('/');
    at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
    struct stat st;
    if (stat(at.c_str(), &st) != 0) return at + " above it: " + std::strerror(errno);
    if (!TrustedUid(st.st_uid)) return at + " above it belongs to " + Owner(st.st_uid);
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    // The sticky bit excuses a writable directory further up but not the direct parent. With /tmp
    // at mode 1777, /tmp/a is refused, while /tmp/a/b passes this test at /tmp if /tmp/a itself is
    // writable by its owner alone.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parent || !sticky)) {
      return at + " above it can be written by group or others (mode " + Octal(st.st_mode) + ")";
    }
    parent = false;
  }
  return "";
}

}  // namespace

bool TrustedUid(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool InGroup(gid_t gid) {
  if (getegid() == gid) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  // If the group list has grown since it was counted, this returns -1, the loop does not run and
  // the answer is false.
  const int got = getgroups(n, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

bool CheckBusDirectory(const std::string& path, int* dirFd, std::string* name, bool* missing,
                       std::string* error, uid_t* sharedOwner) {
  *missing = false;
  // Splits at the last slash: "bus.sock" gives "." and "bus.sock", "/bus.sock" gives "/" and
  // "bus.sock".
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in a slash leaves an empty name, and "." or ".." would lead to a directory
  // instead of an entry in the one being checked.
  if (name->empty() || *name == "." || *name == "..") {
    *error = path + " does not name a socket file";
    return false;
  }
  struct stat st;
  int fd = -1;
  if (dirFd != nullptr) {
    // O_NOFOLLOW: a link at `dir` fails here (ELOOP, or ENOTDIR with
    // O_DIRECTORY) and is described from lstat below.
    fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  const bool found =
      dirFd != nullptr ? fd >= 0 && fstat(fd, &st) == 0 : lstat(dir.c_str(), &st) == 0;
  if (!found) {
    // Saved at once, because the lstat below may overwrite errno.
    const int err = errno;
    if (err == ENOENT) {
      *missing = true;
      *error = "the directory " + dir + " does not exist";
    } else if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      *error = dir + " is a symbolic link, not a directory";
    } else {
      *error = "the directory " + dir + ": " + std::strerror(err);
    }
  } else if (S_ISLNK(st.st_mode)) {
    *error = dir + " is a symbolic link, not a directory";
  } else if (!S_ISDIR(st.st_mode)) {
    *error = dir + " is not a directory";
  } else if (!TrustedUid(st.st_uid) && sharedOwner == nullptr) {
    *error = "the directory " + dir + " belongs to " + Owner(st.st_uid);
  } else if (!TrustedUid(st.st_uid) && !InGroup(st.st_gid)) {
    *error = "the directory " + dir + " belongs to " + Owner(st.st_uid) +
             ", and this user is not in its group (gid " + std::to_string(st.st_gid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = "the directory " + dir + " can be written by group or others (mode " +
             Octal(st.st_mode) + ")";
  } else if (const std::string why = TrustedUid(st.st_uid) ? "" : UnguardedAbove(dir);
             !why.empty()) {
    *error = "the directory " + dir + " (of uid " + std::to_string(st.st_uid) +
             ") is shared with its group, but " + why;
  } else {
    // sharedOwner cannot be null here: an untrusted owner without it was refused in the chain
    // above. It is written on success alone, so a failed check leaves the caller's value as it
    // was.
    if (!TrustedUid(st.st_uid)) *sharedOwner = st.st_uid;
    if (dirFd != nullptr) *dirFd = fd;
    return true;
  }
  // On failure the descriptor stays ours and is closed; *dirFd has not been touched.
  if (fd >= 0) close(fd);
  return false;
}

// The path holds only while dirFd stays open, and only within this process, since /proc/self
// refers to whoever looks it up.
std::string PinnedPath(int dirFd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

std::string DefaultPath() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset; otherwise the path would become /quorl/bus.sock at the
  // root.
  if (xdg != nullptr && xdg[0] != '\0') return std::string(xdg) + "/quorl/bus.sock";
  return "/tmp/quorl-" + std::to_string(getuid()) + "/bus.sock";
}

int Connect(const std::string& path, std::string* error) {
  const std::string where = path.empty() ? DefaultPath() : path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A length equal to the array is refused as well, which keeps a byte for the terminator. The
  // copy below leaves that out and relies on addr having been zeroed.
  if (where.size() >= sizeof addr.sun_path) {
    *error = "bus path " + where + " is too long";
    return -1;
  }
  std::memcpy(addr.sun_path, where.c_str(), where.size());
  // Checked by name, so that a client needs no descriptor beyond its
  // socket: whatever happens to the path between the checks and the
  // connect, the listener's credentials below are what decide.
  std::string name;
  bool missing;
  // A shared directory's owner is whom the socket and the listener must be.
  uid_t owner = geteuid();
  // Captures owner by reference because CheckBusDirectory may fill it in afterwards. Until then it
  // is this user, who is trusted anyway, so an unshared directory widens nothing.
  const auto trusted = [&owner](uid_t uid) { return TrustedUid(uid) || uid == owner; };
  if (!CheckBusDirectory(where, nullptr, &name, &missing, error, &owner)) {
    *error = (missing ? "no daemon at " : "refusing the bus at ") + where + ": " + *error;
    return -1;
  }
  struct stat st;
  // lstat, so that a symbolic link under the socket's name is seen as a link and refused as not a
  // socket.
  if (lstat(where.c_str(), &st) != 0) {
    *error = "no daemon at " + where + ": " + std::strerror(errno);
    return -1;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *error = "refusing the bus at " + where + ": it is not a socket";
    return -1;
  }
  if (!trusted(st.st_uid)) {
    *error = "refusing the bus at " + where + ": the socket belongs to " + Owner(st.st_uid);
    return -1;
  }
  // SOCK_SEQPACKET keeps message boundaries, so one recvmsg in Receive yields one whole message
  // and no reassembly is needed.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return -1;
  }
  // A Unix socket connects at once or not at all; EAGAIN means the daemon's
  // backlog is full, which is as good as absent for now.
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *error = "no daemon at " + where + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  // The socket file can be ours while another user's process listens on it
  // (it bound as us, then changed its identity): what counts is who
  // listens, as of its listen call. Nothing has been sent yet.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    *error = "refusing the bus at " + where + ": " + Errno("SO_PEERCRED");
    close(fd);
    return -1;
  }
  if (!trusted(peer.uid)) {
    *error = "refusing the bus at " + where + ": the process listening there (pid " +
             std::to_string(peer.pid) + ") runs as " + Owner(peer.uid);
    close(fd);
    return -1;
  }
  return fd;
}

bool Send(int fd, const Request& request, int passFd, std::string* error) {
  uint8_t bytes[kRequestSize];
  EncodeRequest(request, bytes);
  if (SendMessage(fd, bytes, sizeof bytes, passFd) != static_cast<ssize_t>(sizeof bytes)) {
    *error = Errno("sendmsg");
    return false;
  }
  return true;
}

ReceiveResult Receive(int fd, int timeoutMs, Reply* reply, int* passedFd, std::string* error) {
  *passedFd = -1;
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    *error = Errno("poll");
    return ReceiveResult::kBad;
  }
  if (ready == 0) return ReceiveResult::kNothing;

  // One byte more than a reply, so an overlong message shows up with a length other than
  // kReplySize instead of being cut to a plausible one.
  uint8_t bytes[kReplySize + 1];
  iovec iov{bytes, sizeof bytes};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Readiness from poll is a hint; if nothing is there after all, this counts as no message, not
  // as an error.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReceiveResult::kNothing;
  if (n < 0 && errno != ECONNRESET) {
    *error = Errno("recvmsg");
    return ReceiveResult::kBad;
  }
  // Reached with 0, an orderly hang-up, or with ECONNRESET; both mean that the daemon is gone.
  if (n <= 0) {
    *error = "the daemon closed the bus connection";
    return ReceiveResult::kClosed;
  }
  // Runs before the message is decoded, because arriving descriptors are already open in this
  // process and would leak if a bad message returned first.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The header's length is subtracted to leave the payload: two descriptors carry 8 bytes of
    // 4-byte ints, so count is 2.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < count; ++k) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
      if (*passedFd < 0) {
        *passedFd = got;
      } else {
        close(got);
      }
    }
  }
  if (!DecodeReply(bytes, static_cast<size_t>(n), reply)) {
    if (*passedFd >= 0) close(*passedFd);
    *passedFd = -1;
    *error = "the daemon sent a message that is not a bus reply";
    return ReceiveResult::kBad;
  }
  return ReceiveResult::kReply;
}

bool Call(int fd, const Request& request, int passFd, int timeoutMs, Reply* reply, int* passedFd,
          std::string* error) {
  *passedFd = -1;
  if (!Send(fd, request, passFd, error)) return false;
  // One deadline covers all the waiting, so unrelated messages cannot extend it: with 200 ms
  // allowed, one dropped after 150 ms leaves about 50 for the next Receive.
  const int64_t deadline = NowMillis() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - NowMillis();
    // Zero left still allows a look without waiting, so a timeoutMs of 0 can find a reply that is
    // already there. A negative value must not reach poll, which would take it as no limit.
    if (left < 0) break;
    switch (Receive(fd, static_cast<int>(left), reply, passedFd, error)) {
      case ReceiveResult::kReply:
        if (reply->kind == request.kind) return true;
        // The descriptor of a message that is not the answer has no other owner, so it is closed
        // before the next Receive resets *passedFd.
        if (*passedFd >= 0) close(*passedFd);
        *passedFd = -1;
        if (reply->kind == 0) return true;  // the daemon could not decode the request
        break;
      case ReceiveResult::kNothing:
        break;
      case ReceiveResult::kClosed:
      case ReceiveResult::kBad:
        return false;
    }
  }
  *error = "no reply from the daemon within " + std::to_string(timeoutMs) + " ms";
  return false;
}

int AskHostConnected(const std::string& path, int timeoutMs, std::string* error) {
  const int fd = Connect(path, error);
  if (fd < 0) return -1;
  Request request;
  request.kind = kHostState;
  Reply reply;
  int passed = -1;
  const bool answered = Call(fd, request, -1, timeoutMs, &reply, &passed, error);
  // No descriptor is expected with this answer, but one that came would be ours to close.
  if (passed >= 0) ::close(passed);
  ::close(fd);
  if (!answered) return -1;
  // Call also returns true for an error reply, so the status must be checked before size means
  // anything. A server without a hostConnected hook answers kBusBadMessage and ends up here.
  if (reply.status != kBusOk) {
    *error = "the daemon at " + (path.empty() ? DefaultPath() : path) +
             " cannot tell whether a host is connected: " + reply.text;
    return -1;
  }
  return reply.size != 0 ? 1 : 0;
}

}  // namespace quorl::bus

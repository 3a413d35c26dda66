#include "bus/bus_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bus/bus_client.h"

namespace quorl::bus {

namespace {

std::string Errno(const std::string& call) { return call + ": " + std::strerror(errno); }

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

enum class Probe { kLive, kStale, kUnknown };

// Connects to the socket file at `path` and hangs up at once. Only a
// refused connection proves that nobody listens; a full backlog (EAGAIN)
// means someone does.
Probe ProbeSocket(const std::string& path, int* err) {
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) {
    *err = ENAMETOOLONG;
    return Probe::kUnknown;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return Probe::kUnknown;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  *err = rc == 0 ? 0 : errno;
  close(fd);
  if (rc == 0 || *err == EAGAIN) return Probe::kLive;
  return *err == ECONNREFUSED ? Probe::kStale : Probe::kUnknown;
}

// Binds and listens at `pinned` with the socket file born 0600, so that
// there is no moment in which others could connect. (umask is
// process-wide; the daemon binds before it starts anything else.)
int BindPinned(const std::string& pinned, const std::string& path, std::string* error) {
  sockaddr_un addr;
  MakeAddress(pinned, &addr);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return -1;
  }
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || listen(fd, 64) != 0) {
    *error = Errno(rc != 0 ? "bind " + path : "listen " + path);
    close(fd);
    return -1;
  }
  return fd;
}

// A directory that its group may enter and others may not (0750) shares
// the bus with that group: the socket becomes the group's and 0660, once
// bound (it is born 0600, so it is never open to more than that). Any other
// directory (0700, or 0755 open to all) keeps it 0600. The directory was
// checked not to be writable by group or others, so nobody else can have
// replaced the name since the bind.
bool ShareWithGroup(int dirFd, const std::string& name, const std::string& path,
                    std::string* error) {
  struct stat dir;
  if (fstat(dirFd, &dir) != 0) {
    *error = Errno("stat the directory of " + path);
    return false;
  }
  if ((dir.st_mode & S_IXGRP) == 0 || (dir.st_mode & S_IXOTH) != 0) return true;
  if (dir.st_gid != getegid() &&
      fchownat(dirFd, name.c_str(), static_cast<uid_t>(-1), dir.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = "cannot give the socket " + path + " to its directory's group (gid " +
             std::to_string(dir.st_gid) + "): " + std::strerror(errno);
    return false;
  }
  if (fchmodat(dirFd, name.c_str(), 0660, 0) != 0) {
    *error = Errno("chmod " + path);
    return false;
  }
  return true;
}

}  // namespace

int BindSocket(const std::string& path, std::string* error, bool* served) {
  if (served != nullptr) *served = false;
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) {
    *error =
        "bus path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes";
    return -1;
  }
  // Only the socket's own directory is made, never a chain of them: mkdir
  // refuses a missing parent, and never follows a link planted at `dir`
  // (EEXIST; the open below then refuses the link).
  const std::string dir = DirectoryOf(path);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = errno == ENOENT
                 ? "cannot make the bus directory " + dir + ": its parent does not exist"
                 : Errno("mkdir " + dir);
    return -1;
  }
  std::string name;
  bool missing;
  int dirFd = -1;
  if (!CheckBusDirectory(path, &dirFd, &name, &missing, error)) return -1;
  const std::string pinned = PinnedPath(dirFd, name);
  if (pinned.size() >= sizeof addr.sun_path) {
    *error = "the socket name in bus path " + path + " is too long";
    close(dirFd);
    return -1;
  }

  int fd = -1;
  struct stat st;
  int probeErrno = 0;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fd = BindPinned(pinned, path, error);
  } else if (!S_ISSOCK(st.st_mode)) {
    *error = path + " exists and is not a socket";
  } else {
    switch (ProbeSocket(pinned, &probeErrno)) {
      case Probe::kLive:
        *error = "another daemon serves the bus at " + path;
        if (served != nullptr) *served = true;
        break;
      case Probe::kUnknown:
        *error = "cannot tell whether a daemon serves the bus at " + path + ": " +
                 std::strerror(probeErrno);
        break;
      case Probe::kStale:
        // Left by a daemon that died.
        if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
          *error = Errno("unlink " + path);
        } else {
          fd = BindPinned(pinned, path, error);
        }
        break;
    }
  }
  if (fd >= 0 && !ShareWithGroup(dirFd, name, path, error)) {
    close(fd);
    unlinkat(dirFd, name.c_str(), 0);
    fd = -1;
  }
  close(dirFd);
  return fd;
}

bool DaemonAnswers(const std::string& path) {
  int err;
  return ProbeSocket(path, &err) == Probe::kLive;
}

bool ChosenDirectoryExists(const std::string& path, std::string* error) {
  const std::string dir = DirectoryOf(path);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return true;
  *error = errno == ENOENT ? "the directory " + dir + " does not exist" : Errno("stat " + dir);
  return false;
}

}  // namespace quorl::bus

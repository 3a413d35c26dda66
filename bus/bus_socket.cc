#include "bus/bus_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorl::bus {

namespace {

std::string Errno(const std::string& call) { return call + ": " + std::strerror(errno); }

// mkdir -p, the last component with mode 0700. An existing last component
// must be ours and closed to others, or sticky (like /tmp).
bool MakePrivateDir(const std::string& dir, std::string* error) {
  if (dir.empty()) return true;
  for (size_t at = 0; at != std::string::npos;) {
    size_t next = dir.find('/', at + 1);
    std::string partial = dir.substr(0, next);
    at = next;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), next == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST) {
      *error = Errno("mkdir " + partial);
      return false;
    }
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir + " is not a directory";
    return false;
  }
  if ((st.st_mode & S_ISVTX) != 0) return true;
  if (st.st_uid != geteuid()) {
    *error = dir + " belongs to another user";
    return false;
  }
  if ((st.st_mode & 0022) != 0) {
    *error = dir + " can be written by others";
    return false;
  }
  return true;
}

}  // namespace

int BindSocket(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *error =
        "bus path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes";
    return -1;
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakePrivateDir(path.substr(0, slash), error)) {
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return -1;
    }
    // A socket file left by a daemon that died is replaced; a live one is
    // not (a full backlog, EAGAIN, also means someone listens).
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rc = probe < 0 ? -1 : connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    bool live = rc == 0 || errno == EAGAIN;
    if (probe >= 0) close(probe);
    if (live) {
      *error = "another daemon is listening on " + path;
      return -1;
    }
    unlink(path.c_str());
  }

  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return -1;
  }
  // The socket file is born 0600: no moment in which others could connect.
  // (umask is process-wide; the daemon binds before it starts anything else.)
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

}  // namespace quorl::bus

// Card files on Linux: plain POSIX reads under a card root directory.
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace quorl {

namespace {

std::string DefaultCardRoot() {
  const char* env = std::getenv("QUORL_CARD");
  if (env != nullptr && env[0] != '\0') return env;
  return "/MS";
}

std::string WithoutTrailingSlashes(std::string dir) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

// The root is read on every open; a mutex keeps a late SetCardRoot (tests
// switch roots between cases) from tearing the string under a reader.
std::mutex rootMutex;
std::string& RootLocked() {
  static std::string root = WithoutTrailingSlashes(DefaultCardRoot());
  return root;
}

std::atomic<uint64_t> openAttempts{0};

// True when the components of `rest` never climb above its start.
bool StaysInside(std::string_view rest) {
  long depth = 0;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

}  // namespace

void SetCardRoot(const char* dir) {
  std::string root = (dir == nullptr || dir[0] == '\0') ? DefaultCardRoot() : std::string(dir);
  std::lock_guard<std::mutex> lock(rootMutex);
  RootLocked() = WithoutTrailingSlashes(std::move(root));
}

std::string CardRoot() {
  std::lock_guard<std::mutex> lock(rootMutex);
  return RootLocked();
}

std::string ResolveCardPath(const char* path) {
  if (path == nullptr || path[0] == '\0') return {};
  constexpr size_t kPrefixLength = sizeof(kCardPrefix) - 1;
  if (std::strncmp(path, kCardPrefix, kPrefixLength) != 0) return path;
  std::string_view rest(path + kPrefixLength);
  if (!StaysInside(rest)) return {};
  std::string resolved = CardRoot();
  resolved += '/';
  resolved += rest;
  return resolved;
}

int OpenReadOnly(const char* path) {
  openAttempts.fetch_add(1, std::memory_order_relaxed);
  std::string resolved = ResolveCardPath(path);
  if (resolved.empty()) {
    errno = EACCES;
    return -1;
  }
  int fd;
  do {
    fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

long ReadSome(int fd, void* buf, size_t n) {
  ssize_t got;
  do {
    got = read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : static_cast<long>(got);
}

void CloseFile(int fd) {
  // No retry on EINTR: on Linux the descriptor is released even then, and a
  // second close could hit a descriptor that another open has just reused.
  if (fd >= 0) close(fd);
}

uint64_t OpenAttemptCount() { return openAttempts.load(std::memory_order_relaxed); }

}  // namespace quorl

// The memfd a region lives in, as both the daemon and the producer library
// make it: header-only and on libc alone, so that the producer library
// (which carries no part of the daemon's platform) and the daemon's own
// regions share one definition of what a safe region is.
//
// A region's memfd is sealed against shrinking and growing, so that a peer
// that maps it can never be hit by SIGBUS through a truncate; its mode is
// 0600; and once its creator holds the writable shared mapping it is sealed
// against every further write, so that the creator is its only writer
// whatever descriptor a reader is given.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace quorl {

// Seals the memfd `fd`, whose creator already holds its writable shared
// mapping, against every later write, together with the seals in `more`.
// From then on write(2), fallocate and a writable shared mmap (or an
// mprotect that makes a shared mapping writable) fail with EPERM through
// this descriptor and through any descriptor opened from it, including one
// reopened O_RDWR through /proc/self/fd; the creator's mapping keeps
// working. Kernels before 5.1 lack the seal and answer EINVAL: then only
// `more` is added, and the region is as safe as its file mode (make it 0600
// first). False, with errno set, when the seals could not be added.
inline bool SealFutureWrites(int fd, int more) {
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE | more) == 0) return true;
  if (errno != EINVAL) return false;
  return more == 0 || fcntl(fd, F_ADD_SEALS, more) == 0;
}

// A region's memfd and its creator's mapping; on failure fd is -1, mapping
// null, and `failed` names the call that failed, with errno as it left it.
struct SealedMemfd {
  int fd = -1;
  void* mapping = nullptr;
  const char* failed = nullptr;
};

// Makes a region's memfd of `size` (> 0) bytes named `name`, maps it shared
// and writable, and then seals it against further writes with the seals in
// `more` (SealFutureWrites). Nothing is left open on failure.
inline SealedMemfd CreateSealedMemfd(const char* name, size_t size, int more) {
  SealedMemfd out;
  const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    out.failed = "memfd_create";
    return out;
  }
  void* p = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    out.failed = "ftruncate";
  } else if (fchmod(fd, 0600) != 0) {
    out.failed = "fchmod";
  } else if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    out.failed = "fcntl(F_ADD_SEALS)";
  } else if (p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             p == MAP_FAILED) {
    out.failed = "mmap";
  } else if (!SealFutureWrites(fd, more)) {
    out.failed = "fcntl(F_ADD_SEALS)";
  }
  if (out.failed != nullptr) {
    // The failed call's errno is what the caller reports, not the clean-up's.
    const int err = errno;
    if (p != MAP_FAILED) munmap(p, size);
    close(fd);
    errno = err;
    return out;
  }
  out.fd = fd;
  out.mapping = p;
  return out;
}

}  // namespace quorl

// Regions that arrive as descriptors from other processes, and the seals
// that make a region writable by its creator only.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstddef>

#include "platform/region.h"

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace quorl {

// Maps `size` bytes of `fd` (read-only unless `writable`) as a region with one
// reference. Takes ownership of `fd` on success. The caller must have checked
// that the file is sealed against shrinking and at least `size` bytes long, so
// that no access to the mapping can fault. nullptr on failure.
RCRegion* AdoptRegionDescriptor(int fd, size_t size, bool writable);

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

}  // namespace quorl

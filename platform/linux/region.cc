// RCRegion over memfd: the bytes can be handed to another process as a
// descriptor and mapped there. The memfd is sealed against shrinking and
// growing, so a peer that maps it can never be hit by SIGBUS through a
// truncate, and, once the creator's writable mapping is in place, against
// every further write: the creator is the region's only writer, whatever
// descriptor a reader is given. Its mode is 0600.
#include "platform/region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/linux/memfd_region.h"

namespace quorl {

namespace {
std::atomic<int64_t> liveRegions{0};
}

RCRegion::RCRegion(uint8_t* data, size_t size, int fd, bool writable)
    : data_(data), size_(size), fd_(fd), writable_(writable) {
  liveRegions.fetch_add(1, std::memory_order_relaxed);
}

RCRegion::~RCRegion() {
  if (data_ != nullptr) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
  liveRegions.fetch_sub(1, std::memory_order_relaxed);
}

int64_t RCRegion::LiveCount() { return liveRegions.load(std::memory_order_relaxed); }

void RCRegion::DropReference() {
  if (--references_ <= 0) delete this;
}

RCRegion* RCRegion::Create(size_t size) {
  if (size == 0) return nullptr;
  const SealedMemfd memfd = CreateSealedMemfd("quorl-region", size, 0);
  if (memfd.failed != nullptr) return nullptr;
  return new RCRegion(static_cast<uint8_t*>(memfd.mapping), size, memfd.fd, true);
}

RCRegion* AdoptRegionDescriptor(int fd, size_t size, bool writable) {
  if (size == 0) return nullptr;
  void* p = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  return new RCRegion(static_cast<uint8_t*>(p), size, fd, writable);
}

}  // namespace quorl

// Regions that arrive as descriptors from other processes. The memfd a
// region is made in, and its seals, are os/memfd.h's, shared with the
// producer library.
#pragma once

#include <cstddef>

#include "os/memfd.h"
#include "platform/region.h"

namespace quorl {

// Maps `size` bytes of `fd` (read-only unless `writable`) as a region with one
// reference. Takes ownership of `fd` on success. The caller must have checked
// that the file is sealed against shrinking and at least `size` bytes long, so
// that no access to the mapping can fault. nullptr on failure.
RCRegion* AdoptRegionDescriptor(int fd, size_t size, bool writable);

}  // namespace quorl

// quorl-tail's view of a region: asked for on the bus, mapped read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quorl/status.h"

namespace quorl::tail {

// A read-only mapping of a region; unmapped on destruction.
class MappedRegion {
 public:
  MappedRegion(const uint8_t* base, size_t size, uint64_t dev, uint64_t ino)
      : base_(base), size_(size), dev_(dev), ino_(ino) {}
  ~MappedRegion();
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;

  const uint8_t* base() const { return base_; }
  size_t size() const { return size_; }
  // The same file as `other` (a region registered once is handed out again).
  bool SameFile(const MappedRegion& other) const {
    return dev_ == other.dev_ && ino_ == other.ino_;
  }

 private:
  const uint8_t* base_;
  size_t size_;
  uint64_t dev_;
  uint64_t ino_;
};

// Asks the daemon at `path` (empty: the default path) for its newest region
// of `type` and maps it. The descriptor must be sealed against shrinking
// (so that reading the mapping cannot fault) and hold at least the region
// headers. Fails with kUnavailable when nobody listens at the path,
// kNotFound when the daemon has no region of the type (both may change:
// --follow waits), else with what went wrong.
Status FetchRegion(const std::string& path, int32_t type, std::unique_ptr<MappedRegion>* region);

}  // namespace quorl::tail

// Region handles: small value objects that own one reference on a platform
// RCRegion (platform/region.h).
//
// SharedMemRegion is the plain handle; its usable memory is the whole region.
// SMMSharedMemRegion is the handle of regions exchanged between modules:
// they begin with the 8-byte region header (type, reserved; streams/format.h),
// which the handle hides; its usable memory is the payload behind it.
//
// References. A handle that holds a region owns exactly one reference on it.
// Release and the destructor give it back. Create, Attach and copy assignment
// fill the handle WITHOUT giving back the region it held before: that region
// keeps the reference this handle had taken (and so stays alive).
//
// Failure. When the platform cannot supply a region, Create leaves the handle
// empty (IsValid() false); callers check.
//
// Thread safety: none; a handle is used by one thread (the object's entries).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/region.h"

namespace quorl {

class SharedMemRegion {
 public:
  SharedMemRegion() = default;
  virtual ~SharedMemRegion();
  // Handles are filled by Create, Attach and assignment only.
  SharedMemRegion(const SharedMemRegion&) = delete;
  // Holds `other`'s region too, taking one reference on it; empties this
  // handle when `other` is empty.
  SharedMemRegion& operator=(const SharedMemRegion& other);

  // A new zero-filled region of at least `size` bytes, rounded up to whole
  // pages. When the page size cannot be queried, prints "error: <e> getting
  // page size in SharedMem" and uses 4096.
  virtual void Create(uint32_t size);
  // Holds `region` (may be null: empty), taking one reference on it.
  virtual void Attach(RCRegion* region);
  // Start of the usable memory; null for an empty handle.
  virtual uint8_t* GetBase() const;
  // Bytes usable from GetBase(); 0 for an empty handle.
  virtual size_t GetSize() const;

  // First byte of the region; null for an empty handle.
  uint8_t* GetRawBase() const;
  // The region held, for handing it to the platform; no reference is taken.
  RCRegion* GetRCRegion() const { return region_; }
  bool IsValid() const { return region_ != nullptr; }
  // Gives back the reference, if any; the handle is empty afterwards.
  void Release();

 protected:
  // Create for a size that may exceed 32 bits (header included).
  void CreateBytes(uint64_t size);

 private:
  RCRegion* region_ = nullptr;
};

class SMMSharedMemRegion : public SharedMemRegion {
 public:
  SMMSharedMemRegion() = default;
  SMMSharedMemRegion& operator=(const SMMSharedMemRegion& other) = default;

  // A region for a payload of `size` bytes: the base Create with size + 8.
  void Create(uint32_t size) override;
  void Attach(RCRegion* region) override;
  // The payload: GetRawBase() + 8; null for an empty handle or a region too
  // small for the header.
  uint8_t* GetBase() const override;
  // Payload bytes: the region's size - 8 (0 when smaller).
  size_t GetSize() const override;

  // The header's `type` word. SetType does nothing on an empty, read-only or
  // too small region; GetType returns 0 (no type) for an empty or too small
  // one.
  void SetType(int32_t type);
  int32_t GetType() const;
};

}  // namespace quorl

// RCRegion: reference-counted shareable memory.
//
// A region is created with one reference; TakeReference and DropReference
// count in this process's memory only (another process that maps the same
// bytes keeps its own count). The last DropReference frees the record and
// unmaps the memory.
//
// Thread safety: counts are plain; use a region from one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorl {

class RCRegion {
 public:
  // A new zero-filled region of `size` bytes with one reference, or nullptr
  // when the platform cannot supply it.
  static RCRegion* Create(size_t size);

  RCRegion(const RCRegion&) = delete;
  RCRegion& operator=(const RCRegion&) = delete;

  void TakeReference() { ++references_; }
  // Gives one reference back; frees the region when it was the last.
  void DropReference();

  uint8_t* DataAddress() const { return data_; }
  size_t Size() const { return size_; }
  int32_t ReferenceCount() const { return references_; }
  bool Writable() const { return writable_; }
  // Marks a region whose owner has let it go: whoever still holds a
  // reference lets it go too and takes it in nowhere new.
  void Retire() { retired_ = true; }
  bool Retired() const { return retired_; }

  // The descriptor behind the region, or -1 (for the platform's own use:
  // handing a region to another process).
  int Descriptor() const { return fd_; }

  // Regions alive in this process; lets tests prove that a region was freed.
  static int64_t LiveCount();

 protected:
  RCRegion(uint8_t* data, size_t size, int fd, bool writable);
  ~RCRegion();

 private:
  friend RCRegion* AdoptRegionDescriptor(int fd, size_t size, bool writable);
  uint8_t* data_;
  size_t size_;
  int fd_;
  bool writable_;
  bool retired_ = false;
  int32_t references_ = 1;
};

}  // namespace quorl

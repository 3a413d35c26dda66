#include "shm/region_handle.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/kernel.h"
#include "streams/format.h"

namespace quorl {

namespace {

constexpr uint32_t kFallbackPageSize = 4096;

uint32_t PageSize() {
  uint32_t page = 0;
  const int32_t error = QueryPageSize(&page);
  if (error != 0) {
    std::printf("error: %d getting page size in SharedMem\n", static_cast<int>(error));
    std::fflush(stdout);
    return kFallbackPageSize;
  }
  // A page size of 0 would divide by zero below.
  return page == 0 ? kFallbackPageSize : page;
}

}  // namespace

SharedMemRegion::~SharedMemRegion() { Release(); }

SharedMemRegion& SharedMemRegion::operator=(const SharedMemRegion& other) {
  // The region held before keeps its reference (see the header).
  region_ = other.region_;
  if (region_ != nullptr) region_->TakeReference();
  return *this;
}

void SharedMemRegion::Create(uint32_t size) { CreateBytes(size); }

void SharedMemRegion::CreateBytes(uint64_t size) {
  const uint32_t page = PageSize();
  region_ = nullptr;
  // The rounding of 32-bit sizes, done in 64 bits so that it cannot wrap
  // around to a region smaller than asked for; beyond 32 bits: no region.
  const uint64_t rounded = (size + page - 1) / page * page;
  if (rounded > std::numeric_limits<uint32_t>::max()) return;
  region_ = RCRegion::Create(rounded);  // null when it cannot be had; starts with our reference
}

void SharedMemRegion::Attach(RCRegion* region) {
  region_ = region;
  if (region_ != nullptr) region_->TakeReference();
}

uint8_t* SharedMemRegion::GetBase() const { return GetRawBase(); }

size_t SharedMemRegion::GetSize() const { return region_ == nullptr ? 0 : region_->Size(); }

uint8_t* SharedMemRegion::GetRawBase() const {
  return region_ == nullptr ? nullptr : region_->DataAddress();
}

void SharedMemRegion::Release() {
  if (region_ != nullptr) region_->DropReference();
  region_ = nullptr;
}

void SMMSharedMemRegion::Create(uint32_t size) {
  CreateBytes(uint64_t{size} + layout::kRegionHeaderSize);
}

void SMMSharedMemRegion::Attach(RCRegion* region) { SharedMemRegion::Attach(region); }

uint8_t* SMMSharedMemRegion::GetBase() const {
  if (SharedMemRegion::GetSize() < layout::kRegionHeaderSize) return nullptr;
  return GetRawBase() + layout::kRegionHeaderSize;
}

size_t SMMSharedMemRegion::GetSize() const {
  const size_t raw = SharedMemRegion::GetSize();
  return raw < layout::kRegionHeaderSize ? 0 : raw - layout::kRegionHeaderSize;
}

void SMMSharedMemRegion::SetType(int32_t type) {
  RCRegion* r = GetRCRegion();
  if (r == nullptr || !r->Writable() || r->Size() < layout::kRegionHeaderSize) return;
  // The creator writes the type once, before it hands the region to anyone,
  // so a plain store is enough. Words are in the machine's order, which is
  // little-endian wherever Quorl runs.
  std::memcpy(GetRawBase() + layout::kRegionTypeOffset, &type, sizeof type);
}

int32_t SMMSharedMemRegion::GetType() const {
  if (SharedMemRegion::GetSize() < layout::kRegionHeaderSize) return 0;
  int32_t type;
  std::memcpy(&type, GetRawBase() + layout::kRegionTypeOffset, sizeof type);
  return type;
}

}  // namespace quorl

// Access to bytes that another thread or process may be writing at the same
// time: the words of set headers and stream records, and the data areas.
//
// Every access to shared memory goes through this header, so that it is an
// atomic access in the C++ memory model (std::atomic_ref, lock-free, plain
// loads and stores on the machine) and never a data race. Loads never write,
// so they work on read-only mappings.
//
// Data areas are accessed by word: a byte whose aligned 8-byte word lies
// wholly inside the data area is read (and, on the portable path, written)
// only as part of that word; the few bytes at the ends of the area that
// belong to no such word are accessed one at a time. On x86-64 the writer
// stores copies of 64 bytes or more with vector stores instead, and readers
// load copies of 64 bytes or more with vector loads (see shared_access.cc
// for why that is sound there).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define QUORL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORL_TSAN 1
#endif
#endif

namespace quorl::shared {

static_assert(std::atomic_ref<int32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint8_t>::is_always_lock_free);

// A 32-bit word at `base + offset`; REQUIRES 4-byte alignment.
inline std::atomic_ref<int32_t> Word(const uint8_t* base, size_t offset) {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(const_cast<uint8_t*>(base) + offset));
}
inline std::atomic_ref<uint8_t> Byte(const uint8_t* base, size_t offset) {
  return std::atomic_ref<uint8_t>(*(const_cast<uint8_t*>(base) + offset));
}

inline int32_t LoadRelaxed(const uint8_t* base, size_t offset) {
  return Word(base, offset).load(std::memory_order_relaxed);
}
inline int32_t LoadAcquire(const uint8_t* base, size_t offset) {
  return Word(base, offset).load(std::memory_order_acquire);
}
inline void StoreRelaxed(uint8_t* base, size_t offset, int32_t value) {
  Word(base, offset).store(value, std::memory_order_relaxed);
}
inline void StoreRelease(uint8_t* base, size_t offset, int32_t value) {
  Word(base, offset).store(value, std::memory_order_release);
}

#if defined(QUORL_TSAN)
// ThreadSanitizer does not model standalone fences. An acquire-release
// read-modify-write on one process-wide word gives it the same edges: the
// writer's "fence" releases, a reader's later "fence" acquires.
inline std::atomic<uint32_t> tsanFenceWord{0};
inline void ReleaseFence() { tsanFenceWord.fetch_add(0, std::memory_order_acq_rel); }
inline void AcquireFence() { tsanFenceWord.fetch_add(0, std::memory_order_acq_rel); }
#else
inline void ReleaseFence() { std::atomic_thread_fence(std::memory_order_release); }
inline void AcquireFence() { std::atomic_thread_fence(std::memory_order_acquire); }
#endif

// Copies `size` bytes from private memory to `dst` inside the data area
// [areaBegin, areaEnd). REQUIRES: [dst, dst + size) lies inside the area and
// only the calling thread writes the area. Bytes around the destination keep
// their values.
void CopyToShared(uint8_t* dst, const uint8_t* src, size_t size, const uint8_t* areaBegin,
                  const uint8_t* areaEnd);

// Copies `size` bytes at `src` inside the data area [areaBegin, areaEnd) to
// private memory. REQUIRES: [src, src + size) lies inside the area. Reads
// nothing outside [src, src + size) but whole words of the area. The bytes may
// be changing while they are copied; the caller finds out afterwards (see
// PacketStream::Read) whether the copy can be used.
void CopyFromShared(uint8_t* dst, const uint8_t* src, size_t size, const uint8_t* areaBegin,
                    const uint8_t* areaEnd);

}  // namespace quorl::shared

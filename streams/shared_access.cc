#include "streams/shared_access.h"

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define QUORL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORL_ASAN 1
#endif
#endif

// The writer's wide stores. Relaxed 8-byte atomic stores are what the memory
// model asks for, but compilers never merge atomic stores, and a loop of them
// runs at about a third of memcpy's speed. On x86-64 an ordinary (not
// streaming) vector store is ordered with every other store of the thread
// (x86-TSO), which is all the stream protocol needs: the bytes become visible
// after the store of `oldest` that precedes the release fence, and before the
// slot and `newest`. An asm statement with a memory clobber is opaque to the
// compiler, which can neither tear it, repeat it, nor move it across the
// fences. Readers see a mixture of old and new bytes only in a packet that was
// dropped, and their re-check of `oldest` discards such a copy. Sanitizer
// builds take the portable path so that every store is seen and checked.
#if defined(__x86_64__) && !defined(QUORL_TSAN) && !defined(QUORL_ASAN)
#define QUORL_VECTOR_STORES 1
#endif

namespace quorl::shared {

namespace {

constexpr uintptr_t kWordSize = 8;

uintptr_t Address(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); }
uint8_t* Pointer(uintptr_t a) { return reinterpret_cast<uint8_t*>(a); }

std::atomic_ref<uint64_t> Word64(uintptr_t a) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(a));
}

// True when the aligned word at `w` lies wholly inside [begin, end).
bool InsideArea(uintptr_t w, uintptr_t begin, uintptr_t end) {
  return w >= begin && end >= kWordSize && w <= end - kWordSize;
}

// Stores bytes [p, q) of the aligned word at `w` from `src`.
void StorePart(uintptr_t w, uintptr_t p, uintptr_t q, const uint8_t* src, uintptr_t begin,
               uintptr_t end) {
  if (InsideArea(w, begin, end)) {
    // Only this thread writes the area, so load-merge-store loses nothing;
    // the neighbouring bytes are stored back with the values they had.
    uint64_t v = Word64(w).load(std::memory_order_relaxed);
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + (p - w), src, q - p);
    Word64(w).store(v, std::memory_order_relaxed);
    return;
  }
  for (uintptr_t a = p; a < q; ++a, ++src) {
    std::atomic_ref<uint8_t>(*Pointer(a)).store(*src, std::memory_order_relaxed);
  }
}

// Loads bytes [p, q) of the aligned word at `w` into `dst`.
void LoadPart(uintptr_t w, uintptr_t p, uintptr_t q, uint8_t* dst, uintptr_t begin,
              uintptr_t end) {
  if (InsideArea(w, begin, end)) {
    const uint64_t v = Word64(w).load(std::memory_order_relaxed);
    std::memcpy(dst, reinterpret_cast<const uint8_t*>(&v) + (p - w), q - p);
    return;
  }
  for (uintptr_t a = p; a < q; ++a, ++dst) {
    *dst = std::atomic_ref<uint8_t>(*Pointer(a)).load(std::memory_order_relaxed);
  }
}

void StoreWord(uintptr_t a, const uint8_t* src) {
  uint64_t v;
  std::memcpy(&v, src, kWordSize);
  Word64(a).store(v, std::memory_order_relaxed);
}

#if defined(QUORL_VECTOR_STORES)
// REQUIRES: `a` 16-aligned; stores 64 * blocks bytes.
void StoreBlocks(uintptr_t a, const uint8_t* src, size_t blocks) {
  for (; blocks > 0; --blocks, a += 64, src += 64) {
    asm volatile(
        "movdqu   (%1), %%xmm0\n\t"
        "movdqu 16(%1), %%xmm1\n\t"
        "movdqu 32(%1), %%xmm2\n\t"
        "movdqu 48(%1), %%xmm3\n\t"
        "movdqa %%xmm0,   (%0)\n\t"
        "movdqa %%xmm1, 16(%0)\n\t"
        "movdqa %%xmm2, 32(%0)\n\t"
        "movdqa %%xmm3, 48(%0)"
        :
        : "r"(a), "r"(src)
        : "memory", "xmm0", "xmm1", "xmm2", "xmm3");
  }
}
#endif

}  // namespace

void CopyToShared(uint8_t* dst, const uint8_t* src, size_t size, const uint8_t* areaBegin,
                  const uint8_t* areaEnd) {
  if (size == 0) return;
  const uintptr_t begin = Address(areaBegin);
  const uintptr_t end = Address(areaEnd);
  uintptr_t p = Address(dst);
  const uintptr_t last = p + size;
  if (p % kWordSize != 0) {
    const uintptr_t w = p - p % kWordSize;
    const uintptr_t q = last < w + kWordSize ? last : w + kWordSize;
    StorePart(w, p, q, src, begin, end);
    src += q - p;
    p = q;
  }
  // From here every whole word lies inside [dst, dst + size), so inside the
  // area.
#if defined(QUORL_VECTOR_STORES)
  if (last - p >= 128) {
    if (p % 16 != 0) {
      StoreWord(p, src);
      p += kWordSize;
      src += kWordSize;
    }
    const size_t blocks = (last - p) / 64;
    StoreBlocks(p, src, blocks);
    p += blocks * 64;
    src += blocks * 64;
  }
#endif
  for (; last - p >= 4 * kWordSize; p += 4 * kWordSize, src += 4 * kWordSize) {
    StoreWord(p, src);
    StoreWord(p + 8, src + 8);
    StoreWord(p + 16, src + 16);
    StoreWord(p + 24, src + 24);
  }
  for (; last - p >= kWordSize; p += kWordSize, src += kWordSize) StoreWord(p, src);
  if (p < last) StorePart(p, p, last, src, begin, end);
}

void CopyFromShared(uint8_t* dst, const uint8_t* src, size_t size, const uint8_t* areaBegin,
                    const uint8_t* areaEnd) {
  if (size == 0) return;
  const uintptr_t begin = Address(areaBegin);
  const uintptr_t end = Address(areaEnd);
  uintptr_t p = Address(src);
  const uintptr_t last = p + size;
  if (p % kWordSize != 0) {
    const uintptr_t w = p - p % kWordSize;
    const uintptr_t q = last < w + kWordSize ? last : w + kWordSize;
    LoadPart(w, p, q, dst, begin, end);
    dst += q - p;
    p = q;
  }
  for (; last - p >= 4 * kWordSize; p += 4 * kWordSize, dst += 4 * kWordSize) {
    const uint64_t a = Word64(p).load(std::memory_order_relaxed);
    const uint64_t b = Word64(p + 8).load(std::memory_order_relaxed);
    const uint64_t c = Word64(p + 16).load(std::memory_order_relaxed);
    const uint64_t d = Word64(p + 24).load(std::memory_order_relaxed);
    std::memcpy(dst, &a, kWordSize);
    std::memcpy(dst + 8, &b, kWordSize);
    std::memcpy(dst + 16, &c, kWordSize);
    std::memcpy(dst + 24, &d, kWordSize);
  }
  for (; last - p >= kWordSize; p += kWordSize, dst += kWordSize) {
    const uint64_t v = Word64(p).load(std::memory_order_relaxed);
    std::memcpy(dst, &v, kWordSize);
  }
  if (p < last) LoadPart(p, p, last, dst, begin, end);
}

}  // namespace quorl::shared

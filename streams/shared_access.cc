#include "streams/shared_access.h"

#include <bit>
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
// streaming) vector store, 32 bytes with AVX or else 16, is ordered with every
// other store of the thread (x86-TSO), which is all the stream protocol needs:
// the bytes become visible after the store of `oldest` that precedes the
// release fence, and before the slot and `newest`. An asm statement with a
// memory clobber is opaque to the compiler, which can neither split, invent
// nor move it across the fences. Copies of 64 bytes or more are done this
// way, and shorter ones of 8 bytes or more as two to four overlapping
// stores; the overlapping stores rewrite bytes of the new packet
// only, with the same values. Readers see a mixture of old and new bytes only
// in a packet that was dropped, and their re-check of `oldest` discards such a
// copy. Sanitizer builds take the portable path so that every store is seen
// and checked.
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

// Where byte k (0..7, in address order) of a word lies in its value.
constexpr unsigned ByteShift(uintptr_t k) {
  return std::endian::native == std::endian::little ? 8 * static_cast<unsigned>(k)
                                                    : 8 * static_cast<unsigned>(7 - k);
}

// Stores bytes [p, q) of the aligned word at `w` from `src`.
void StorePart(uintptr_t w, uintptr_t p, uintptr_t q, const uint8_t* src, uintptr_t begin,
               uintptr_t end) {
  if (InsideArea(w, begin, end)) {
    // Only this thread writes the area, so load-merge-store loses nothing;
    // the neighbouring bytes are stored back with the values they had. The
    // merge stays in registers: bytes stored into a word in memory and read
    // back as the whole word stall the store buffer, twice for every short
    // packet (every status line).
    uint64_t bytes = 0;
    uint64_t mask = 0;
    for (uintptr_t a = p; a < q; ++a, ++src) {
      const unsigned shift = ByteShift(a - w);
      bytes |= uint64_t{*src} << shift;
      mask |= uint64_t{0xff} << shift;
    }
    const uint64_t v = Word64(w).load(std::memory_order_relaxed);
    Word64(w).store((v & ~mask) | bytes, std::memory_order_relaxed);
    return;
  }
  for (uintptr_t a = p; a < q; ++a, ++src) {
    std::atomic_ref<uint8_t>(*Pointer(a)).store(*src, std::memory_order_relaxed);
  }
}

// Loads bytes [p, q) of the aligned word at `w` into `dst`.
void LoadPart(uintptr_t w, uintptr_t p, uintptr_t q, uint8_t* dst, uintptr_t begin, uintptr_t end) {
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
bool HasAvx() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return has;
}

void StoreUnaligned32(uintptr_t a, const uint8_t* src) {
  asm volatile("vmovdqu (%1), %%ymm0\n\tvmovdqu %%ymm0, (%0)"
               :
               : "r"(a), "r"(src)
               : "memory", "xmm0");
}

void StoreUnaligned8(uintptr_t a, const uint8_t* src) {
  uint64_t v;
  std::memcpy(&v, src, sizeof v);
  asm volatile("movq %1, (%0)" : : "r"(a), "r"(v) : "memory");
}

void StoreUnaligned16(uintptr_t a, const uint8_t* src) {
  asm volatile("movdqu (%1), %%xmm0\n\tmovdqu %%xmm0, (%0)"
               :
               : "r"(a), "r"(src)
               : "memory", "xmm0");
}

// Stores [dst, last) with 32-byte stores: one unaligned store at each end
// and aligned ones between (they overlap the end stores, which rewrites a few
// bytes with the same values). REQUIRES: last - dst >= 32.
void CopyAvx(uintptr_t dst, uintptr_t last, const uint8_t* src) {
  StoreUnaligned32(dst, src);
  uintptr_t p = (dst + 32) & ~uintptr_t{31};
  for (; p + 128 <= last; p += 128) {
    const uint8_t* s = src + (p - dst);
    asm volatile(
        "vmovdqu   (%1), %%ymm0\n\t"
        "vmovdqu 32(%1), %%ymm1\n\t"
        "vmovdqu 64(%1), %%ymm2\n\t"
        "vmovdqu 96(%1), %%ymm3\n\t"
        "vmovdqa %%ymm0,   (%0)\n\t"
        "vmovdqa %%ymm1, 32(%0)\n\t"
        "vmovdqa %%ymm2, 64(%0)\n\t"
        "vmovdqa %%ymm3, 96(%0)"
        :
        : "r"(p), "r"(s)
        : "memory", "xmm0", "xmm1", "xmm2", "xmm3");
  }
  for (; p + 32 <= last; p += 32) {
    asm volatile("vmovdqu (%1), %%ymm0\n\tvmovdqa %%ymm0, (%0)"
                 :
                 : "r"(p), "r"(src + (p - dst))
                 : "memory", "xmm0");
  }
  StoreUnaligned32(last - 32, src + (last - 32 - dst));
  asm volatile("vzeroupper" ::: "memory");
}

// The same with 16-byte stores. REQUIRES: last - dst >= 16.
void CopySse(uintptr_t dst, uintptr_t last, const uint8_t* src) {
  StoreUnaligned16(dst, src);
  uintptr_t p = (dst + 16) & ~uintptr_t{15};
  for (; p + 64 <= last; p += 64) {
    const uint8_t* s = src + (p - dst);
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
        : "r"(p), "r"(s)
        : "memory", "xmm0", "xmm1", "xmm2", "xmm3");
  }
  for (; p + 16 <= last; p += 16) StoreUnaligned16(p, src + (p - dst));
  StoreUnaligned16(last - 16, src + (last - 16 - dst));
}

// Short copies (status lines are 15 to 50 bytes) as two to four stores that
// overlap in the middle: the overlapped bytes are stored twice with the same
// value, which a racing reader cannot tell from once.
bool CopyShort(uintptr_t dst, const uint8_t* src, size_t size) {
  const uintptr_t last = dst + size;
  const uint8_t* srcLast = src + size;
  if (size >= 32) {
    StoreUnaligned16(dst, src);
    StoreUnaligned16(dst + 16, src + 16);
    StoreUnaligned16(last - 32, srcLast - 32);
    StoreUnaligned16(last - 16, srcLast - 16);
  } else if (size >= 16) {
    StoreUnaligned16(dst, src);
    StoreUnaligned16(last - 16, srcLast - 16);
  } else if (size >= 8) {
    StoreUnaligned8(dst, src);
    StoreUnaligned8(last - 8, srcLast - 8);
  } else {
    return false;
  }
  return true;
}

// The reader's copy with vector loads, 32 bytes with AVX, else 16, for the
// same reasons: a loop of 8-byte atomic loads runs at a fraction of
// memcpy's speed. On x86-64 loads are not reordered with other loads, so
// every byte is loaded before the re-check's loads of `oldest` and `newest`
// that follow the acquire fence, which the asm statements (with their memory
// clobbers) cannot be moved across either. Every load lies inside
// [src, src + size): the last one overlaps the one before it. A copy of a
// packet that is being overwritten is torn, and the re-check discards it.
// REQUIRES: size >= 64.
void LoadVector(uint8_t* dst, uintptr_t src, size_t size) {
  const uintptr_t last = src + size;
  uintptr_t p = src;
  uint8_t* d = dst;
  if (HasAvx()) {
    for (; p + 128 <= last; p += 128, d += 128) {
      asm volatile(
          "vmovdqu   (%1), %%ymm0\n\t"
          "vmovdqu 32(%1), %%ymm1\n\t"
          "vmovdqu 64(%1), %%ymm2\n\t"
          "vmovdqu 96(%1), %%ymm3\n\t"
          "vmovdqu %%ymm0,   (%0)\n\t"
          "vmovdqu %%ymm1, 32(%0)\n\t"
          "vmovdqu %%ymm2, 64(%0)\n\t"
          "vmovdqu %%ymm3, 96(%0)"
          :
          : "r"(d), "r"(p)
          : "memory", "xmm0", "xmm1", "xmm2", "xmm3");
    }
    for (; p + 32 <= last; p += 32, d += 32) {
      asm volatile("vmovdqu (%1), %%ymm0\n\tvmovdqu %%ymm0, (%0)"
                   :
                   : "r"(d), "r"(p)
                   : "memory", "xmm0");
    }
    if (p < last) {
      asm volatile("vmovdqu (%1), %%ymm0\n\tvmovdqu %%ymm0, (%0)"
                   :
                   : "r"(dst + size - 32), "r"(last - 32)
                   : "memory", "xmm0");
    }
    asm volatile("vzeroupper" ::: "memory");
    return;
  }
  for (; p + 16 <= last; p += 16, d += 16) {
    asm volatile("movdqu (%1), %%xmm0\n\tmovdqu %%xmm0, (%0)" : : "r"(d), "r"(p) : "memory", "xmm0");
  }
  if (p < last) {
    asm volatile("movdqu (%1), %%xmm0\n\tmovdqu %%xmm0, (%0)"
                 :
                 : "r"(dst + size - 16), "r"(last - 16)
                 : "memory", "xmm0");
  }
}

// Copies with vector stores when the copy is long enough; false otherwise.
bool CopyVector(uintptr_t dst, const uint8_t* src, size_t size) {
  if (size < 64) return CopyShort(dst, src, size);
  if (HasAvx()) {
    CopyAvx(dst, dst + size, src);
  } else {
    CopySse(dst, dst + size, src);
  }
  return true;
}
#endif

}  // namespace

void CopyToShared(uint8_t* dst, const uint8_t* src, size_t size, const uint8_t* areaBegin,
                  const uint8_t* areaEnd) {
  if (size == 0) return;
  const uintptr_t begin = Address(areaBegin);
  const uintptr_t end = Address(areaEnd);
  uintptr_t p = Address(dst);
#if defined(QUORL_VECTOR_STORES)
  if (CopyVector(p, src, size)) return;
#endif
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
#if defined(QUORL_VECTOR_STORES)
  if (size >= 64) {
    LoadVector(dst, p, size);
    return;
  }
#endif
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

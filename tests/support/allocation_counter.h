// For tests that show a warm decoder or session allocates nothing: replaces
// the program's operator new with one that counts. Include it in exactly one
// file of a test program; read g_allocations before and after.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

// GCC cannot see that this operator new and free belong together once they
// are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
inline std::atomic<long> g_allocations{0};
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

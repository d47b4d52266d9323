#include "internal/testing/live_bytes.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace testing_util {

namespace {

std::atomic<long long> g_live_bytes{0};

}  // namespace

long long LiveBytes() { return g_live_bytes.load(); }

}  // namespace testing_util

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  testing_util::g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)),
                                       std::memory_order_relaxed);
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  testing_util::g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)),
                                       std::memory_order_relaxed);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

// The nothrow forms too (the C interface allocates with them, and so does
// std::stable_sort's buffer): left to a sanitizer's own, their blocks would
// come back through the delete above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

/*
 * Each replacement passes its request to glibc and the result through added(), which raises the
 * live bytes and the peak and, while counting is on, the number of allocations; free() takes the
 * size off again. operator new calls the malloc defined here, so it is counted once, there. Live
 * bytes and peak are kept even when counting is off, because a block made before start() may be
 * freed after it. The state is all atomics, so the bookkeeping itself never allocates, which would
 * recurse.
 */
#include "bench/support/allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

// glibc's own allocator under its internal names: the functions below
// replace malloc and its family for the whole process (the executable's
// definitions win over libc's for every shared library, libxml2 and stdio
// included) and hand the work to these.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

// Every allocation, whatever function made it.
void* added(void* p) {
  if (!p) return p;
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen. With now at 500, a peak another thread raised to 450 is tried
  // again, while one raised to 600 ends the loop and stands.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void removed(void* p) {
  if (p) live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

void* allocate(std::size_t n) {
  // Asks for at least one byte, since operator new must return a non-null pointer even for size 0.
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

namespace allocation_counter {
void reset() { allocations = 0; }
void start() { counting = true; }
void stop() { counting = false; }
std::uint64_t count() { return allocations.load(); }
std::int64_t liveBytes() { return live.load(); }
void resetPeak() { peak = live.load(); }
std::int64_t peakBytes() { return peak.load(); }
}  // namespace allocation_counter

extern "C" {
void* malloc(std::size_t n) { return added(__libc_malloc(n)); }
void* calloc(std::size_t count, std::size_t n) { return added(__libc_calloc(count, n)); }
void* realloc(void* p, std::size_t n) {
  // A failed realloc leaves the old block as it was.
  const auto before = p ? static_cast<std::int64_t>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, n);
  // Null for size 0 with a block given means glibc freed it, so its bytes come off; any other null
  // leaves the total alone.
  if (!q) return n == 0 && p ? (live.fetch_sub(before, std::memory_order_relaxed), nullptr) : nullptr;
  live.fetch_sub(before, std::memory_order_relaxed);
  return added(q);
}
void free(void* p) {
  // Must come before the release, because it reads the size from the block.
  removed(p);
  __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t n) { return added(__libc_memalign(alignment, n)); }
void* aligned_alloc(std::size_t alignment, std::size_t n) { return added(__libc_memalign(alignment, n)); }
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  // The second test accepts only powers of two: 32 & 31 is 0, but 24 & 23 is 16. Errors are
  // returned and *out stays untouched.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = added(__libc_memalign(alignment, n));
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }

/*
 * Sends plain and array operator new and delete through malloc and free and tallies them in shared
 * atomics: calls only while counting is on, live bytes and their peak at all times.
 */
#include "bench/support/allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void* allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the next line would take for a failure.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // fetch_add returns the total before the addition: with 100 live and 24 added it gives 100, so
  // 24 is added again for 124.
  const std::int64_t now =
      live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
      static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop also ends once another thread has stored a peak of
  // at least now.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free, while the block is still valid.
  live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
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

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

// Replaces malloc, calloc, realloc, free (and the aligned forms) and the
// global operator new and delete of a benchmark program (link
// bench/support/allocation_counter.cpp into it), so that what the libraries
// allocate on a measured path can be counted, libxml2's and stdio's
// allocations included: allocations between start() and stop() (each
// malloc, calloc, realloc and operator new), and the heap bytes live
// (allocation sizes as malloc rounds them), with their peak since
// resetPeak().
#pragma once

#include <cstdint>

namespace allocation_counter {
void reset();
void start();
void stop();
std::uint64_t count();

std::int64_t liveBytes();
// The peak starts again from the bytes live now.
void resetPeak();
std::int64_t peakBytes();
}  // namespace allocation_counter

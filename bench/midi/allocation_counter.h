// Counts calls of the global operator new between start() and stop().
#pragma once

#include <cstdint>

namespace allocation_counter {
void reset();
void start();
void stop();
std::uint64_t count();
}  // namespace allocation_counter

// Undefined behaviour on every input: a signed addition that overflows.
// The fuzz build and the fuzz run must stop at it with a sanitizer report;
// a build or a run that prints the report and goes on would let the
// targets' own undefined behaviour pass unnoticed.
#include <climits>
#include <cstddef>
#include <cstdint>

namespace {
volatile int largest = INT_MAX;  // read at run time, so the compiler cannot fold the sum
volatile int sink = 0;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t size) {
  sink = largest + static_cast<int>(size % 2) + 1;
  return 0;
}

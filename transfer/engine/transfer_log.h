// Diagnostic lines of the transfer classes ("### ..." in the platform log).
// No line is needed for correct operation.
#pragma once

#include <string_view>

#include "platform/runtime/c_boundary.h"

namespace carrow {

void transferLog(std::string_view line);

// The C boundary of libcarrow's exported functions.
inline constexpr plat::CBoundary kCBoundary{&transferLog};

}  // namespace carrow

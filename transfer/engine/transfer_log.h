// Diagnostic lines of the transfer classes ("### ..." in the platform log).
// No line is needed for correct operation.
#pragma once

#include <string_view>

namespace carrow {

void transferLog(std::string_view line);

}  // namespace carrow

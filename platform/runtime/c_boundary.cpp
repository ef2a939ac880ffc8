/*
 * Builds and writes the line inside its own try, because an exception leaving a noexcept function
 * ends the process.
 */
#include "platform/runtime/c_boundary.h"

#include <string>

namespace plat {

void CBoundary::failed(const char* function, const char* reason) const noexcept {
  try {
    std::string line = std::string(function ? function : "?") + " failed";
    if (reason) line += std::string(": ") + reason;
    log_(line);
  } catch (...) {
  }
}

}  // namespace plat

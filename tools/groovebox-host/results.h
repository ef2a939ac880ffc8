// The words for a transfer's result code.
#pragma once

#include <string>

namespace host {

// "success", "checksum error", … ; instrument codes as "error N from the
// instrument".
std::string resultInWords(int result);

}  // namespace host

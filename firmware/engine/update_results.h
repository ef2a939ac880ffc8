// States and results of a firmware update, and the texts shown for them.
#pragma once

#include <praxen.h>

namespace praxen {

inline constexpr int kStateCount = 31;  // 0 … 30

// The state's text, or null for 0 and 16-19 (never entered).
const char* stateText(int state);

// Which timer interval a restart of the response timer takes in a state.
bool isBlockState(int state);

}  // namespace praxen

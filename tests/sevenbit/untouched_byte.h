// The value the codec tests fill output buffers with, to see that nothing
// past what a call answers was written.
#pragma once

#include <cstdint>

inline constexpr std::uint8_t kUntouched = 0xEE;

// The audio library's lines in the platform log.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/c_boundary.h"
#include "platform/runtime/log.h"

namespace whistan {

inline constexpr const char* kLogSubsystem = "rav.uzovid.MERIDOX";
inline constexpr const char* kLogCategory = "Audio";

#define WHISTAN_LOG(...) ::plat::log::platformf(::whistan::kLogSubsystem, ::whistan::kLogCategory, __VA_ARGS__)

inline void logFailure(std::string_view line) {
  ::plat::log::platform(kLogSubsystem, kLogCategory, "### " + std::string(line));
}

// The C boundary of libwhistan's exported functions.
inline constexpr plat::CBoundary kCBoundary{&logFailure};

}  // namespace whistan

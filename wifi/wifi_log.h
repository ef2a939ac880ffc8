// The WiFi library's lines in the platform log.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/c_boundary.h"
#include "platform/runtime/log.h"

namespace wifi {

inline constexpr const char* kLogSubsystem = "rav.uzovid.MERIDOX";
inline constexpr const char* kLogCategory = "WiFi";

#define WIFI_LOG(...) ::plat::log::platformf(::wifi::kLogSubsystem, ::wifi::kLogCategory, __VA_ARGS__)

inline void logFailure(std::string_view line) {
  ::plat::log::platform(kLogSubsystem, kLogCategory, "### " + std::string(line));
}

// The C boundary of libtolvane's exported functions.
inline constexpr plat::CBoundary kCBoundary{&logFailure};

}  // namespace wifi

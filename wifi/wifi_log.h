// The WiFi library's lines in the platform log.
#pragma once

#include "platform/runtime/log.h"

namespace wifi {

inline constexpr const char* kLogSubsystem = "rav.uzovid.MERIDOX";
inline constexpr const char* kLogCategory = "WiFi";

#define WIFI_LOG(...) ::plat::log::platformf(::wifi::kLogSubsystem, ::wifi::kLogCategory, __VA_ARGS__)

}  // namespace wifi

// The audio input's lines in the platform log.
#pragma once

#include "platform/runtime/log.h"

namespace plat::audio_in {

inline constexpr const char* kLogSubsystem = "rav.uzovid.MERIDOX";
inline constexpr const char* kLogCategory = "Audio";

#define AUDIO_IN_LOG(...) ::plat::log::platformf(::plat::audio_in::kLogSubsystem, ::plat::audio_in::kLogCategory, __VA_ARGS__)

}  // namespace plat::audio_in

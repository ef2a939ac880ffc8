// One ALSA capture stream and its capture thread (see audio_input.h for
// what it does).
#pragma once

#include "platform/audio_in/audio_input.h"

namespace plat::audio_in {

// Opens and configures the PCM named id ("default" when empty). Null, with
// error set, when it cannot be opened or does not take the format.
std::unique_ptr<CaptureStream> openAlsaCapture(const std::string& id, const StreamConfig& config,
                                               BlockHandler handler, std::string* error);

}  // namespace plat::audio_in

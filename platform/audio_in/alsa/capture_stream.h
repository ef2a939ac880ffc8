// One ALSA capture stream and its capture thread (see audio_input.h for
// what it does).
#pragma once

#include "platform/audio_in/audio_input.h"

namespace plat::audio_in {

// Opens and configures the PCM named id ("default" when empty), a
// hardware PCM ("hw:...") through ALSA's plug conversion ("plughw:..."), so
// that a device of another rate or sample format records all the same.
// Null, with error set, when it cannot be opened or does not take the
// format.
std::unique_ptr<CaptureStream> openAlsaCapture(const std::string& id, const StreamConfig& config,
                                               BlockHandler handler, EndHandler ended, std::string* error);

// Whether the PCM opens for capture in the stream format (opened and closed
// again at once).
bool canCapture(const std::string& name, const StreamConfig& config, std::string* error = nullptr);

// The name a PCM is opened by: "hw:..." becomes "plughw:...".
std::string convertingPcmName(const std::string& name);

// alsa-lib's error lines ("ALSA lib ...") go to the platform log from now
// on, not to the host's standard error. The handler is the process's one.
void routeAlsaErrorsToLog();

}  // namespace plat::audio_in

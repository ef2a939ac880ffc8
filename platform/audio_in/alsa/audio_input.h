// ALSA PCM capture. Devices come from ALSA's name hints for PCMs: every
// hint that captures (its IOID is missing or "Input"), named by its
// description with the description's lines joined by ", " (followed by
// " (<PCM name>)" when several capturing hints share the description, as a
// card's devices often do), opened by its PCM name. The default input is the hint named "default" when it
// captures; without such a hint, the PCM "default" when it opens for
// capture.
//
// A stream opens its PCM non-blocking in 32-bit float (FLOAT_LE), stereo,
// interleaved, at the configured rate (resampled by ALSA where the device
// needs it), with periods of framesPerBlock frames and a buffer of three
// periods. Its capture thread sleeps in poll() on the PCM's descriptors and
// an eventfd for stop, reads what the PCM has, and hands on whole blocks of
// framesPerBlock frames whatever period size the device settled on. An
// overrun is logged and the PCM prepared and started again; a suspended PCM
// is resumed; any other read error ends the capture with a line in the log.
#pragma once

#include "platform/audio_in/audio_input.h"

namespace plat::audio_in {

class AlsaAudioInput final : public AudioInput {
 public:
  const char* name() const override { return "alsa"; }
  std::vector<InputDevice> inputDevices() override;
  std::string defaultInputName() override;
  std::unique_ptr<CaptureStream> open(const std::string& id, const StreamConfig& config, BlockHandler handler,
                                      std::string* error) override;
};

}  // namespace plat::audio_in

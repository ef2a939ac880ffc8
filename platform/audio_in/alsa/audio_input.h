// ALSA PCM capture. Devices come from ALSA's name hints for PCMs: every
// hint that captures (its IOID is missing or "Input") and that opens for
// capture in the stream format, but for "null" and for a "hw:" PCM whose
// converting twin "plughw:" is listed. A device is named by its hint's
// description with the description's lines joined by ", " (followed by
// " (<PCM name>)" when several share the description, as a card's devices
// often do), and opened by its PCM name; the PCM "default" is named by
// what it is: "Default input (<card>)", "Default input (<description>)"
// where the default hint's description speaks of capture, "Default input
// (PipeWire)" or "(PulseAudio)" on a sound server, else "Default input".
// A name that is no listed device's but an ALSA PCM name that captures
// (default, hw:1,0, plughw:..., pipewire, pulse) is taken as it is.
//
// A stream opens its PCM non-blocking in 32-bit float (FLOAT_LE), stereo,
// interleaved, at the configured rate (a "hw:" PCM through "plughw:",
// which converts rate and sample format), with periods of framesPerBlock
// frames and a buffer of three periods. Its capture thread sleeps in
// poll() on the PCM's descriptors and an eventfd for stop, reads what the
// PCM has, and hands on whole blocks of framesPerBlock frames whatever
// period size the device settled on. Overruns and suspends are recovered
// from as alsa-lib does (recovery.h); the frames lost advance the sample
// time and are logged. Any other read error ends the capture: logged, and
// told to the end handler with the device and the cause. alsa-lib's own
// error lines go to the platform log.
#pragma once

#include "platform/audio_in/audio_input.h"

namespace plat::audio_in {

class AlsaAudioInput final : public AudioInput {
 public:
  // Routes alsa-lib's own error lines into the library's log (once).
  AlsaAudioInput();
  const char* name() const override { return "alsa"; }
  std::vector<InputDevice> inputDevices() override;
  std::string defaultInputName() override;
  std::string idForName(const std::string& name) override;
  std::unique_ptr<CaptureStream> open(const std::string& id, const StreamConfig& config, BlockHandler handler,
                                      EndHandler ended, std::string* error) override;
};

}  // namespace plat::audio_in

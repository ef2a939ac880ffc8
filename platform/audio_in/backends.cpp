// The audio-input backend of the process: the one RAV_AUDIO_INPUT names,
// else ALSA, unless a test has installed another.
#include <cstdlib>

#include "platform/audio_in/alsa/audio_input.h"
#include "platform/audio_in/audio_input.h"
#include "platform/audio_in/virtual/audio_input.h"
#include "platform/runtime/backend_list.h"
#include "platform/runtime/backend_slot.h"

namespace plat::audio_in {
namespace {

std::shared_ptr<AudioInput> openVirtual() { return VirtualAudioInput::shared(); }

// Real backends come first.
const BackendEntry<AudioInput> kBackends[] = {
    {"alsa", true, []() -> std::shared_ptr<AudioInput> { return std::make_shared<AlsaAudioInput>(); }},
    {"virtual", false, &openVirtual},
};

BackendSlot<AudioInput>& slot() {
  static auto* s = new BackendSlot<AudioInput>([] {
    return openBackend<AudioInput>(kBackends, "audio input", "RAV_AUDIO_INPUT", std::getenv("RAV_AUDIO_INPUT"),
                                   &openVirtual);
  });
  return *s;
}

}  // namespace

AudioInput& audioInput() { return slot().get(); }
void setAudioInputForTesting(std::shared_ptr<AudioInput> input) { slot().replace(std::move(input)); }

}  // namespace plat::audio_in

#include "platform/midi/backend_selection.h"

#include <cstdlib>
#include <mutex>

#include "platform/midi/virtual/virtual_midi.h"

namespace plat::midi {
namespace {

std::shared_ptr<Backend> openVirtual() { return plat::midi::virt::VirtualMidi::shared().backend(); }

// Real backends come first; the ALSA sequencer joins here once it is built.
const BackendEntry kBackends[] = {
    {"virtual", false, &openVirtual},
};

}  // namespace

std::span<const BackendEntry> backendList() { return kBackends; }

std::shared_ptr<Backend> openBackend(const char* requested) {
  return plat::openBackend<Backend>(kBackends, "MIDI", "RAV_MIDI_BACKEND", requested, &openVirtual);
}

std::shared_ptr<Backend> systemBackend() {
  static std::once_flag once;
  static std::shared_ptr<Backend>* backend = nullptr;  // lives for the process
  std::call_once(once, [] { backend = new std::shared_ptr<Backend>(openBackend(std::getenv("RAV_MIDI_BACKEND"))); });
  return *backend;
}

}  // namespace plat::midi

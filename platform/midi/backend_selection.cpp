#include "platform/midi/backend_selection.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/midi/virtual/virtual_midi.h"
#include "platform/runtime/log.h"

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
  if (requested && *requested) {
    bool known = false;
    for (const BackendEntry& entry : kBackends) {
      if (std::strcmp(entry.name, requested) != 0) continue;
      known = true;
      if (auto backend = entry.open()) return backend;
    }
    log::out(std::string("RAV_MIDI_BACKEND=") + requested +
             (known ? ": the MIDI backend cannot be opened" : ": no such MIDI backend") + ", using the default");
  }
  for (const BackendEntry& entry : kBackends) {
    if (!entry.real) continue;
    if (auto backend = entry.open()) return backend;
  }
  return openVirtual();
}

std::shared_ptr<Backend> systemBackend() {
  static std::once_flag once;
  static std::shared_ptr<Backend>* backend = nullptr;  // lives for the process
  std::call_once(once, [] { backend = new std::shared_ptr<Backend>(openBackend(std::getenv("RAV_MIDI_BACKEND"))); });
  return *backend;
}

}  // namespace plat::midi

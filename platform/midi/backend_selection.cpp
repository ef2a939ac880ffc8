/*
 * Lists the MIDI backends and opens one. openBackend hands the list, the requested name and the
 * virtual fallback to the shared plat::openBackend template; systemBackend calls it once with the
 * environment's value and keeps the result for later callers.
 */
#include "platform/midi/backend_selection.h"

#include <cstdlib>
#include <mutex>

#include "platform/midi/alsa/midi_system.h"
#include "platform/midi/virtual/virtual_midi.h"
#include "platform/runtime/log.h"

namespace plat::midi {
namespace {

std::shared_ptr<Backend> openVirtual() { return plat::midi::virt::VirtualMidi::shared().backend(); }

std::shared_ptr<Backend> openAlsa() { return alsa::AlsaSequencer::open(nullptr); }

// Taken when no real backend opens: says so, and why, in one line.
std::shared_ptr<Backend> openVirtualInstead() {
  log::out("the ALSA sequencer cannot be opened (" + alsa::AlsaSequencer::unavailableReason() +
           "), using the virtual MIDI system",
           log::Level::Info);
  return openVirtual();
}

// Real backends come first.
const BackendEntry kBackends[] = {
    {"alsa", true, &openAlsa},
    {"virtual", false, &openVirtual},
};

}  // namespace

std::span<const BackendEntry> backendList() { return kBackends; }

std::shared_ptr<Backend> openBackend(const char* requested) {
  return plat::openBackend<Backend>(kBackends, "MIDI", "RAV_MIDI_BACKEND", requested, &openVirtualInstead);
}

std::shared_ptr<Backend> systemBackend() {
  static std::once_flag once;
  static std::shared_ptr<Backend>* backend = nullptr;  // lives for the process
  // The environment is read inside the once-only block, so a later change of the variable has no
  // effect. Threads that arrive during the first call wait here until backend is set.
  std::call_once(once, [] { backend = new std::shared_ptr<Backend>(openBackend(std::getenv("RAV_MIDI_BACKEND"))); });
  return *backend;
}

}  // namespace plat::midi

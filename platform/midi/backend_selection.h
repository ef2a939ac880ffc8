// Which MIDI backend the process uses, chosen once at run time.
//
// RAV_MIDI_BACKEND names the backend ("alsa" or "virtual"). Unset, the first
// real backend that can be opened is used (the ALSA sequencer where
// /dev/snd/seq opens), else the virtual one with a line that says why. A
// name that is unknown or cannot be opened writes a line and falls back to
// that default.
#pragma once

#include <memory>
#include <span>

#include "platform/midi/midi_platform.h"
#include "platform/runtime/backend_list.h"

namespace plat::midi {

using BackendEntry = plat::BackendEntry<Backend>;

// Every backend built into the library, real ones first.
std::span<const BackendEntry> backendList();

// The backend for a RAV_MIDI_BACKEND value (null or empty for the default).
// Never null: the virtual backend always opens.
std::shared_ptr<Backend> openBackend(const char* requested);

// The process-wide backend, opened on first use from RAV_MIDI_BACKEND.
std::shared_ptr<Backend> systemBackend();

}  // namespace plat::midi

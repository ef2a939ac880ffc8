// For the sibling libraries, on libhollin's exported functions alone: what
// the current connection goes over.
#pragma once

namespace hollin_client {

// True when a device is connected and every entry of its name in the device
// list as the host last had it built is a port of the MIDI system (none is
// "BLE" or "CoreMIDI-BLE"): a receipt callback then comes on libhollin's
// delivery thread, whose sends never wait for that thread, so an answer
// may be acted on there.
bool connectedOverMidiSystem();

}  // namespace hollin_client

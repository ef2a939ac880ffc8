// The built-in instrument served to other programs (serve, serve-ble): the
// content, firmware and audio-stream roles on every link asked for, until
// SIGINT or SIGTERM, with one line on standard output per transfer or
// update it takes part in.
#pragma once

#include <optional>
#include <string>

#include "sim/ble_gatt/gatt_midi_peripheral.h"

namespace host {

struct ServeOptions {
  bool midi = false;                     // --midi: a sequencer client of its own
  std::string midiName = "Groovebox Simulator";
  std::string midiPort;                  // --midi-port CLIENT:PORT
  std::string rawMidi;                   // --raw-midi hw:CARD,DEV
  std::optional<std::string> wifi;       // --wifi [ADDRESS:]PORT
  bool noAdvertise = false;
  bool ble = false;
  sim::ble::GattPeripheralOptions bleOptions;
  std::string slots;
  std::string usbGadget;
  std::string firmware;                  // --firmware FILE: what updates are checked against
};

// Checks the combination; answers the reason when it is refused.
std::optional<std::string> serveUsageProblem(const ServeOptions& options);

// Serves until a signal; answers the exit status.
int serveInstrument(const ServeOptions& options);

}  // namespace host

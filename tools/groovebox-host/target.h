// Where a command's transfers go: a real instrument over MIDI (--device, a
// BLE MIDI device found by a scan first) or over the TCP link (--wifi
// ADDRESS:PORT), or the built-in instrument simulator (--simulator), on a
// virtual MIDI device, with --ble as a virtual BLE MIDI peripheral, or with
// --wifi behind its TCP server on loopback.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/content/simulator.h"
#include "tools/groovebox-host/midi_host.h"
#include "tools/groovebox-host/transfers.h"

namespace host {

struct TargetOptions {
  std::string device;               // --device NAME-or-ID; empty: the first "native" device
  bool simulator = false;           // --simulator
  bool ble = false;                 // --ble: the built-in instrument as a virtual BLE MIDI peripheral
  bool sequencer = false;           // --sequencer: the built-in instrument as an ALSA sequencer client
  std::string slots;                // --slots DIR: the built-in instrument keeps its slots there
  std::optional<std::string> wifi;  // --wifi [ADDRESS:PORT]; empty value: the simulator's server
};

// Adds --device, --simulator, --slots and --wifi to a command.
void addTargetOptions(CLI::App* command, TargetOptions* target);

// Only --simulator and --slots (commands on the built-in instrument's MIDI
// side: list, simulate).
void addSimulatorOptions(CLI::App* command, TargetOptions* target, bool slotsRequired);

// A combination of the options that they cannot refuse by themselves; empty
// when the options are consistent.
std::string targetOptionsProblem(const TargetOptions& target);

// An open target. Its callbacks are installed; the MIDI connection (if
// any) is closed and the built-in instrument stopped when it goes.
class Target {
 public:
  // connect false: libhollin is opened (with the built-in instrument's
  // device when asked for) but nothing is connected.
  static std::unique_ptr<Target> open(const TargetOptions& options, std::string* error, bool connect = true);
  ~Target();

  const Route& route() const { return route_; }
  // libhollin for a MIDI target; null over the TCP link.
  MidiHost* midi();
  // The built-in instrument; null for a real one.
  sim::content::ContentSimulator* simulator();

  struct Parts;

 private:
  Target();
  Route route_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace host

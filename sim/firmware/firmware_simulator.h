// The simulated instrument's firmware side, ready to put behind a transport:
// the engine (firmware_engine.h) on a serial queue of its own, with the
// reboot behaviour of a real instrument: it goes away and comes back after
// a delay on the runtime clock (the transport decides what going away
// means: the virtual MIDI device unplugged, the TCP connection closed).
//
// Messages (MIDI) or stream bytes (TCP) are handed in from any thread and
// handled later on the queue; the instrument's messages go to the output,
// called on that queue in order. The other members may be called from any
// thread except the simulator's queue, and wait until the queue has done the
// work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "sim/content/midi_instrument.h"
#include "sim/firmware/firmware_engine.h"

namespace sim::firmware {

class FirmwareSimulator final : public sim::MidiInstrument {
 public:
  // How long a reboot keeps the instrument away.
  static constexpr plat::Clock::duration kDefaultRebootDelay = std::chrono::seconds(3);

  // Reads the identity settings from the environment (with its own code).
  FirmwareSimulator(Transport transport, std::string firmwarePath);
  ~FirmwareSimulator() override;
  FirmwareSimulator(const FirmwareSimulator&) = delete;
  FirmwareSimulator& operator=(const FirmwareSimulator&) = delete;

  // What the transport does when the instrument goes away and when it comes
  // back (on the queue): the one hook a transport supplies. The virtual MIDI
  // link unplugs its device and plugs a new one of the same name in; the
  // TCP role closes its connection and refuses new ones; a host that serves
  // the instrument elsewhere (a sequencer port, a USB gadget) removes and
  // makes again what it serves.
  void setPresence(std::function<void()> goAway, std::function<void()> comeBack);
  // Every reboot's delay, or the delay of the reboots into one mode (the
  // loader, the updater, normal operation).
  void setRebootDelay(plat::Clock::duration delay);
  void setRebootDelay(Mode into, plat::Clock::duration delay);

  // sim::MidiInstrument: complete messages (MIDI).
  void setOutput(Output output) override;
  void deliver(std::vector<std::uint8_t> message) override;
  // Bytes of the TCP stream, and a new connection.
  void deliverStream(std::vector<std::uint8_t> bytes);
  void connectionOpened();

  // Waits until everything handed in before the call has been handled.
  void drain();

  void faults(const std::function<void(FirmwareFaults&)>& change);
  // FirmwareEngine::checkHeaderPause.
  void checkHeaderPause(bool check);
  void setMode(Mode mode);
  Mode mode();
  std::vector<StoredBlock> stored();
  FirmwareEngine::Counts counts();
  // True while a reboot keeps the instrument away.
  bool away();
  void clearRecords();

  // What the instrument stored, one line per block ("Installer: 1000 of 1000
  // bytes, all as in the file, confirmed").
  std::string report();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace sim::firmware

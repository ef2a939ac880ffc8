// The MIDI port over libhollin's C interface.
#pragma once

#include "firmware/midi/midi_port.h"

namespace praxen {

// libhollin's connection. Two slots, each with C callbacks of its own: one
// for the MIDI updater (messages and connection changes) and one for the
// WiFi updater (messages only, which may also come over MIDI).
class HollinMidiPort final : public MidiPort {
 public:
  enum class Slot { MidiUpdater, WiFiUpdater };
  explicit HollinMidiPort(Slot slot) : slot_(slot) {}
  ~HollinMidiPort() override;

  bool isConnected() override;
  bool send(std::span<const std::uint8_t> message) override;
  void listen(MessageHandler onMessage, ConnectionHandler onConnection) override;
  void stopListening() override;
  // True for a connection that the device list names and does not name as
  // BLE: libhollin delivers a BLE connection's messages on its Bluetooth
  // queue, where a paced BLE send would wait for that same queue; a send to
  // a MIDI-system device only hands the bytes to the MIDI system.
  bool answersOnDeliveringThread() override;

 private:
  Slot slot_;
  bool listening_ = false;  // the owner's queue only
};

}  // namespace praxen

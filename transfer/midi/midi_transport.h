// The transfer link over the MIDI connection that libhollin holds: every
// message goes out with HollinSendMessage, and received messages come in
// through an internal receive callback (registered with external false, so
// the host's own receive callbacks pause while a transfer listens).
//
// A message is answered on libhollin's delivery thread itself when the
// connection allows it (answersOnDeliveringThread): HollinSendMessage to a
// MIDI-system device only hands the bytes to the MIDI system.
//
// libhollin keeps callbacks as plain function pointers and registers each
// function once, so the sender and the receiver each have their own slot
// with its own function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfer/engine/transport.h"

namespace carrow {

class MidiTransport final : public Transport {
 public:
  enum class Slot { Sender, Receiver };

  explicit MidiTransport(Slot slot) : slot_(slot) {}
  ~MidiTransport() override { stopReceiving(false); }

  bool isConnected() override;
  bool startReceiving(MessageHandler handler) override;
  void stopReceiving(bool abortive) override;
  bool send(const uint8_t* bytes, size_t size) override;
  // True for a connection that the device list names and does not name as
  // BLE: libhollin delivers a BLE connection's messages on its Bluetooth
  // queue, where a paced BLE send would wait for that same queue.
  bool answersOnDeliveringThread() override;

 private:
  Slot slot_;
  bool registered_ = false;
};

}  // namespace carrow

// The transfer link over the MIDI connection that libhollin holds: every
// message goes out with HollinSendMessage, and received messages come in
// through an internal receive callback (registered with external false, so
// the host's own receive callbacks pause while a transfer listens).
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

 private:
  Slot slot_;
  bool registered_ = false;
};

}  // namespace carrow

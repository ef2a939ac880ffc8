// What the MIDI firmware updater needs of the MIDI connection: whether an
// instrument is connected, sending one complete message, and hearing every
// received message and every connection change.
//
// HollinMidiPort (hollin_midi_port.h) is the real one, over libhollin's C
// interface; tests put a scripted instrument behind a port of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace praxen {

class MidiPort {
 public:
  using MessageHandler = std::function<void(std::span<const std::uint8_t> message)>;
  using ConnectionHandler = std::function<void(bool connected)>;

  virtual ~MidiPort() = default;

  virtual bool isConnected() = 0;
  // One complete message; false when it was not handed over (no connection).
  virtual bool send(std::span<const std::uint8_t> message) = 0;
  // Starts delivering messages (and, when onConnection is set, connection
  // changes) on threads of the port. Handlers only copy and hand over.
  virtual void listen(MessageHandler onMessage, ConnectionHandler onConnection) = 0;
  // Stops delivering; when it returns no handler runs or will run.
  virtual void stopListening() = 0;
  // Whether the instrument's messages may be answered from inside their
  // delivery: true when a send only hands the bytes on and never waits for
  // the delivering thread. Asked on the updater's queue, not per message.
  virtual bool answersOnDeliveringThread() { return false; }
};

}  // namespace praxen

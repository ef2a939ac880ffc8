// The link a transfer runs over. The sender and receiver state machines are
// the same for every link; a link only carries whole messages both ways and
// says how it differs in the two places where links do (cancel request,
// host cancel of a receive).
//
// Threads: send, isConnected, startReceiving and stopReceiving are called
// by the transfer's current step, on the transfer's queue or (send, for a
// link whose answersOnDeliveringThread is true) on the link's delivering
// thread inside the handler. The handler is called on a thread of the
// link, one message at a time; it copies the bytes and hands them to the
// transfer's queue, or runs the transfer's step there, so a link may call
// it while holding its own locks but not while a send of its own waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace carrow {

// Where a link with a connection of its own (WiFi) connects: dotted IPv4
// text and TCP port. No address: a start over that link is refused.
struct LinkAddress {
  std::optional<std::string> ipAddress;
  int port = 0;
};

class Transport {
 public:
  // One complete received message; bytes are valid only during the call.
  using MessageHandler = std::function<void(const uint8_t* bytes, size_t size)>;

  virtual ~Transport() = default;

  // True when a link to the instrument exists, so that a message handed to
  // send can reach it. Checked before a transfer starts.
  virtual bool isConnected() = 0;

  // Starts handing every received message to handler (replacing an earlier
  // handler). False when the link cannot deliver; the transfer then does not
  // start.
  virtual bool startReceiving(MessageHandler handler) = 0;

  // Stops the delivery. When it returns the handler is not running and is
  // not called again. abortive is true when the transfer ended by a timeout
  // or a host cancel (a link with a connection of its own drops it then
  // instead of closing it in order). Harmless when not receiving.
  virtual void stopReceiving(bool abortive) = 0;

  // The address a link with a connection of its own opens to, given with
  // each start request, before the start (on the transfer's queue). A link
  // already running keeps the address it was opened with. MIDI has none.
  virtual void aimAt(const LinkAddress&) {}

  // Hands one complete message to the link. False when it was not accepted.
  // The bytes are lent for the call only: the link has copied or written
  // them when it returns, and the caller reuses the buffer at once (the
  // send packs its next packet there while the acknowledge travels).
  virtual bool send(const uint8_t* bytes, size_t size) = 0;

  // True when the transfer may take a received message on the link's
  // delivering thread, sending its answer from there, instead of handing
  // it to the transfer's queue: the link's send must never wait for that
  // thread, and stopping the link is left to the queue. Asked on the
  // transfer's queue each time receiving starts.
  virtual bool answersOnDeliveringThread() { return false; }

  // Whether the sender tells the instrument of a host cancel or a timeout
  // with the cancel request message (MIDI), or only stops the link.
  virtual bool sendsCancelRequest() const { return true; }

  // After the host cancels a receive: true keeps listening until the
  // instrument's next message, which is refused with the cancel result
  // (MIDI); false ends the receive and stops the link at once.
  virtual bool refusesNextMessageAfterHostCancel() const { return true; }
};

}  // namespace carrow

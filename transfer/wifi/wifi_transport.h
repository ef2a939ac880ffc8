// The transfer link over libtolvane's WiFi link (one TCP connection to the
// instrument, run by the WiFi link's worker thread).
//
// Sending is pull-based: the transfer places its one outgoing message in the
// slot's waiting message, and the link's worker copies it into the link's
// buffer when it offers a chance to send (ReadyToSend); the message stays
// waiting until its Sent. Placing a message while the previous one still
// waits replaces it (and says so in the log). The waiting message is the
// shared helper of libtolvane, so the worker never copies a half-written
// message and a Sent clears only the message its copy took.
//
// Receiving: the worker hands over reads of at most 1024 bytes, cut wherever
// TCP cut the stream; the slot reassembles complete messages from them
// (SysExStreamReassembler) before anything looks at a message.
//
// The link's callback is a plain C function without context, so the sender
// and the receiver each have a slot of their own with its own function; at
// most one transport of each slot exists at a time.
//
// Each start opens a link of its own: whatever link runs in the process is
// stopped first (the process has one), then the transfer's link is started
// and its id kept. The end stops only that link: a cancel or timeout
// abortively, any other end in order, after letting a message that still
// waits (the receiver's last acknowledge) leave, within kOrderlyEndWait on
// the runtime clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/clock.h"
#include "transfer/engine/transport.h"
#include "wifi/wifi_link.h"

namespace carrow {

// The link's send buffer: longer than the protocol's longest message.
inline constexpr unsigned int kWiFiSendingBufferSize = 5000;
// How long an orderly end waits for the waiting message to leave.
inline constexpr plat::Clock::duration kOrderlyEndWait = std::chrono::seconds(1);

class WiFiTransport final : public Transport {
 public:
  enum class Slot { Sender, Receiver };

  explicit WiFiTransport(Slot slot) : slot_(slot) {}
  // Stops a link it still holds, abortively.
  ~WiFiTransport() override;
  WiFiTransport(const WiFiTransport&) = delete;
  WiFiTransport& operator=(const WiFiTransport&) = delete;

  // The instrument's address and TCP port for the next start, given with
  // the start request on the transfer's queue. A start with no address is
  // refused; a link already running keeps the address it was started with.
  void aimAt(const LinkAddress& address) override { address_ = address; }

  // True once an address is set: the link is opened by the start itself.
  bool isConnected() override;
  bool startReceiving(MessageHandler handler) override;
  void stopReceiving(bool abortive) override;
  // Places the message as the waiting one; false only for a message longer
  // than the link's buffer.
  bool send(const uint8_t* bytes, size_t size) override;
  bool sendsCancelRequest() const override { return false; }
  bool refusesNextMessageAfterHostCancel() const override { return false; }

  // The link started by the running transfer, 0 when none (queue only).
  WiFiLinkId link() const { return link_; }

  // Reads the link has handed to a slot so far (for tests that wait until a
  // piece of a message has been taken).
  static uint64_t readsTaken(Slot slot);

 private:
  // Waits (bounded) until no message waits or the link is down.
  void letWaitingMessageLeave();

  const Slot slot_;
  // Written and read on the transfer's queue only.
  LinkAddress address_;
  WiFiLinkId link_ = 0;
};

}  // namespace carrow

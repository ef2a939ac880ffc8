#include "transfer/wifi/wifi_transport.h"

#include <atomic>
#include <span>
#include <string>
#include <utility>

#include "platform/runtime/semaphore.h"
#include "transfer/engine/transfer_log.h"
#include "transfer/wifi/sysex_stream.h"
#include "wifi/wifi_link.h"

namespace carrow {
namespace {

// What one slot shares with its link's worker thread.
struct LinkSlot {
  enum class LinkState { Idle, Connecting, Connected, Down };

  explicit LinkSlot(bool (*acceptsMessage)(std::span<const uint8_t>)) : accepts(acceptsMessage) {}

  bool (*const accepts)(std::span<const uint8_t>);
  WiFiWaitingMessage waiting{kWiFiSendingBufferSize, [] { WiFiLink::shared().wakeThread(); }};  // locks itself
  std::atomic<uint64_t> reads{0};
  plat::Semaphore progressed;  // signalled while waiterArmed: a Sent, or the link went down

  std::mutex mutex;  // guards the members below
  Transport::MessageHandler handler;
  SysExStreamReassembler reassembler;  // fed by the worker only while a link runs
  LinkState state = LinkState::Idle;
  bool waiterArmed = false;

  void notifyProgress() {
    std::lock_guard lock(mutex);
    if (waiterArmed) progressed.signal();
  }
};

bool acceptsAcknowledge(std::span<const uint8_t> message) { return isAcknowledgeFromStream(message); }
bool acceptsAny(std::span<const uint8_t>) { return true; }

LinkSlot& slotOf(WiFiTransport::Slot slot) {
  // Never destroyed: a worker may still report while the process exits.
  static LinkSlot* const sender = new LinkSlot(&acceptsAcknowledge);
  static LinkSlot* const receiver = new LinkSlot(&acceptsAny);
  return slot == WiFiTransport::Slot::Sender ? *sender : *receiver;
}

// Runs on the link's worker thread: copies and hands over, never blocks on
// the transfer and never stops the link.
void onThreadCallback(LinkSlot& slot, int state, unsigned char* data, unsigned long* length) {
  switch (static_cast<ThreadState>(state)) {
    case ThreadState::ReadyToSend:
      slot.waiting.copyForSending(data, length);
      return;
    case ThreadState::Sent:
      slot.waiting.sent();
      slot.notifyProgress();
      return;
    case ThreadState::Received: {
      if (data == nullptr || length == nullptr || *length == 0) return;
      slot.reads.fetch_add(1);
      std::lock_guard lock(slot.mutex);
      slot.reassembler.feed(std::span<const uint8_t>(data, *length), [&](std::span<const uint8_t> message) {
        if (slot.handler && slot.accepts(message)) slot.handler(message.data(), message.size());
      });
      return;
    }
    case ThreadState::Connected: {
      std::lock_guard lock(slot.mutex);
      if (slot.state == LinkSlot::LinkState::Connecting) slot.state = LinkSlot::LinkState::Connected;
      return;
    }
    case ThreadState::Disconnected:
    case ThreadState::SetupError:
    case ThreadState::SendingError:
    case ThreadState::ReceivingError: {
      // Not an end of the transfer (a broken link shows as its timeout); an
      // orderly end stops waiting for a message that can no longer leave.
      std::lock_guard lock(slot.mutex);
      if (slot.state != LinkSlot::LinkState::Idle) slot.state = LinkSlot::LinkState::Down;
      if (slot.waiterArmed) slot.progressed.signal();
      return;
    }
  }
}

extern "C" void onThreadCallbackSenderViaWiFi(int state, unsigned char* data, unsigned long* length) {
  onThreadCallback(slotOf(WiFiTransport::Slot::Sender), state, data, length);
}

extern "C" void onThreadCallbackReceiverViaWiFi(int state, unsigned char* data, unsigned long* length) {
  onThreadCallback(slotOf(WiFiTransport::Slot::Receiver), state, data, length);
}

WiFiThreadCallback callbackOf(WiFiTransport::Slot slot) {
  return slot == WiFiTransport::Slot::Sender ? &onThreadCallbackSenderViaWiFi : &onThreadCallbackReceiverViaWiFi;
}

WiFiLinkOwner ownerOf(WiFiTransport::Slot slot) {
  return slot == WiFiTransport::Slot::Sender ? WiFiLinkOwner::FileSender : WiFiLinkOwner::FileReceiver;
}

}  // namespace

WiFiTransport::~WiFiTransport() {
  if (link_ != 0) stopReceiving(true);
}

bool WiFiTransport::isConnected() { return address_.ipAddress.has_value(); }

bool WiFiTransport::startReceiving(MessageHandler handler) {
  if (!address_.ipAddress) return false;
  const std::string ipAddress = *address_.ipAddress;
  const int port = address_.port;
  LinkSlot& slot = slotOf(slot_);
  WiFiLink& core = WiFiLink::shared();
  if (link_ != 0) stopReceiving(false);
  // The process has one link: whatever runs now gives way to this transfer.
  core.stopThread();
  slot.waiting.clear();
  {
    std::lock_guard lock(slot.mutex);
    slot.handler = std::move(handler);
    slot.reassembler.reset();
    slot.state = LinkSlot::LinkState::Connecting;
  }
  link_ = core.startThreadWithIPAddress(ipAddress.c_str(), port, kWiFiSendingBufferSize, ownerOf(slot_),
                                        callbackOf(slot_));
  if (link_ == 0) {
    // Nothing will be exchanged; the transfer ends by its timeout.
    transferLog("The WiFi link to " + ipAddress + " could not be started");
    std::lock_guard lock(slot.mutex);
    slot.state = LinkSlot::LinkState::Down;
  }
  return true;
}

void WiFiTransport::letWaitingMessageLeave() {
  LinkSlot& slot = slotOf(slot_);
  const plat::Clock::time_point deadline = plat::clock().now() + kOrderlyEndWait;
  {
    std::lock_guard lock(slot.mutex);
    slot.waiterArmed = true;
  }
  for (;;) {
    {
      std::lock_guard lock(slot.mutex);
      const bool linkUp = slot.state == LinkSlot::LinkState::Connecting || slot.state == LinkSlot::LinkState::Connected;
      if (!linkUp || !slot.waiting.isWaiting()) break;
    }
    const plat::Clock::time_point now = plat::clock().now();
    if (now >= deadline || !slot.progressed.waitFor(deadline - now)) {
      if (slot.waiting.isWaiting()) transferLog("The last message had not left when the WiFi link was stopped");
      break;
    }
  }
  std::lock_guard lock(slot.mutex);
  slot.waiterArmed = false;
}

void WiFiTransport::stopReceiving(bool abortive) {
  LinkSlot& slot = slotOf(slot_);
  const WiFiLinkId link = std::exchange(link_, 0);
  if (link != 0) {
    WiFiLink& core = WiFiLink::shared();
    if (abortive) {
      core.forceStopThread(link);
    } else {
      letWaitingMessageLeave();
      core.stopThread(link);
    }
  }
  // The link has ended (or was never this slot's): nothing reports any more.
  {
    std::lock_guard lock(slot.mutex);
    slot.handler = nullptr;
    slot.reassembler.reset();
    slot.state = LinkSlot::LinkState::Idle;
  }
  slot.waiting.clear();
}

bool WiFiTransport::send(const uint8_t* bytes, size_t size) {
  switch (slotOf(slot_).waiting.place(bytes, size)) {
    case WiFiWaitingMessage::Placed::TooLong:
      transferLog("A message of " + std::to_string(size) + " bytes does not fit the WiFi sending buffer");
      return false;
    case WiFiWaitingMessage::Placed::Replaced:
      transferLog("Trying to send a message though the previous message is not sent yet");
      return true;
    case WiFiWaitingMessage::Placed::Placed:
      return true;
  }
  return false;
}

uint64_t WiFiTransport::readsTaken(Slot slot) { return slotOf(slot).reads.load(); }

}  // namespace carrow

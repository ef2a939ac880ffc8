#include <hollin.h>

#include <climits>
#include <mutex>
#include <string>
#include <string_view>

#include "firmware/midi/hollin_midi_port.h"
#include "midi/client/connection_kind.h"

namespace praxen {
namespace {

// What one slot's C callbacks reach. libhollin calls them on its delivery
// threads holding its callback lock; stopListening removes the functions
// first (which waits for a delivery in progress) and only then drops the
// handlers, so a handler never runs after stopListening.
struct SlotHandlers {
  std::mutex mutex;
  MidiPort::MessageHandler onMessage;
  MidiPort::ConnectionHandler onConnection;
};

SlotHandlers& handlersOf(HollinMidiPort::Slot slot) {
  static SlotHandlers midi;
  static SlotHandlers wifi;
  return slot == HollinMidiPort::Slot::MidiUpdater ? midi : wifi;
}

void deliverMessage(HollinMidiPort::Slot slot, std::uint64_t size, const std::uint8_t* message) {
  // Where size_t has 32 bits, the cast below would cut a larger size.
  if (message == nullptr || size > SIZE_MAX) return;
  SlotHandlers& handlers = handlersOf(slot);
  // Held while the handler runs, so a handler must not call listen or stopListening on its own
  // slot: both take this mutex again.
  std::lock_guard lock(handlers.mutex);
  if (handlers.onMessage) handlers.onMessage(std::span<const std::uint8_t>(message, static_cast<std::size_t>(size)));
}

void deliverConnection(HollinMidiPort::Slot slot, bool connected) {
  SlotHandlers& handlers = handlersOf(slot);
  std::lock_guard lock(handlers.mutex);
  if (handlers.onConnection) handlers.onConnection(connected);
}

extern "C" void onMessageReceivedByMidiUpdater(uint64_t, uint64_t size, uint8_t* message) {
  deliverMessage(HollinMidiPort::Slot::MidiUpdater, size, message);
}
extern "C" void onMessageReceivedByWiFiUpdater(uint64_t, uint64_t size, uint8_t* message) {
  deliverMessage(HollinMidiPort::Slot::WiFiUpdater, size, message);
}
extern "C" void onDeviceConnectionChangedForMidiUpdater(bool connected, const char*, const char*, const char*) {
  deliverConnection(HollinMidiPort::Slot::MidiUpdater, connected);
}

HollinReceiptCallback receiptOf(HollinMidiPort::Slot slot) {
  return slot == HollinMidiPort::Slot::MidiUpdater ? &onMessageReceivedByMidiUpdater
                                                   : &onMessageReceivedByWiFiUpdater;
}

}  // namespace

HollinMidiPort::~HollinMidiPort() { stopListening(); }

bool HollinMidiPort::isConnected() { return HollinGetConnectedDeviceName() != nullptr; }

bool HollinMidiPort::send(std::span<const std::uint8_t> message) {
  // The length is passed on in 32 bits; 4294967296 bytes would become 0.
  if (message.size() > UINT32_MAX) return false;
  return HollinSendMessage(message.data(), static_cast<uint32_t>(message.size()));
}

void HollinMidiPort::listen(MessageHandler onMessage, ConnectionHandler onConnection) {
  stopListening();
  // Read before the move below, which leaves onConnection unspecified.
  const bool withConnection = static_cast<bool>(onConnection);
  {
    SlotHandlers& handlers = handlersOf(slot_);
    std::lock_guard lock(handlers.mutex);
    handlers.onMessage = std::move(onMessage);
    handlers.onConnection = std::move(onConnection);
  }
  // Registered only now, so that the first delivery finds its handlers.
  HollinAddReceiptCallback(receiptOf(slot_), false);
  if (withConnection) HollinAddConnectionUpdateCallback(&onDeviceConnectionChangedForMidiUpdater);
  listening_ = true;
}

bool HollinMidiPort::answersOnDeliveringThread() { return hollin_client::connectedOverMidiSystem(); }

void HollinMidiPort::stopListening() {
  if (listening_) {
    HollinRemoveReceiptCallback(receiptOf(slot_));
    if (slot_ == Slot::MidiUpdater) HollinRemoveConnectionUpdateCallback(&onDeviceConnectionChangedForMidiUpdater);
    listening_ = false;
  }
  // Locked only after the removal: a running delivery holds libhollin's lock and may wait for this
  // mutex, so holding it while removing could deadlock.
  SlotHandlers& handlers = handlersOf(slot_);
  std::lock_guard lock(handlers.mutex);
  handlers.onMessage = nullptr;
  handlers.onConnection = nullptr;
}

}  // namespace praxen

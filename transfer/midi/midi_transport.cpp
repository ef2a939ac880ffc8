#include "transfer/midi/midi_transport.h"

#include <hollin.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "midi/client/connection_kind.h"

namespace carrow {
namespace {

// The handler of one slot. libhollin calls the slot's function on its
// delivery thread while holding its callback lock; stopReceiving removes
// the function first (which waits for a delivery in progress) and only
// then drops the handler, so the handler never runs after stopReceiving.
struct SlotState {
  std::mutex mutex;
  Transport::MessageHandler handler;
};

SlotState& slotState(MidiTransport::Slot slot) {
  static SlotState sender;
  static SlotState receiver;
  return slot == MidiTransport::Slot::Sender ? sender : receiver;
}

void deliver(MidiTransport::Slot slot, uint64_t size, const uint8_t* message) {
  if (message == nullptr || size > SIZE_MAX) return;
  SlotState& state = slotState(slot);
  std::lock_guard lock(state.mutex);
  if (state.handler) state.handler(message, static_cast<size_t>(size));
}

void onSenderMessage(uint64_t, uint64_t size, uint8_t* message) {
  deliver(MidiTransport::Slot::Sender, size, message);
}

void onReceiverMessage(uint64_t, uint64_t size, uint8_t* message) {
  deliver(MidiTransport::Slot::Receiver, size, message);
}

HollinReceiptCallback functionOf(MidiTransport::Slot slot) {
  return slot == MidiTransport::Slot::Sender ? &onSenderMessage : &onReceiverMessage;
}

}  // namespace

bool MidiTransport::isConnected() { return HollinGetConnectedDeviceName() != nullptr; }

bool MidiTransport::startReceiving(MessageHandler handler) {
  {
    SlotState& state = slotState(slot_);
    std::lock_guard lock(state.mutex);
    state.handler = std::move(handler);
  }
  if (!registered_) {
    HollinAddReceiptCallback(functionOf(slot_), false);
    registered_ = true;
  }
  return true;
}

void MidiTransport::stopReceiving(bool) {
  if (registered_) {
    HollinRemoveReceiptCallback(functionOf(slot_));
    registered_ = false;
  }
  SlotState& state = slotState(slot_);
  std::lock_guard lock(state.mutex);
  state.handler = nullptr;
}

bool MidiTransport::answersOnDeliveringThread() { return hollin_client::connectedOverMidiSystem(); }

bool MidiTransport::send(const uint8_t* bytes, size_t size) {
  if (size > UINT32_MAX) return false;
  return HollinSendMessage(bytes, static_cast<uint32_t>(size));
}

}  // namespace carrow

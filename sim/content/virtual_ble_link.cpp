/*
 * Connects a simulator to a virtual BLE peripheral with one callback in each direction. Host
 * packets go through the assembler to the simulator's deliver, and simulator output goes to
 * notifyMidi. Both callbacks hold State weakly and never touch the link itself, so a late call
 * finds nothing to do instead of a destroyed object.
 */
#include "sim/content/virtual_ble_link.h"

#include <mutex>

#include "sim/ble_gatt/ble_midi_packets.h"
#include "sim/content/sysex_assembler.h"

namespace sim::content {
using sim::ble::midiBytesOf;

// Shared with the peer receiver, which the virtual system may still be
// running on another thread while the link goes away.
struct VirtualBleLink::State {
  // Guards the other three members, which the callbacks and the counters' readers reach from
  // different threads.
  mutable std::mutex mutex;
  ContentSimulator* simulator = nullptr;  // cleared when the link goes
  SysExAssembler assembler;
  std::size_t failedSends = 0;
};

VirtualBleLink::VirtualBleLink(ContentSimulator& simulator, plat::ble::virt::VirtualBle& ble,
                               plat::ble::virt::VirtualPeripheralConfig config)
    : simulator_(simulator), ble_(ble), name_(config.name), state_(std::make_shared<State>()) {
  state_->simulator = &simulator_;
  peripheral_ = ble_.addPeripheral(config);

  std::weak_ptr<State> weak = state_;
  plat::ble::virt::VirtualBle* blePtr = &ble_;
  const auto id = peripheral_;
  simulator_.setOutput([weak, blePtr, id](const Bytes& message) {
    auto state = weak.lock();
    if (!state) return;
    // The notification goes out without the lock; only the counter needs it.
    if (!blePtr->notifyMidi(id, message)) {
      std::lock_guard lock(state->mutex);
      ++state->failedSends;
    }
  });

  ble_.attachPeer(peripheral_, [weak](plat::ble::virt::VirtualBle::PeripheralId, std::span<const std::uint8_t> packet) {
    auto state = weak.lock();
    if (!state) return;
    // Held through deliver, so the destructor waits for a delivery in progress. The mutex is not
    // recursive: deliver must not come back to code that locks it on this thread.
    std::lock_guard lock(state->mutex);
    if (!state->simulator) return;
    state->assembler.feed(midiBytesOf(packet), [&](Bytes message) { state->simulator->deliver(std::move(message)); });
  });
}

VirtualBleLink::~VirtualBleLink() {
  ble_.detachPeer(peripheral_);
  {
    std::lock_guard lock(state_->mutex);
    // A receiver that already holds State but gets the lock after this sees null and returns.
    state_->simulator = nullptr;
  }
  simulator_.setOutput(nullptr);
  ble_.removePeripheral(peripheral_);
}

std::size_t VirtualBleLink::brokenMessages() const {
  std::lock_guard lock(state_->mutex);
  return state_->assembler.broken();
}

std::size_t VirtualBleLink::failedSends() const {
  std::lock_guard lock(state_->mutex);
  return state_->failedSends;
}

}  // namespace sim::content

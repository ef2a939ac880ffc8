#include "sim/content/virtual_midi_link.h"

#include <algorithm>
#include <mutex>

#include "sim/content/sysex_assembler.h"

namespace sim::content {

// Shared with the peer receiver, which the virtual system may still be
// running on another thread while the link goes away.
struct VirtualMidiLink::State {
  mutable std::mutex mutex;
  ContentSimulator* simulator = nullptr;  // cleared when the link goes
  SysExAssembler assembler;
  SplitPlan split;
  std::size_t failedSends = 0;
};

VirtualMidiLink::VirtualMidiLink(ContentSimulator& simulator, plat::midi::virt::VirtualMidi& midi, std::string deviceName)
    : simulator_(simulator), midi_(midi), deviceName_(std::move(deviceName)), state_(std::make_shared<State>()) {
  state_->simulator = &simulator_;
  device_ = midi_.addDevice({.name = deviceName_});
  plat::midi::virt::Ref source = midi_.source(device_, 0);

  std::weak_ptr<State> weak = state_;
  plat::midi::virt::VirtualMidi* midiPtr = &midi_;
  simulator_.setOutput([weak, midiPtr, source](const Bytes& message) {
    auto state = weak.lock();
    if (!state) return;
    SplitPlan split;
    {
      std::lock_guard lock(state->mutex);
      split = state->split;
    }
    std::size_t packet = split.bytesPerPacket ? split.bytesPerPacket : std::max<std::size_t>(message.size(), 1);
    packet = std::min(packet, plat::midi::kMaxPacketLength);
    std::size_t perList = split.packetsPerList ? split.packetsPerList : 1;
    if (!midiPtr->sendFromSource(source, message, packet, perList)) {
      std::lock_guard lock(state->mutex);
      ++state->failedSends;
    }
  });

  midi_.attachPeer(device_, [weak](plat::midi::virt::Ref, plat::midi::virt::PacketListView list) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (!state->simulator) return;
    for (const auto& packet : list) {
      state->assembler.feed(packet.bytes, [&](Bytes message) { state->simulator->deliver(std::move(message)); });
    }
  });
}

VirtualMidiLink::~VirtualMidiLink() {
  midi_.detachPeer(device_);
  {
    std::lock_guard lock(state_->mutex);
    state_->simulator = nullptr;
  }
  simulator_.setOutput(nullptr);
  midi_.removeDevice(device_);
}

std::string VirtualMidiLink::deviceId() const { return plat::midi::virt::VirtualMidi::deviceId(device_, 0); }

void VirtualMidiLink::setSplit(SplitPlan split) {
  std::lock_guard lock(state_->mutex);
  state_->split = split;
}

std::size_t VirtualMidiLink::brokenMessages() const {
  std::lock_guard lock(state_->mutex);
  return state_->assembler.broken();
}

std::size_t VirtualMidiLink::failedSends() const {
  std::lock_guard lock(state_->mutex);
  return state_->failedSends;
}

}  // namespace sim::content

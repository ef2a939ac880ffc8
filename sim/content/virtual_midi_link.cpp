/*
 * Connects an instrument to a virtual MIDI device that can be unplugged and plugged in again while
 * the link lives. Host packets pass through the assembler to the instrument's deliver, and
 * instrument output is cut by the current split plan and sent from the device's source. The
 * callbacks share State through weak pointers and never touch the link. plugMutex is taken before
 * mutex, and plugging holds the latter only for short reads and writes of State.
 */
#include "sim/content/virtual_midi_link.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "sim/content/sysex_assembler.h"

namespace sim::content {

// Shared with the peer receiver, which the virtual system may still be
// running on another thread while the link goes away.
struct VirtualMidiLink::State {
  // Guards the instrument pointer, assembler, split plan, counter and both refs.
  mutable std::mutex mutex;
  sim::MidiInstrument* instrument = nullptr;  // cleared when the link goes
  SysExAssembler assembler;
  SplitPlan split;
  std::size_t failedSends = 0;
  plat::midi::virt::Ref device = 0;  // 0 while unplugged
  plat::midi::virt::Ref source = 0;
  std::mutex plugMutex;  // one unplug or plug-in at a time
};

VirtualMidiLink::VirtualMidiLink(sim::MidiInstrument& instrument, plat::midi::virt::VirtualMidi& midi,
                                 std::string deviceName)
    : instrument_(instrument), midi_(midi), deviceName_(std::move(deviceName)), state_(std::make_shared<State>()) {
  state_->instrument = &instrument_;
  std::weak_ptr<State> weak = state_;
  plat::midi::virt::VirtualMidi* midiPtr = &midi_;
  instrument_.setOutput([weak, midiPtr](const Bytes& message) {
    auto state = weak.lock();
    if (!state) return;
    SplitPlan split;
    plat::midi::virt::Ref source = 0;
    {
      std::lock_guard lock(state->mutex);
      // Split and source are copied so that the send below runs without the lock; a new plan takes
      // effect with the next message.
      split = state->split;
      source = state->source;
    }
    // Zero in the plan means one packet for the whole message. An empty message still gives a
    // packet length of 1, not 0.
    std::size_t packet = split.bytesPerPacket ? split.bytesPerPacket : std::max<std::size_t>(message.size(), 1);
    packet = std::min(packet, plat::midi::kMaxPacketLength);
    std::size_t perList = split.packetsPerList ? split.packetsPerList : 1;
    // Output while unplugged has source 0 and counts as a failed send.
    if (source == 0 || !midiPtr->sendFromSource(source, message, packet, perList)) {
      std::lock_guard lock(state->mutex);
      ++state->failedSends;
    }
  });
  // Plugging in comes last because it hands State to the device's receiver, which needs the
  // instrument pointer set above.
  plugIn();
}

VirtualMidiLink::~VirtualMidiLink() {
  // The device goes first so that the host side is detached; taking the lock next waits for a
  // delivery in progress before the pointer is cleared.
  unplug();
  {
    std::lock_guard lock(state_->mutex);
    state_->instrument = nullptr;
  }
  instrument_.setOutput(nullptr);
}

void VirtualMidiLink::plugIn() {
  std::lock_guard plug(state_->plugMutex);
  {
    std::lock_guard lock(state_->mutex);
    // A second plugIn changes nothing; without this check the first device's refs would be
    // overwritten and unplug could not remove it.
    if (state_->device != 0) return;
  }
  const plat::midi::virt::Ref device = midi_.addDevice({.name = deviceName_});
  const plat::midi::virt::Ref source = midi_.source(device, 0);
  std::weak_ptr<State> weak = state_;
  midi_.attachPeer(device, [weak](plat::midi::virt::Ref, plat::midi::virt::PacketListView list) {
    auto state = weak.lock();
    if (!state) return;
    // Held for the whole list, so its packets reach the assembler together, and through deliver,
    // which must not run the output callback on this thread because that locks the same mutex.
    std::lock_guard lock(state->mutex);
    if (!state->instrument) return;
    for (const auto& packet : list) {
      state->assembler.feed(packet.bytes, [&](Bytes message) { state->instrument->deliver(std::move(message)); });
    }
  });
  std::lock_guard lock(state_->mutex);
  // The refs are published only once the peer is attached, so device() does not show a half-made
  // device.
  state_->device = device;
  state_->source = source;
}

void VirtualMidiLink::unplug() {
  std::lock_guard plug(state_->plugMutex);
  plat::midi::virt::Ref device = 0;
  {
    std::lock_guard lock(state_->mutex);
    // Taking the ref out under the lock stops new output from using the source before the device
    // is removed, and makes a repeated unplug return early.
    device = std::exchange(state_->device, 0);
    state_->source = 0;
  }
  if (device == 0) return;
  midi_.detachPeer(device);
  midi_.removeDevice(device);
}

// A snapshot: another thread may plug or unplug right after it is taken.
bool VirtualMidiLink::pluggedIn() const { return device() != 0; }

plat::midi::virt::Ref VirtualMidiLink::device() const {
  std::lock_guard lock(state_->mutex);
  return state_->device;
}

std::string VirtualMidiLink::deviceId() const { return plat::midi::virt::VirtualMidi::deviceId(device(), 0); }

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

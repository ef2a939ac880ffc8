/*
 * Ties a simulator's reboots to a virtual MIDI link by registering callbacks that unplug it and
 * plug it in again.
 */
#include "sim/firmware/firmware_midi.h"

namespace sim::firmware {

FirmwareOnVirtualMidi::FirmwareOnVirtualMidi(FirmwareSimulator& simulator, std::string deviceName)
    : simulator_(simulator),
      link_(std::make_unique<sim::content::VirtualMidiLink>(simulator_, plat::midi::virt::VirtualMidi::shared(),
                                                            std::move(deviceName))) {
  sim::content::VirtualMidiLink* link = link_.get();
  simulator_.setPresence([link] { link->unplug(); }, [link] { link->plugIn(); });
}

FirmwareOnVirtualMidi::~FirmwareOnVirtualMidi() {
  // The callbacks hold a raw pointer to the link. Clearing them waits for the queue, so none can
  // run once the link is gone.
  simulator_.setPresence(nullptr, nullptr);
  link_.reset();
}

}  // namespace sim::firmware

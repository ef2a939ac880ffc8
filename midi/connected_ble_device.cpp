/*
 * Carries MIDI both ways between the host's callbacks and one Bluetooth peripheral. Setup is a
 * chain of reports: setupBLE marks the link up and asks for services, the service report picks the
 * characteristic or the stack's own MIDI path, and the report completing that path stores its
 * state before telling the host. Received bytes pass through the parser or the reassembler, which
 * call back into this object as their sink. send picks its path from the state under mutex_, which
 * linkLost and close clear. A lost link can be set up again, but close is final, since closed_ is
 * never reset.
 */
#include "midi/connected_ble_device.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "midi/midi_log.h"

namespace hollin {

using plat::ble::Characteristic;
using plat::ble::Peripheral;

std::shared_ptr<ConnectedBLEDevice> ConnectedBLEDevice::create(
    std::string name, std::string id, std::string type, std::shared_ptr<plat::SerialQueue> receiptCallbackQueue,
    std::shared_ptr<plat::CallbackLock> semaphore, std::shared_ptr<Peripheral> peripheral,
    std::weak_ptr<plat::ble::Central> central, ReceiptCallbackList callbacks) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership must exist
  // before setupBLE, which calls shared_from_this.
  std::shared_ptr<ConnectedBLEDevice> device(
      new ConnectedBLEDevice(std::move(name), std::move(id), std::move(type), std::move(receiptCallbackQueue),
                             std::move(semaphore), std::move(peripheral), std::move(central)));
  // No other thread can see the connection yet, so the list is set without the callback lock. The
  // connection-update list is not set here; until it is, connection reports reach nobody.
  device->setReceiveCallbacks(std::move(callbacks));
  return device;
}

ConnectedBLEDevice::ConnectedBLEDevice(std::string name, std::string id, std::string type,
                                       std::shared_ptr<plat::SerialQueue> receiptCallbackQueue,
                                       std::shared_ptr<plat::CallbackLock> semaphore,
                                       std::shared_ptr<Peripheral> peripheral,
                                       std::weak_ptr<plat::ble::Central> central)
    : ConnectedDevice(std::move(name), std::move(id), std::move(type), std::move(receiptCallbackQueue),
                      std::move(semaphore)),
      peripheral_(std::move(peripheral)),
      central_(std::move(central)),
      sender_([this] { return peripheral_->canSendWriteWithoutResponse(); },
              [this](std::span<const std::uint8_t> packet) {
                // Works on a copy, so mutex_ is not held during the write. Once linkLost or close
                // has cleared the characteristic, the packet counts as not written.
                std::optional<Characteristic> c = currentCharacteristic();
                return c && peripheral_->writeValue(packet, *c, writeType_);
              }) {}

// The sender's two callbacks capture this, so it is closed while the members they use still exist.
// After an earlier close() this is a second call.
ConnectedBLEDevice::~ConnectedBLEDevice() { sender_.close(); }

std::string ConnectedBLEDevice::description() const {
  return "ConnectedBLEDevice(name: " + name_ + ", id: " + id_ + ", type: " + deviceType_ + ")";
}

std::optional<Characteristic> ConnectedBLEDevice::currentCharacteristic() const {
  std::lock_guard lock(mutex_);
  return characteristic_;
}

bool ConnectedBLEDevice::isSetUp() const {
  std::lock_guard lock(mutex_);
  return characteristic_.has_value() || stackMidi_;
}

bool ConnectedBLEDevice::usesStackMidi() const {
  std::lock_guard lock(mutex_);
  return stackMidi_;
}

// ---- setting up -----------------------------------------------------------------

void ConnectedBLEDevice::setupBLE() {
  if (closed_.load()) return;
  {
    // Set before discovery starts: the reports that finish the setup give up when they find
    // linkUp_ false.
    std::lock_guard lock(mutex_);
    linkUp_ = true;
  }
  // The connection owns the peripheral, so the delegate is handed over as a weak pointer; a strong
  // one would keep both alive in a cycle.
  std::weak_ptr<ConnectedBLEDevice> weak = std::static_pointer_cast<ConnectedBLEDevice>(shared_from_this());
  peripheral_->setDelegate(weak);
  peripheral_->discoverServices({std::string(plat::ble::kMidiServiceUuid)});
}

void ConnectedBLEDevice::didDiscoverServices(Peripheral& peripheral, const std::optional<std::string>&) {
  const auto services = peripheral.services();
  writeLine("perif didDiscoverServices  " + (services ? plat::ble::describe(*services) : std::string("nil")));
  if (!services || closed_.load()) return;
  const bool midiService = std::any_of(services->begin(), services->end(), [](const plat::ble::Service& s) {
    return s.uuid == plat::ble::kMidiServiceUuid;
  });
  // A listed MIDI service wins even when the stack could carry MIDI. With neither, the loop below
  // still asks every service for its characteristics, and the connection stays not set up unless
  // one has the MIDI UUID.
  if (!midiService && peripheral.stackCarriesMidi()) {
    writeLine("the stack carries the device's BLE MIDI itself: opening its MIDI path");
    peripheral.openStackMidi();
    return;
  }
  for (const plat::ble::Service& service : *services) peripheral.discoverCharacteristics(service);
}

void ConnectedBLEDevice::didOpenStackMidi(Peripheral&, const std::optional<std::string>& error) {
  if (closed_.load()) return;
  if (error) {
    writeLine("the stack's MIDI path did not open: " + *error);
    return;  // the connect's bounded wait reports the failure
  }
  {
    // Checking linkUp_ and setting stackMidi_ under one lock keeps linkLost or close from falling
    // between them, which would leave a dead link marked as set up.
    std::lock_guard lock(mutex_);
    if (!linkUp_) return;  // the link went away meanwhile
    stackMidi_ = true;
  }
  // A SysEx cut off with an earlier link must not take this link's first
  // bytes for its rest. (The path's reports come on one queue, as the
  // received bytes do.)
  reassembler_.reset();
  everSetUp_.store(true);
  writeLine("set up the stack's MIDI path for device");
  // Called with mutex_ released: a callback that sends on this connection gets to isSetUp, which
  // takes the same non-recursive mutex.
  toConnectionUpdateCallbacks(true, name_, id_, deviceType_);
}

void ConnectedBLEDevice::didDiscoverCharacteristics(Peripheral& peripheral, const plat::ble::Service& service,
                                                    const std::optional<std::string>&) {
  const auto characteristics = peripheral.characteristics(service);
  writeLine("perif didDiscoverCharacteristicsFor  " +
            (characteristics ? plat::ble::describe(*characteristics) : std::string("nil")));
  if (!characteristics || closed_.load()) return;
  for (const Characteristic& c : *characteristics) {
    if (c.uuid != plat::ble::kMidiCharacteristicUuid) continue;
    {
      std::lock_guard lock(mutex_);
      if (!linkUp_) return;  // the link went away meanwhile
      // Stored before notifications are turned on and before the host hears of the connection, so
      // a send made from the connected callback already finds it. The first match ends the search,
      // giving one connected report per characteristics report.
      characteristic_ = c;
    }
    peripheral.setNotifyValue(true, c);
    everSetUp_.store(true);
    writeLine("set up characteristic for device");
    toConnectionUpdateCallbacks(true, name_, id_, deviceType_);
    return;
  }
}

bool ConnectedBLEDevice::linkLost() {
  std::lock_guard lock(mutex_);
  // Only the first call after a setup answers true. Two loss reports in a row give true, then
  // false, so one loss is not reported twice; after close() the answer is false as well.
  const bool wasUp = linkUp_;
  linkUp_ = false;
  stackMidi_ = false;
  characteristic_.reset();
  if (wasUp) lossReported_.store(true);
  return wasUp;
}

void ConnectedBLEDevice::close() {
  // The exchange lets one caller through, so concurrent or repeated closes cancel the link once.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    linkUp_ = false;
    stackMidi_ = false;
    characteristic_.reset();
  }
  // Runs after the block above has released mutex_, which the sender's write callback takes too.
  // By now that callback finds no characteristic, so a packet still waiting is not written.
  sender_.close();
  // linkUp_ is already false here, so a disconnect report that follows the cancel gets false from
  // linkLost. If the central is gone, there is nothing to cancel through.
  if (auto central = central_.lock()) central->cancelPeripheralConnection(peripheral_);
}

// ---- receiving ------------------------------------------------------------------

void ConnectedBLEDevice::didUpdateValue(Peripheral&, const Characteristic& characteristic,
                                        std::span<const std::uint8_t> value) {
  if (closed_.load(std::memory_order_relaxed) || characteristic.uuid != plat::ble::kMidiCharacteristicUuid) return;
  parseBLEPacket(value);
}

void ConnectedBLEDevice::message(std::span<std::uint8_t> bytes, std::uint64_t timestamp) {
  toReceiveCallbacks(timestamp, bytes.size(), bytes.data());
}

void ConnectedBLEDevice::didReceiveStackMidi(Peripheral&, std::span<const std::uint8_t> bytes,
                                             std::uint64_t timestamp) {
  if (closed_.load(std::memory_order_relaxed)) return;
  // The reassembler's message callback has no timestamp parameter, so the value is left here for
  // it to read during feed. Bytes held back from a report at 100 and handed out during one at 130
  // are delivered with 130.
  stackTimestamp_ = timestamp;
  reassembler_.feed(bytes, timestamp, *this);
}

void ConnectedBLEDevice::message(std::span<std::uint8_t> bytes) {
  toReceiveCallbacks(stackTimestamp_, bytes.size(), bytes.data());
}

void ConnectedBLEDevice::broken(std::span<const std::uint8_t> discarded, std::uint64_t timestamp) {
  writeBrokenSysEx(discarded, timestamp);
}

void ConnectedBLEDevice::unhandled(std::string_view prefix, BLE_HANDLER_STATE state) {
  writeLine((LineBuffer() << "Unhandled state " << prefix << stateName(state)).view());
}

void ConnectedBLEDevice::droppedPacket(std::span<const std::uint8_t> packet) {
  char first[8];
  // An empty packet has no first byte to read and is logged as 0 bytes with "00". A byte of 0x3C
  // prints as "3C", so the buffer has room to spare.
  std::snprintf(first, sizeof first, "%02X", packet.empty() ? 0 : packet[0]);
  writeLine((LineBuffer() << "BLE MIDI packet of " << std::int64_t(packet.size()) << " bytes dropped: its first byte "
                          << first << " is not a header byte")
                .view());
}

// ---- sending --------------------------------------------------------------------

bool ConnectedBLEDevice::send(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t>) {
  // The message's first bytes, at the debug level only.
  if (plat::log::enabled(plat::log::Level::Debug)) plat::log::dump("ble send " + id_, bytes);
  // The link may still go away after this check. A message then takes the characteristic path
  // below, where the write callback finds no characteristic.
  if (closed_.load() || !isSetUp()) {
    writeLine("No peripheral/characteristic in device");
    return false;
  }
  if (usesStackMidi()) {
    // The stack packs the message into BLE MIDI packets and paces them.
    if (bytes.empty()) return true;
    if (peripheral_->sendStackMidi(bytes)) return true;
    writeLine("ble send: the stack's MIDI path refused the message");
    return false;
  }
  const std::size_t writeLength = peripheral_->maximumWriteValueLength(writeType_);
  std::vector<BlePacket> packets;
  // The whole message is packed before anything is handed to the sender, so a message refused here
  // has sent none of its packets.
  switch (packBleMidiMessage(bytes, writeLength, packets)) {
    case BlePackResult::Packed:
      break;
    case BlePackResult::WriteLengthTooSmall:
      writeLine((LineBuffer() << "ble send: write length " << std::int64_t(writeLength) << " is below the minimum of "
                              << std::int64_t(kMinimumBleWriteLength) << ", message dropped")
                    .view());
      return false;
    case BlePackResult::DataWithoutStatus:
      writeLine("ble send: a data byte without a status byte cannot be sent over BLE MIDI, message dropped");
      return false;
  }
  // Nothing to write counts as success, matching the empty message on the stack's path.
  if (packets.empty()) return true;
  return sender_.send(std::move(packets));
}

void ConnectedBLEDevice::isReadyToSendWriteWithoutResponse(Peripheral&) {
  // The sending thread writes; it only needs waking.
  sender_.peripheralIsReady();
}

void ConnectedBLEDevice::didWriteValue(Peripheral&, const Characteristic& characteristic,
                                       const std::optional<std::string>& error) {
  // Errors are only logged; the result that send returned for the message does not change.
  if (!error) return;
  writeLine("error writing to characteristic " + plat::ble::describeProperties(characteristic) + ": " + *error);
}

}  // namespace hollin

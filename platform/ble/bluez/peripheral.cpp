/*
 * Forwards the generic Peripheral calls to the BluezCentral that owns the device state. A
 * peripheral keeps its object path and a weak reference to the central, so these methods first
 * lock that reference and give an empty, false or do-nothing answer once the central is gone.
 * Discovery, notification and write requests are handed to the central. The last three methods
 * serve devices whose MIDI runs through bluetoothd's own plugin instead of GATT.
 */
#include "platform/ble/bluez/central.h"

namespace plat::ble::bluez {

// ---- peripheral ------------------------------------------------------------------------

std::optional<std::string> BluezPeripheral::name() const {
  auto central = central_.lock();
  if (!central) return std::nullopt;
  return central->withDevice(path_, [](const BluezCentral::Device& d) -> std::optional<std::string> {
    return d.name.empty() ? std::nullopt : std::optional<std::string>(d.name);
  });
}

std::string BluezPeripheral::description() const {
  auto central = central_.lock();
  // The link state and the name come from two separate looks at the device, so they can belong to
  // different moments if the device changes in between.
  const bool connected = central && central->withDevice(path_, [](const BluezCentral::Device& d) { return d.link != 0; });
  return "<BlueZPeripheral: " + identifier_ + ", name = " + name().value_or("(null)") +
         ", state = " + (connected ? "connected" : "disconnected") + ">";
}

void BluezPeripheral::discoverServices(const std::vector<std::string>& uuids) {
  if (auto central = central_.lock()) central->requestServices(path_, uuids);
}

std::optional<std::vector<Service>> BluezPeripheral::services() const {
  auto central = central_.lock();
  return central ? central->servicesOf(path_) : std::nullopt;
}

void BluezPeripheral::discoverCharacteristics(const Service& service) {
  if (auto central = central_.lock()) central->requestCharacteristics(path_, service);
}

std::optional<std::vector<Characteristic>> BluezPeripheral::characteristics(const Service& service) const {
  auto central = central_.lock();
  return central ? central->characteristicsOf(service.handle) : std::nullopt;
}

void BluezPeripheral::setNotifyValue(bool enabled, const Characteristic& characteristic) {
  auto central = central_.lock();
  if (!central) return;
  // The path is copied because the caller's characteristic may be gone when the posted task runs.
  // The task holds the central weakly, so a waiting task neither keeps it alive nor touches it
  // after its end.
  const std::string path = characteristic.handle;
  std::weak_ptr<BluezCentral> weak = central;
  central->post([weak, path, enabled] {
    if (auto c = weak.lock()) {
      c->call(path, kCharacteristicInterface, enabled ? "StartNotify" : "StopNotify", [](const sd_bus_error* e) {
        // InProgress is passed over in silence; other errors are only logged, and nothing here
        // tells the delegate.
        if (e && !sd_bus_error_has_name(e, "org.bluez.Error.InProgress")) logLine(std::string("StartNotify: ") + e->message);
      });
    }
  });
}

bool BluezPeripheral::writeValue(std::span<const std::uint8_t> value, const Characteristic& characteristic,
                                 WriteType type) {
  auto central = central_.lock();
  // beginWrite has to agree before anything is handed on. The bytes are then copied into a vector,
  // since the span belongs to the caller. True means the write was passed to the central, not that
  // the device has it.
  if (!central || !central->beginWrite(path_)) return false;
  central->write(path_, characteristic.handle, std::vector<std::uint8_t>(value.begin(), value.end()), type,
                 characteristic);
  return true;
}

std::size_t BluezPeripheral::maximumWriteValueLength(WriteType) const {
  auto central = central_.lock();
  return central ? central->writeLengthOf(path_) : 0;
}

bool BluezPeripheral::canSendWriteWithoutResponse() const {
  auto central = central_.lock();
  return central && central->canWrite(path_);
}

bool BluezPeripheral::stackCarriesMidi() const {
  auto central = central_.lock();
  return central && central->withDevice(path_, [](const BluezCentral::Device& d) { return d.viaPlugin; });
}

// The outcome comes later through didOpenStackMidi. The device stays pending until a matching
// sequencer client appears, and while stackCarriesMidi is false it is passed over without a
// report.
void BluezPeripheral::openStackMidi() {
  if (auto central = central_.lock()) central->openPluginLink(path_);
}

// False until the plugin link is made, and again after it is closed.
bool BluezPeripheral::sendStackMidi(std::span<const std::uint8_t> bytes) {
  auto central = central_.lock();
  return central && central->sendThroughPlugin(path_, bytes);
}

}  // namespace plat::ble::bluez

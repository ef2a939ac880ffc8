// The exported C functions of libhollin: thin forwards to the current
// manager. Nothing is thrown across them.
#include <hollin.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "midi/midi_log.h"
#include "midi/midi_manager.h"
#include "platform/ble/backend_selection.h"
#include "platform/midi/backend_selection.h"
#include "platform/runtime/log.h"

// The name the protocol's own lines carry in the log.
[[maybe_unused]] const bool kLogNamed = plat::log::nameLibrary("hollin");

namespace {

using hollin::MIDIManager;

// The process-wide current manager. Every call works on a shared copy, so a
// concurrent HollinPrepareCore cannot free the manager under it.
struct CurrentManager {
  // Guards only the pointer below; calls into the manager run without it.
  std::mutex mutex;
  std::shared_ptr<MIDIManager> manager;
};

// The holder is never deleted, so a call made while the process exits still finds a live mutex.
CurrentManager& current() {
  static auto* holder = new CurrentManager();  // lives for the process
  return *holder;
}

// Null until the first HollinPrepareCore, hence the check in each caller.
std::shared_ptr<MIDIManager> manager() {
  CurrentManager& c = current();
  std::lock_guard lock(c.mutex);
  return c.manager;
}

using hollin::kCBoundary;

// Shared body of the three index getters; field selects which string of the entry to return. Null
// means there is no manager, while an index past the end of the list gives "". The string belongs
// to the manager's store, so the caller must not free it.
const char* deviceField(const char* function, uint64_t index, const char* hollin::DeviceEntry::*field) {
  return kCBoundary.guarded<const char*>(function, nullptr, [&]() -> const char* {
    auto m = manager();
    if (!m) return nullptr;
    const std::optional<hollin::DeviceEntry> entry = m->deviceEntry(static_cast<std::size_t>(index));
    return entry ? (*entry).*field : "";
  });
}

}  // namespace

extern "C" {

void HollinPrepareCore(void) {
  kCBoundary.guarded(__func__, [] {
    hollin::writeDebug("\n<<<<StartMIDIManager>>>>\n");
    // Created before the lock is taken: if this throws, the current manager stays in place.
    auto fresh = MIDIManager::create(plat::midi::systemBackend(), plat::ble::systemBackend());
    // Declared outside the locked block so that the old manager is shut down, and perhaps
    // destroyed, after the mutex is released. Other threads can meanwhile fetch the new one.
    std::shared_ptr<MIDIManager> replaced;
    {
      CurrentManager& c = current();
      std::lock_guard lock(c.mutex);
      replaced = std::exchange(c.manager, fresh);
    }
    // The replaced manager's connection is closed, and its client stops.
    if (replaced) replaced->shutdown();
    fresh->initBluetooth();
  });
}

// Only disconnects. The manager stays current, so later calls still reach it until
// HollinPrepareCore replaces it.
void HollinTerminateCore(void) {
  kCBoundary.guarded(__func__, [] {
    if (auto m = manager()) m->disconnectDeviceBridge();
  });
}

// The index getters read the list as last rebuilt, so an index taken from an older count may lie
// past the end and then gives "".
uint64_t HollinGetNumberOfDevices(void) {
  return kCBoundary.guarded<uint64_t>(__func__, 0, [] {
    auto m = manager();
    return m ? static_cast<uint64_t>(m->updateDeviceList2()) : 0;
  });
}

const char* HollinGetDeviceName(uint64_t index) { return deviceField(__func__, index, &hollin::DeviceEntry::deviceName); }
const char* HollinGetDeviceID(uint64_t index) { return deviceField(__func__, index, &hollin::DeviceEntry::deviceId); }
const char* HollinGetDeviceType(uint64_t index) { return deviceField(__func__, index, &hollin::DeviceEntry::deviceType); }

const char* HollinGetConnectedDeviceName(void) {
  return kCBoundary.guarded<const char*>(__func__, nullptr, []() -> const char* {
    auto m = manager();
    if (!m) return nullptr;
    std::optional<std::string> name = m->getConnectedDeviceName();
    if (!name) return nullptr;
    // The connection may go at any time; the caller reads a copy.
    thread_local std::string copy;
    copy = std::move(*name);
    return copy.c_str();
  });
}

// A missing manager or a null argument also answers true, so true alone doesn't show that a
// connection was made; false comes from connectToDeviceBridge.
bool HollinConnectToDevice(const char* deviceName, const char* deviceId, const char* deviceType) {
  return kCBoundary.guarded(__func__, true, [&] {
    auto m = manager();
    if (!m || !deviceName || !deviceId || !deviceType) return true;
    return m->connectToDeviceBridge(deviceName, deviceId, deviceType);
  });
}

// Answers true whether or not there was anything to disconnect.
bool HollinDisconnectToDevice(void) {
  return kCBoundary.guarded(__func__, true, [] {
    if (auto m = manager()) m->disconnectDeviceBridge();
    return true;
  });
}

void HollinAddReceiptCallback(HollinReceiptCallback callback, bool external) {
  kCBoundary.guarded(__func__, [&] {
    if (auto m = manager()) m->registerCallback(callback, external);
  });
}

void HollinRemoveReceiptCallback(HollinReceiptCallback callback) {
  kCBoundary.guarded(__func__, [&] {
    if (auto m = manager()) m->removeReceiptCallback(callback);
  });
}

// Without a manager the answer is false, unlike the connect and disconnect calls, which answer
// true.
bool HollinSendMessage(const uint8_t* data, uint32_t size) {
  return kCBoundary.guarded(__func__, false, [&] {
    auto m = manager();
    return m ? m->sendDataBridge(data, size) : false;
  });
}

void HollinAddConnectionUpdateCallback(HollinConnectionUpdateCallback callback) {
  kCBoundary.guarded(__func__, [&] {
    if (auto m = manager()) m->registerConnectionUpdateCallback(callback);
  });
}

void HollinRemoveConnectionUpdateCallback(HollinConnectionUpdateCallback callback) {
  kCBoundary.guarded(__func__, [&] {
    if (auto m = manager()) m->removeConnectionUpdateCallback(callback);
  });
}

void HollinAddDeviceListUpdateCallback(HollinDeviceListUpdateCallback callback) {
  kCBoundary.guarded(__func__, [&] {
    auto m = manager();
    if (!m) return;
    hollin::writeDebug("##### DeviceListUpdtedCallback");
    m->registerDeviceListCallback(callback);
  });
}

// False covers both a refused permission and the lack of a manager, so a host that asks before
// HollinPrepareCore can't tell the two apart.
bool HollinIsBlePermissionAllowed(void) {
  return kCBoundary.guarded(__func__, false, [] {
    auto m = manager();
    return m && m->isCBAuthorizationAllowed();
  });
}

bool HollinIsBlePoweredOn(void) {
  return kCBoundary.guarded(__func__, false, [] {
    auto m = manager();
    return m && m->isBlePoweredOn();
  });
}

// The flag only changes the word in the diagnostic line; no manager is needed.
void HollinOpenBluetoothSetting(bool privacyPane) {
  // Linux desktops have no Bluetooth settings pane to open by address.
  kCBoundary.guarded(__func__, [&] {
    hollin::writeLine(std::string("open Bluetooth settings (") + (privacyPane ? "privacy" : "devices") +
                      "): nothing to open on this system");
  });
}

// True doesn't report that a scan began: it is also the answer when no manager exists.
bool HollinStartScan(void) {
  return kCBoundary.guarded(__func__, true, [] {
    if (auto m = manager()) m->startScan();
    return true;
  });
}

// The interval is widened and handed on as given, zero and negative values included. It goes to
// the current manager alone; without one the value is dropped, so it has to be set after
// HollinPrepareCore.
void HollinSetPacketInterval(int interval) {
  kCBoundary.guarded(__func__, [&] {
    if (auto m = manager()) m->setPacketInterval(static_cast<std::int64_t>(interval));
  });
}

void HollinSetLogCallback(HollinLogCallback callback, void* context, int maxLevel) {
  plat::log::setCallback(callback, context, maxLevel);
}

}  // extern "C"

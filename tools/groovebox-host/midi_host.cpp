#include "tools/groovebox-host/midi_host.h"

#include <hollin.h>

#include <condition_variable>
#include <cstdio>
#include <optional>
#include <mutex>
#include <thread>

#include "tools/groovebox-host/progress.h"

namespace host {

namespace {

constexpr std::chrono::seconds kBleConnectWait{15};
// BlueZ reports the adapter powered a moment after the central starts.
constexpr std::chrono::seconds kAdapterWait{5};

struct Updates {
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  std::string id;
};
// The callback has no context argument, so its state lives here rather than in a MidiHost.
Updates& updates() {
  static Updates u;
  return u;
}

void onConnectionUpdate(bool connected, const char*, const char* id, const char*) {
  Updates& u = updates();
  std::lock_guard lock(u.mutex);
  u.connected = connected;
  u.id = id;
  u.changed.notify_all();
}

}  // namespace

MidiHost::MidiHost() {
  HollinPrepareCore();
  HollinAddConnectionUpdateCallback(onConnectionUpdate);
}

MidiHost::~MidiHost() {
  // Disconnects while the library is still prepared; the callback is removed before the core is
  // terminated.
  HollinDisconnectToDevice();
  HollinRemoveConnectionUpdateCallback(onConnectionUpdate);
  HollinTerminateCore();
}

std::vector<Device> MidiHost::devices() {
  std::vector<Device> out;
  std::uint64_t n = HollinGetNumberOfDevices();
  for (std::uint64_t i = 0; i < n; ++i) out.push_back({HollinGetDeviceName(i), HollinGetDeviceID(i), HollinGetDeviceType(i)});
  return out;
}

bool MidiHost::bluetoothReady() {
  static std::optional<bool> ready;
  if (ready) return *ready;
  const auto until = std::chrono::steady_clock::now() + kAdapterWait;
  WaitIndicator wait;
  wait.begin("waiting for the Bluetooth adapter", kAdapterWait);
  while (!HollinIsBlePoweredOn() && std::chrono::steady_clock::now() < until) {
    wait.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  wait.clear();
  ready = HollinIsBlePoweredOn();
  if (!*ready)
    std::fprintf(stderr, "groovebox-host: no Bluetooth adapter %s within %lld s: BLE MIDI devices are not looked for\n",
                 HollinIsBlePermissionAllowed() ? "was powered on" : "answered",
                 static_cast<long long>(kAdapterWait.count()));
  return *ready;
}

void MidiHost::scanForBle(std::chrono::milliseconds duration, const std::string& wanted) {
  if (duration.count() <= 0 || !bluetoothReady()) return;
  HollinStartScan();
  const auto until = std::chrono::steady_clock::now() + duration;
  WaitIndicator wait;
  wait.begin(wanted.empty() ? "scanning for BLE MIDI devices" : "looking for \"" + wanted + "\" among BLE MIDI devices",
             std::chrono::duration_cast<std::chrono::seconds>(duration));
  while (std::chrono::steady_clock::now() < until) {
    if (!wanted.empty()) {
      for (const Device& d : devices()) {
        if (d.type == "BLE" && (d.name == wanted || d.id == wanted)) {
          wait.clear();
          return;
        }
      }
    }
    wait.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  wait.clear();
}

std::optional<Device> MidiHost::find(const std::string& text) {
  for (const Device& d : devices()) {
    if (text.empty() ? d.type == "native" : (d.name == text || d.id == text)) return d;
  }
  return std::nullopt;
}

bool MidiHost::connect(const Device& device, std::string* error) {
  {
    // Clears an earlier report, which could otherwise satisfy the wait below at once. The lock is
    // released before the library call because the callback takes the same mutex.
    std::lock_guard lock(updates().mutex);
    updates().connected = false;
  }
  HollinConnectToDevice(device.name.c_str(), device.id.c_str(), device.type.c_str());
  // A scan that restarted since the listing forgets the peripheral until
  // it is seen again: look for it once more.
  for (int again = 0; device.type == "BLE" && again < 2 && !HollinGetConnectedDeviceName(); ++again) {
    scanForBle(std::chrono::seconds(5), device.id);
    HollinConnectToDevice(device.name.c_str(), device.id.c_str(), device.type.c_str());
  }
  if (!HollinGetConnectedDeviceName()) {
    if (error) *error = "could not connect to \"" + device.name + "\" (" + device.id + ")";
    return false;
  }
  if (device.type != "BLE") return true;
  Updates& u = updates();
  std::unique_lock lock(u.mutex);
  // The predicate is checked before sleeping, so a report that came during HollinConnectToDevice
  // counts. The id is compared so that another device's report does not end the wait.
  if (!u.changed.wait_for(lock, kBleConnectWait, [&] { return u.connected && u.id == device.id; })) {
    if (error) *error = "the BLE MIDI peripheral \"" + device.name + "\" (" + device.id + ") did not connect";
    return false;
  }
  return true;
}

}  // namespace host

// Drives libhollin's Bluetooth central on the BlueZ backend against
// whatever bluetoothd (or BlueZ mock) is on the system bus, and writes what
// happened as lines for the test that runs it (bluez_mock_test.py):
//   "listed <id> <name>", "connected <id>", "sent <n>", "received <hex> ts <t>",
// then "done", or "failed: <why>" with exit status 1.
// Usage: bluez_probe <timeout seconds> [reconnect|daemon]
//
// With "reconnect" it waits for a line on standard input before it lists
// again and connects ("entries <n>": how many BLE entries the list holds),
// then after the first round trip connects to the device again at once and
// does a second one; "updates <true|false>...": every connection update.
// "reconnect hold" holds the central queue for 1.5 s after the second
// connect, as a busy host may.
// With "daemon" (bluetoothd not yet on the bus when it starts): "powered
// <0|1> permitted <0|1>" and "ready" at first, then the usual listing and
// connect once bluetoothd has come, then "lost" and the state again once
// the connection is reported gone (bluetoothd left).
#include <hollin.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/midi_manager.h"
#include "platform/ble/bluez/ble_system.h"
#include "platform/midi/virtual/virtual_midi.h"

namespace {

std::mutex mutex;
std::condition_variable changed;
bool connected = false;
std::vector<bool> updates;
std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> received;

void onUpdate(bool c, const char*, const char*, const char*) {
  std::lock_guard lock(mutex);
  connected = c;
  updates.push_back(c);
  changed.notify_all();
}
void onReceipt(std::uint64_t ts, std::uint64_t size, std::uint8_t* m) {
  std::lock_guard lock(mutex);
  received.emplace_back(std::vector<std::uint8_t>(m, m + size), ts);
  changed.notify_all();
}

int fail(const std::string& why) {
  std::printf("failed: %s\n", why.c_str());
  // Flushed line by line, since output to a pipe is otherwise buffered and the test reading it
  // would wait.
  std::fflush(stdout);
  return 1;
}

}  // namespace

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  for (std::uint8_t b : bytes) {
    char two[4];
    std::snprintf(two, sizeof two, hex.empty() ? "%02X" : " %02X", b);
    hex += two;
  }
  return hex;
}

int main(int argc, char** argv) {
  const auto limit = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 20);
  const bool reconnect = argc > 2 && std::string(argv[2]) == "reconnect";
  const bool daemon = argc > 2 && std::string(argv[2]) == "daemon";
  const bool hold = reconnect && argc > 3 && std::string(argv[3]) == "hold";
  auto backend = plat::ble::bluez::open();
  if (!backend) return fail("org.bluez is not on the system bus");
  plat::midi::virt::VirtualMidi midi;
  auto manager = hollin::MIDIManager::create(midi.backend(), backend);
  manager->registerConnectionUpdateCallback(onUpdate);
  manager->registerCallback(onReceipt, false);
  manager->initBluetooth();

  const auto until = std::chrono::steady_clock::now() + limit;
  if (daemon) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)manager->bleCentralQueue().sync([] {});
    std::printf("powered %d permitted %d\n", manager->isBlePoweredOn(), manager->isCBAuthorizationAllowed());
    std::printf("ready\n");
    std::fflush(stdout);
  }
  std::string id, name;
  while (id.empty()) {
    if (std::chrono::steady_clock::now() > until) return fail("no BLE device listed");
    const std::size_t n = manager->updateDeviceList2();
    for (std::size_t i = 0; i < n; ++i) {
      auto e = manager->deviceEntry(i);
      if (e && std::string(e->deviceType) == "BLE") {
        id = e->deviceId;
        name = e->deviceName;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("listed %s %s\n", id.c_str(), name.c_str());
  std::printf("powered %d permitted %d\n", manager->isBlePoweredOn(), manager->isCBAuthorizationAllowed());
  std::fflush(stdout);
  if (reconnect) {
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return fail("no go-ahead");
    std::size_t entries = 0;
    const std::size_t n = manager->updateDeviceList2();
    for (std::size_t i = 0; i < n; ++i) {
      auto e = manager->deviceEntry(i);
      if (e && std::string(e->deviceType) == "BLE") ++entries;
    }
    std::printf("entries %zu\n", entries);
    std::fflush(stdout);
  }

  manager->connectToDevice(name, id, "BLE", std::nullopt);
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_until(lock, until, [] { return connected; })) return fail("not connected");
  }
  std::printf("connected %s\n", id.c_str());
  std::fflush(stdout);
  if (daemon) {
    {
      std::unique_lock lock(mutex);
      if (!changed.wait_until(lock, until, [] { return !connected; })) return fail("the connection was not reported lost");
    }
    std::printf("lost\n");
    (void)manager->bleCentralQueue().sync([] {});
    std::printf("powered %d permitted %d\n", manager->isBlePoweredOn(), manager->isCBAuthorizationAllowed());
    std::printf("done\n");
    std::fflush(stdout);
    manager->shutdown();
    return 0;
  }

  const std::uint8_t note[] = {0x90, 0x3C, 0x64};
  if (!manager->sendDataBridge(note, sizeof note)) return fail("the note was not sent");
  std::vector<std::uint8_t> sysex(400, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  if (!manager->sendDataBridge(sysex.data(), static_cast<std::uint32_t>(sysex.size()))) return fail("the SysEx was not sent");
  std::printf("sent 2\n");
  std::fflush(stdout);

  {
    std::unique_lock lock(mutex);
    if (!changed.wait_until(lock, until, [] { return !received.empty(); })) return fail("nothing received");
    for (const auto& [bytes, ts] : received) {
      std::printf("received %s ts %llu\n", hexOf(bytes).c_str(), static_cast<unsigned long long>(ts));
    }
  }
  if (reconnect) {
    // Again at once: the first connection's close and the new connect go
    // out back to back.
    manager->connectToDevice(name, id, "BLE", std::nullopt);
    if (hold) {
      // A busy central queue: the new link's connect is taken up only after
      // the link and its services are announced.
      manager->bleCentralQueue().async([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
    }
    {
      std::unique_lock lock(mutex);
      if (!changed.wait_until(lock, until, [] { return updates.size() >= 2 && updates.back(); })) {
        return fail("not connected again");
      }
    }
    std::printf("connected again %s\n", id.c_str());
    std::fflush(stdout);
    const std::uint8_t second[] = {0x90, 0x3E, 0x64};
    if (!manager->sendDataBridge(second, sizeof second)) return fail("the second note was not sent");
    std::printf("sent again\n");
    std::fflush(stdout);
    std::unique_lock lock(mutex);
    if (!changed.wait_until(lock, until, [] { return received.size() >= 2; })) return fail("nothing received again");
    std::printf("received again %s ts %llu\n", hexOf(received.back().first).c_str(),
                static_cast<unsigned long long>(received.back().second));
    // Late reports of the first connection would come now.
    changed.wait_for(lock, std::chrono::milliseconds(300));
    std::string seen;
    for (bool u : updates) seen += u ? " true" : " false";
    std::printf("updates%s\n", seen.c_str());
    std::fflush(stdout);
  }
  manager->disconnectDeviceBridge();
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(200));
  }
  manager->shutdown();
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}

// The MIDI side of the round-trip tests: libhollin prepared once for the
// process and the simulated instrument on a virtual MIDI device.
#pragma once

#include <hollin.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/content/simulator.h"
#include "sim/content/virtual_midi_link.h"

namespace transfertest {

// libhollin prepared once for the process, with the simulated instrument
// on a virtual MIDI device that connect() connects to.
struct MidiRig {
  sim::content::ContentSimulator simulator;
  std::unique_ptr<sim::content::VirtualMidiLink> link;
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  std::vector<std::vector<uint8_t>> external;  // the host's own receive callback

  static MidiRig& get() {
    static MidiRig* rig = new MidiRig();  // lives for the process, as libhollin's manager
    return *rig;
  }

  static void onUpdate(bool isConnected, const char*, const char*, const char*) {
    MidiRig& r = get();
    std::lock_guard lock(r.mutex);
    r.connected = isConnected;
    r.changed.notify_all();
  }
  static void onExternal(uint64_t, uint64_t size, uint8_t* message) {
    MidiRig& r = get();
    std::lock_guard lock(r.mutex);
    r.external.emplace_back(message, message + size);
    r.changed.notify_all();
  }

  // Until the instrument has ended its side of the transfer (it learns of a
  // host cancel only from the refusing acknowledge to its next message).
  // The time limit only stops a hang.
  bool waitUntilInstrumentIdle() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (simulator.busy()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  void connect() {
    HollinConnectToDevice(link->deviceName().c_str(), link->deviceId().c_str(), link->deviceType());
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return connected; });
  }

 private:
  MidiRig() {
    HollinPrepareCore();
    HollinAddConnectionUpdateCallback(&MidiRig::onUpdate);
    link = std::make_unique<sim::content::VirtualMidiLink>(simulator);
  }
};

}  // namespace transfertest

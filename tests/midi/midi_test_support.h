// Shared pieces of the MIDI tests: a log capture, recorders behind plain C
// callbacks, and a fixture with a private virtual MIDI system and manager.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/midi_manager.h"
#include "platform/midi/virtual/virtual_midi.h"
#include "platform/runtime/log.h"
#include "platform/runtime/serial_queue.h"

namespace miditest {

using Bytes = std::vector<std::uint8_t>;

// The label of the queue the calling thread works for, or "host".
inline std::string threadLabel() {
  plat::SerialQueue* q = plat::SerialQueue::current();
  return q ? q->label() : "host";
}

// These are compared as whole strings with what threadLabel() recorded, so they have to match the
// labels of the library's queues letter for letter.
inline constexpr const char* kReceiveThread = "rav.virtualmidi.receive";
inline constexpr const char* kNotifyThread = "rav.virtualmidi.notify";
inline constexpr const char* kReceiptQueue = "rav.uzovid.ReceiptCallbackQueue";

// Collects every log line while alive.
class LogCapture {
 public:
  // The sink is process-wide and holds this object's address. Captures should follow one another
  // and not nest, since the destructor sets the sink to null and would leave an outer capture
  // deaf.
  LogCapture() {
    plat::log::setSinkForTesting([this](plat::log::Stream s, const std::string& line) {
      std::lock_guard lock(mutex_);
      (s == plat::log::Stream::Stdout ? out_ : platform_).push_back(line);
    });
  }
  ~LogCapture() { plat::log::setSinkForTesting(nullptr); }

  std::vector<std::string> out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> platform() const {
    std::lock_guard lock(mutex_);
    return platform_;
  }
  // Matches a whole line, not a part of one. It works on the copy from out(), which takes the lock
  // itself, so the mutex must not be held here.
  bool has(const std::string& line) const {
    auto lines = out();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::size_t count(const std::string& line) const {
    auto lines = out();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  bool hasPlatform(const std::string& line) const {
    auto lines = platform();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    out_.clear();
    platform_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> out_;
  std::vector<std::string> platform_;
};

struct Received {
  std::string callback;
  std::string thread;
  std::uint64_t timeStamp;
  Bytes bytes;
  bool operator==(const Received&) const = default;
};

struct ConnectionUpdate {
  std::string callback;
  std::string thread;
  bool connected;
  std::string name, id, type;
  bool operator==(const ConnectionUpdate&) const = default;
};

// What the C callbacks below saw, process-wide.
struct Recorder {
  std::mutex mutex;
  std::vector<Received> received;
  std::vector<ConnectionUpdate> updates;
  std::vector<std::string> deviceListCalls;  // thread of each call

  static Recorder& get() {
    static Recorder r;
    return r;
  }
  // Clears only what has arrived. A callback still on its way lands after the reset, so call
  // settle() first when notifications may be pending.
  void reset() {
    std::lock_guard lock(mutex);
    received.clear();
    updates.clear();
    deviceListCalls.clear();
  }
  std::vector<Received> receivedSnapshot() {
    std::lock_guard lock(mutex);
    return received;
  }
  std::vector<ConnectionUpdate> updatesSnapshot() {
    std::lock_guard lock(mutex);
    return updates;
  }
  std::vector<std::string> deviceListSnapshot() {
    std::lock_guard lock(mutex);
    return deviceListCalls;
  }
};

inline void record(const char* name, std::uint64_t ts, std::uint64_t size, std::uint8_t* message) {
  Recorder& r = Recorder::get();
  std::lock_guard lock(r.mutex);
  // The label is taken on the calling thread, which is how a test learns where a callback ran. The
  // bytes are copied out of the caller's buffer.
  r.received.push_back({name, threadLabel(), ts, Bytes(message, message + size)});
}
inline void internalReceiver(std::uint64_t ts, std::uint64_t size, std::uint8_t* m) { record("internal", ts, size, m); }
inline void externalReceiver(std::uint64_t ts, std::uint64_t size, std::uint8_t* m) { record("external", ts, size, m); }

inline void recordUpdate(const char* cb, bool connected, const char* name, const char* id, const char* type) {
  Recorder& r = Recorder::get();
  std::lock_guard lock(r.mutex);
  r.updates.push_back({cb, threadLabel(), connected, name, id, type});
}
// Two separate functions, so a test can remove one by its pointer and tell from the tag which
// entries remain.
inline void updateA(bool c, const char* n, const char* i, const char* t) { recordUpdate("A", c, n, i, t); }
inline void updateB(bool c, const char* n, const char* i, const char* t) { recordUpdate("B", c, n, i, t); }

inline void deviceListChanged() {
  Recorder& r = Recorder::get();
  std::lock_guard lock(r.mutex);
  r.deviceListCalls.push_back(threadLabel());
}

// A private virtual MIDI system with one manager on it.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder outlives each test, so leftovers from the one before would otherwise be counted
    // here.
    Recorder::get().reset();
    midi_ = std::make_unique<plat::midi::virt::VirtualMidi>();
    manager_ = hollin::MIDIManager::create(midi_->backend());
  }
  void TearDown() override {
    // The order matters. Shutdown closes the connections first, the flush and the drain let work
    // already queued finish while the manager still exists, and the virtual system goes last
    // because the manager was created on its backend.
    manager_->shutdown();
    midi_->flush();
    drainReceipts();
    manager_.reset();
    midi_.reset();
  }

  // Adds a device whose peer records what is sent to it.
  plat::midi::virt::Ref addInstrument(const std::string& name = "Groovebox", plat::midi::virt::DeviceConfig config = {}) {
    // The name argument wins over a name already set in the config.
    config.name = name;
    plat::midi::virt::Ref device = midi_->addDevice(config);
    // The peer writes to members of this fixture. TearDown destroys the virtual system before
    // those members go away.
    midi_->attachPeer(device, [this](plat::midi::virt::Ref destination, plat::midi::virt::PacketListView list) {
      std::lock_guard lock(peerMutex_);
      std::vector<std::pair<std::uint64_t, Bytes>> packets;
      for (const auto& p : list) packets.emplace_back(p.timestamp, Bytes(p.bytes.begin(), p.bytes.end()));
      sent_.push_back({destination, std::move(packets)});
    });
    return device;
  }

  // Registers a connection-update callback (which makes the client) and
  // connects entity 0 of the device.
  void connectInstrument(plat::midi::virt::Ref device, const std::string& name = "Groovebox",
                         const std::string& type = hollin::kDeviceTypeNative) {
    // Each call adds another entry for updateA, so a test that uses this helper twice gets every
    // later report twice.
    manager_->registerConnectionUpdateCallback(updateA);
    manager_->connectToDevice(name, plat::midi::virt::VirtualMidi::deviceId(device, 0), type, std::nullopt);
  }

  void settle() {
    // The flush comes first because delivering what is pending may queue new receipts, which a
    // drain done earlier would miss.
    midi_->flush();
    drainReceipts();
  }
  // An empty job run synchronously on a serial queue returns only after the jobs queued before it
  // are done. A failed ASSERT leaves just this function, not the test that called it.
  void drainReceipts() { ASSERT_TRUE(manager_->receiptCallbackQueue().sync([] {})); }

  struct SentList {
    plat::midi::virt::Ref destination;
    std::vector<std::pair<std::uint64_t, Bytes>> packets;
  };
  std::vector<SentList> sent() {
    std::lock_guard lock(peerMutex_);
    return sent_;
  }

  std::unique_ptr<plat::midi::virt::VirtualMidi> midi_;
  std::shared_ptr<hollin::MIDIManager> manager_;
  std::mutex peerMutex_;
  std::vector<SentList> sent_;
};

}  // namespace miditest

// HollinTerminateCore through the exported functions of libhollin.so while
// traffic runs both ways: the instrument keeps sending SysEx from its own
// thread and the host keeps sending with HollinSendMessage from another.
// Once HollinTerminateCore has returned the connection is gone from the
// virtual MIDI system, no callback of the host runs any more and nothing the
// host sends reaches the instrument. Terminating twice does nothing more,
// and the same manager connects again afterwards.
#include <hollin.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ble/virtual/virtual_ble.h"
#include "platform/midi/virtual/virtual_midi.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using plat::midi::virt::Ref;
using plat::midi::virt::VirtualMidi;

// What the host's callbacks and the instrument's peer saw. A callback that
// is still running, or begins, once HollinTerminateCore has returned counts
// as late: the flag is read when the callback ends.
struct Observed {
  std::atomic<bool> terminated{false};
  std::atomic<int> receipts{0}, lateReceipts{0};
  std::atomic<int> updates{0}, lateUpdates{0};
  std::atomic<int> instrumentGot{0}, lateInstrumentGot{0};

  std::mutex mutex;
  std::condition_variable changed;
  Bytes marker;  // the one message the second connection waits for
  bool markerSeen = false;

  void reset() {
    terminated = false;
    receipts = lateReceipts = updates = lateUpdates = instrumentGot = lateInstrumentGot = 0;
    std::lock_guard lock(mutex);
    markerSeen = false;
  }
};
Observed seen;

void countReceipt(std::uint64_t, std::uint64_t size, std::uint8_t* message) {
  ++seen.receipts;
  {
    std::lock_guard lock(seen.mutex);
    if (!seen.marker.empty() && Bytes(message, message + size) == seen.marker) seen.markerSeen = true;
  }
  seen.changed.notify_all();
  if (seen.terminated.load()) ++seen.lateReceipts;
}

void countUpdate(bool, const char*, const char*, const char*) {
  ++seen.updates;
  if (seen.terminated.load()) ++seen.lateUpdates;
}

bool waitFor(const std::function<bool()>& done) {
  // Waits for the library's threads; the guard only ends a hang.
  std::unique_lock lock(seen.mutex);
  return seen.changed.wait_for(lock, std::chrono::seconds(20), done);
}

Bytes sysex(std::size_t size, std::uint8_t fill) {
  Bytes b(size, fill);
  b.front() = 0xF0;
  b.back() = 0xF7;
  return b;
}

struct Mode {
  const char* name;
  bool external;  // the host's receipt callback on the receipt queue, or internal on the receive thread
};

class HollinTerminate : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    seen.reset();
    HollinPrepareCore();
    plat::ble::virt::VirtualBle::shared().flush();
    HollinAddConnectionUpdateCallback(countUpdate);
    HollinAddReceiptCallback(countReceipt, GetParam().external);
    device_ = midi_.addDevice({"Groovebox", "usb", {plat::midi::virt::EntityConfig{}}});
    midi_.attachPeer(device_, [](Ref, plat::midi::virt::PacketListView) {
      ++seen.instrumentGot;
      if (seen.terminated.load()) ++seen.lateInstrumentGot;
    });
    midi_.flush();
  }

  void TearDown() override {
    HollinTerminateCore();
    HollinRemoveReceiptCallback(countReceipt);
    HollinRemoveConnectionUpdateCallback(countUpdate);
    midi_.removeDevice(device_);
    midi_.flush();
  }

  // Connects the instrument through the device list, as a host does.
  void connect() {
    ASSERT_EQ(HollinGetNumberOfDevices(), 1u);
    const std::string name = HollinGetDeviceName(0), id = HollinGetDeviceID(0), type = HollinGetDeviceType(0);
    ASSERT_EQ(id, VirtualMidi::deviceId(device_, 0));
    ASSERT_TRUE(HollinConnectToDevice(name.c_str(), id.c_str(), type.c_str()));
    ASSERT_STREQ(HollinGetConnectedDeviceName(), "Groovebox");
  }

  VirtualMidi& midi_ = VirtualMidi::shared();
  Ref device_ = 0;
};

TEST_P(HollinTerminate, WhileTrafficRunsBothWaysNothingIsHeardOrSentAfterItReturns) {
  connect();
  const Ref source = midi_.source(device_, 0);
  ASSERT_EQ(midi_.connectionsTo(source), 1u) << "the connection listens to the instrument";
  ASSERT_EQ(midi_.portCount(), 2u) << "the connection's input and output port";

  std::atomic<bool> stop{false};
  std::atomic<int> hostSends{0}, lateSendsAccepted{0};
  // The instrument: SysEx of a few packets each, without pause.
  std::thread instrument([&] {
    const Bytes message = sysex(700, 0x21);
    while (!stop.load()) midi_.sendFromSource(source, message, 256, 2);
  });
  // The host: one message after the other from a thread of its own.
  std::thread host([&] {
    const Bytes message = sysex(40, 0x12);
    while (!stop.load()) {
      const bool after = seen.terminated.load();  // begun once HollinTerminateCore had returned
      ++hostSends;
      if (HollinSendMessage(message.data(), static_cast<std::uint32_t>(message.size())) && after) {
        ++lateSendsAccepted;
      }
    }
  });

  // Traffic is running both ways before the terminate.
  const bool flowing = waitFor([] { return seen.receipts.load() >= 20 && seen.instrumentGot.load() >= 20; });
  HollinTerminateCore();
  seen.terminated = true;
  EXPECT_TRUE(flowing) << "receipts " << seen.receipts << ", instrument got " << seen.instrumentGot;

  EXPECT_EQ(midi_.connectionsTo(source), 0u) << "no input connection left";
  EXPECT_EQ(midi_.portCount(), 0u) << "no input or output port left";
  EXPECT_EQ(HollinGetConnectedDeviceName(), nullptr);

  // Both sides go on for a while: the host's sends are refused and the
  // instrument's messages are heard by nobody.
  const int sendsAfter = hostSends.load();
  while (hostSends.load() < sendsAfter + 200) std::this_thread::yield();
  stop = true;
  instrument.join();
  host.join();
  midi_.flush();
  EXPECT_EQ(lateSendsAccepted.load(), 0) << "a send begun after HollinTerminateCore answered true";

  // A second terminate finds nothing to close.
  HollinTerminateCore();
  EXPECT_EQ(midi_.connectionsTo(source), 0u);
  EXPECT_EQ(midi_.portCount(), 0u);

  // The same manager connects again with the callbacks it kept. The marker
  // is queued behind whatever the receipt queue might still hold from the
  // first connection, so once it is seen every earlier delivery has run.
  seen.terminated = false;
  const int lateReceipts = seen.lateReceipts.load(), lateUpdates = seen.lateUpdates.load();
  const int lateSent = seen.lateInstrumentGot.load();
  {
    std::lock_guard lock(seen.mutex);
    seen.marker = sysex(9, 0x5A);
  }
  connect();
  EXPECT_EQ(midi_.connectionsTo(source), 1u);
  ASSERT_TRUE(midi_.sendFromSource(source, seen.marker, 256));
  EXPECT_TRUE(waitFor([] { return seen.markerSeen; }));
  const Bytes note = {0x90, 0x3C, 0x40};
  EXPECT_TRUE(HollinSendMessage(note.data(), 3));

  EXPECT_EQ(lateReceipts, 0) << "receipt callbacks ran after HollinTerminateCore returned";
  EXPECT_EQ(lateUpdates, 0) << "connection-update callbacks ran after HollinTerminateCore returned";
  EXPECT_EQ(lateSent, 0) << "the instrument got bytes after HollinTerminateCore returned";
  HollinTerminateCore();
  EXPECT_EQ(midi_.connectionsTo(source), 0u);

  // Prepared again after the terminate: a new manager, whose callbacks the
  // host registers anew, connects and hears the instrument.
  HollinPrepareCore();
  HollinAddConnectionUpdateCallback(countUpdate);
  HollinAddReceiptCallback(countReceipt, GetParam().external);
  {
    std::lock_guard lock(seen.mutex);
    seen.markerSeen = false;
    seen.marker = sysex(12, 0x3C);
  }
  connect();
  EXPECT_EQ(midi_.connectionsTo(source), 1u);
  ASSERT_TRUE(midi_.sendFromSource(source, seen.marker, 256));
  EXPECT_TRUE(waitFor([] { return seen.markerSeen; }));
  HollinTerminateCore();
  EXPECT_EQ(midi_.portCount(), 0u);
}

// A host that never registers a connection-update callback still gets a
// working connection: the connect makes the manager's MIDI client.
TEST(HollinConnectWithoutClient, ConnectsAndSendsBeforeAnyCallbackIsRegistered) {
  VirtualMidi& midi = VirtualMidi::shared();
  HollinPrepareCore();  // a manager of its own, without callbacks
  const Ref device = midi.addDevice({"Groovebox", "usb", {plat::midi::virt::EntityConfig{}}});
  const Ref source = midi.source(device, 0);
  const std::string id = VirtualMidi::deviceId(device, 0);
  ASSERT_TRUE(HollinConnectToDevice("Groovebox", id.c_str(), "native"));
  EXPECT_STREQ(HollinGetConnectedDeviceName(), "Groovebox");
  EXPECT_EQ(midi.connectionsTo(source), 1u);
  const Bytes note = {0x90, 0x3C, 0x40};
  EXPECT_TRUE(HollinSendMessage(note.data(), 3));

  HollinAddConnectionUpdateCallback(countUpdate);
  ASSERT_TRUE(HollinConnectToDevice("Groovebox", id.c_str(), "native"));
  EXPECT_EQ(midi.connectionsTo(source), 1u);
  EXPECT_TRUE(HollinSendMessage(note.data(), 3));
  HollinTerminateCore();
  EXPECT_EQ(midi.connectionsTo(source), 0u);
  HollinRemoveConnectionUpdateCallback(countUpdate);
  midi.removeDevice(device);
  midi.flush();
}

INSTANTIATE_TEST_SUITE_P(Receipt, HollinTerminate,
                         ::testing::Values(Mode{"External", true}, Mode{"Internal", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

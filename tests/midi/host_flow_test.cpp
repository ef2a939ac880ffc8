// The whole host flow through the exported functions of libhollin.so,
// against a virtual instrument made with the library's exported virtual
// MIDI system: prepare, register, list, connect, send, receive, unplug.
#include <hollin.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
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

// One recorded connection-update call. Equality leaves the thread out, so an expected value can
// give {} for it, and the thread is checked on its own.
struct Update {
  bool connected;
  std::string name, id, type;
  std::thread::id thread;
  bool operator==(const Update& o) const {
    return connected == o.connected && name == o.name && id == o.id && type == o.type;
  }
};

// Collects what the callbacks and the instrument's peer see. They run on the test's thread and on
// others, so each of them takes the mutex before writing.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Update> updates;
  std::vector<std::pair<std::uint64_t, Bytes>> received;
  std::vector<std::thread::id> receivedThreads;
  int listCalls = 0;
  std::vector<std::vector<Bytes>> instrumentGot;  // packet lists sent to the instrument

  // Waits for the receipt queue; the guard only ends a hang.
  bool waitForReceived(std::size_t n) {
    std::unique_lock lock(mutex);
    // The condition is tested under the lock before sleeping, so receipts that came earlier are
    // not missed. The result is false if fewer than n have arrived after 20 seconds.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return received.size() >= n; });
  }
};
// Global because the C callbacks get no context argument that could lead them to an object.
Host host;

void onUpdate(bool connected, const char* name, const char* id, const char* type) {
  std::lock_guard lock(host.mutex);
  // The strings are copied here, so the record does not depend on the caller's pointers after the
  // callback returns.
  host.updates.push_back({connected, name, id, type, std::this_thread::get_id()});
}
void onList() {
  std::lock_guard lock(host.mutex);
  ++host.listCalls;
}
void onReceipt(std::uint64_t ts, std::uint64_t size, std::uint8_t* message) {
  std::lock_guard lock(host.mutex);
  // Copies the bytes for the same reason. A size of 0 gives an empty message.
  host.received.emplace_back(ts, Bytes(message, message + size));
  host.receivedThreads.push_back(std::this_thread::get_id());
  host.changed.notify_all();
}

// One long test, because the exported functions work on process-wide state: each step starts from
// what the one before it left, so steps cannot be reordered or run alone.
TEST(HollinHostFlow, PrepareRegisterListConnectSendReceiveUnplug) {
  VirtualMidi& midi = VirtualMidi::shared();
  const std::uint8_t note[] = {0x90, 0x3C, 0x40};

  // Before HollinPrepareCore nothing answers.
  EXPECT_EQ(HollinGetNumberOfDevices(), 0u);
  // Before the prepare call the name is null. Afterwards an index out of range gives an empty
  // string instead, so a host has to cope with both.
  EXPECT_EQ(HollinGetDeviceName(0), nullptr);
  EXPECT_EQ(HollinGetConnectedDeviceName(), nullptr);
  EXPECT_FALSE(HollinSendMessage(note, 3));

  HollinPrepareCore();
  EXPECT_EQ(HollinGetNumberOfDevices(), 0u);
  HollinAddConnectionUpdateCallback(onUpdate);
  HollinAddDeviceListUpdateCallback(onList);
  HollinAddReceiptCallback(onReceipt, true);
  // The Bluetooth scan that begins by itself tells of its empty list once.
  plat::ble::virt::VirtualBle::shared().flush();
  {
    std::lock_guard lock(host.mutex);
    // The scan's report may or may not have been counted by now. Setting the count back to zero
    // makes the later counts 1, 2 and 3 depend on MIDI changes alone.
    EXPECT_LE(host.listCalls, 1);
    host.listCalls = 0;
  }

  // The instrument is plugged in.
  const Ref dev = midi.addDevice({"Groovebox", "usb", {plat::midi::virt::EntityConfig{}}});
  // The peer stands for the instrument's receiving side. It copies each packet's bytes and keeps
  // the packets of one list together, so the send check can tell one packet from several.
  midi.attachPeer(dev, [](Ref, plat::midi::virt::PacketListView list) {
    std::vector<Bytes> packets;
    for (const auto& p : list) packets.emplace_back(p.bytes.begin(), p.bytes.end());
    std::lock_guard lock(host.mutex);
    host.instrumentGot.push_back(packets);
  });
  // Waits until the plug notification is delivered. Without it the call count could still be 0.
  midi.flush();
  EXPECT_EQ(host.listCalls, 1) << "the device-list callback tells of the new device";

  ASSERT_EQ(HollinGetNumberOfDevices(), 1u);
  // Copied into std::string because the id is still compared after the unplug, when the device is
  // no longer listed.
  const std::string name = HollinGetDeviceName(0), id = HollinGetDeviceID(0), type = HollinGetDeviceType(0);
  EXPECT_EQ(name, "Groovebox");
  EXPECT_EQ(id, VirtualMidi::deviceId(dev, 0));
  EXPECT_EQ(type, "native");
  EXPECT_STREQ(HollinGetDeviceName(1), "");
  EXPECT_STREQ(HollinGetDeviceID(99), "");
  // The largest index is a test of the bounds check itself: adding one to it would wrap round to
  // 0.
  EXPECT_STREQ(HollinGetDeviceType(UINT64_MAX), "");

  ASSERT_TRUE(HollinConnectToDevice(name.c_str(), id.c_str(), type.c_str()));
  {
    std::lock_guard lock(host.mutex);
    ASSERT_EQ(host.updates.size(), 1u);
    EXPECT_EQ(host.updates[0], (Update{true, "Groovebox", id, "native", {}}));
    EXPECT_EQ(host.updates[0].thread, std::this_thread::get_id()) << "reported on the connecting thread";
  }
  ASSERT_NE(HollinGetConnectedDeviceName(), nullptr);
  EXPECT_STREQ(HollinGetConnectedDeviceName(), "Groovebox");

  // Send: one 21-byte message reaches the instrument as one packet.
  Bytes message(21, 0x11);
  message.front() = 0xF0;
  message.back() = 0xF7;
  EXPECT_TRUE(HollinSendMessage(message.data(), static_cast<std::uint32_t>(message.size())));
  {
    std::lock_guard lock(host.mutex);
    ASSERT_EQ(host.instrumentGot.size(), 1u);
    EXPECT_EQ(host.instrumentGot[0], std::vector<Bytes>{message});
  }

  // Receive: the instrument answers with a long SysEx in 256-byte packets.
  Bytes answer(3017, 0x22);
  answer.front() = 0xF0;
  answer.back() = 0xF7;
  ASSERT_TRUE(midi.sendFromSource(midi.source(dev, 0), answer, 256, 2));
  ASSERT_TRUE(midi.sendFromSource(midi.source(dev, 0), Bytes{0xB0, 0x07, 0x7F}, 3));
  // Receipts come on another thread, so the test has to wait for both before it looks at the
  // contents.
  ASSERT_TRUE(host.waitForReceived(2));
  {
    std::lock_guard lock(host.mutex);
    ASSERT_EQ(host.received.size(), 2u);
    // The position matters too: the short message was sent second and must not overtake the long
    // one.
    EXPECT_EQ(host.received[0], (std::pair<std::uint64_t, Bytes>{0, answer}));
    EXPECT_EQ(host.received[1], (std::pair<std::uint64_t, Bytes>{0, {0xB0, 0x07, 0x7F}}));
    EXPECT_NE(host.receivedThreads[0], std::this_thread::get_id());
  }

  // Unplug: reported with the connection's own name, id and type.
  midi.removeDevice(dev);
  midi.flush();
  {
    std::lock_guard lock(host.mutex);
    ASSERT_EQ(host.updates.size(), 2u);
    EXPECT_EQ(host.updates[1], (Update{false, "Groovebox", id, "native", {}}));
    EXPECT_NE(host.updates[1].thread, std::this_thread::get_id());
    // One call for the plug and one for the unplug. The connect in between adds none.
    EXPECT_EQ(host.listCalls, 2);
  }
  EXPECT_EQ(HollinGetConnectedDeviceName(), nullptr);
  EXPECT_FALSE(HollinSendMessage(note, 3)) << "nothing to send to";
  EXPECT_EQ(HollinGetNumberOfDevices(), 0u);

  // "network" answers true and connects nothing.
  EXPECT_TRUE(HollinConnectToDevice("Session", "1:0", "network"));
  EXPECT_EQ(HollinGetConnectedDeviceName(), nullptr);

  // A second HollinPrepareCore closes the connection and forgets callbacks.
  const Ref again = midi.addDevice({"Groovebox", "usb", {plat::midi::virt::EntityConfig{}}});
  midi.flush();
  ASSERT_EQ(HollinGetNumberOfDevices(), 1u);
  ASSERT_TRUE(HollinConnectToDevice("Groovebox", HollinGetDeviceID(0), "native"));
  EXPECT_EQ(midi.connectionsTo(midi.source(again, 0)), 1u);
  HollinPrepareCore();
  EXPECT_EQ(midi.connectionsTo(midi.source(again, 0)), 0u);
  EXPECT_EQ(HollinGetConnectedDeviceName(), nullptr);
  EXPECT_EQ(midi.clientCount(), 0u) << "the replaced manager's client is gone";
  // Taken after the second prepare, so an update caused by the removal below would show up as a
  // difference.
  const std::size_t updatesBefore = host.updates.size();
  midi.removeDevice(again);
  midi.flush();
  {
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.updates.size(), updatesBefore);
    // The calls are the first plug, its unplug and the second plug. Removing the second device
    // adds no fourth, because the new manager was given no callbacks.
    EXPECT_EQ(host.listCalls, 3) << "only the first manager's added notification counted";
  }

  HollinTerminateCore();
  // Disconnecting still answers true after the core was terminated, so a host may call it late.
  EXPECT_TRUE(HollinDisconnectToDevice());
}

}  // namespace

// Connects, disconnects, sends, received messages, callback registrations,
// list rebuilds and plug/unplug notifications all at once. Run under
// ThreadSanitizer and ASan, this is the check that the registry, the lists
// and the connections are guarded and that no connection is freed under a
// send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/midi/midi_test_support.h"

namespace {

using plat::midi::virt::Ref;
using plat::midi::virt::VirtualMidi;

std::atomic<hollin::MIDIManager*> gManager{nullptr};
std::atomic<int> gReceived{0};
std::atomic<int> gUpdates{0};
std::atomic<int> gListCalls{0};

void countReceipt(std::uint64_t, std::uint64_t size, std::uint8_t* message) {
  if (size > 0 && message[0] == 0xF0) {
    EXPECT_EQ(message[size - 1], 0xF7);
  }
  ++gReceived;
}
void countReceiptExternal(std::uint64_t ts, std::uint64_t size, std::uint8_t* message) {
  countReceipt(ts, size, message);
}
void countUpdate(bool, const char* name, const char* id, const char* type) {
  EXPECT_TRUE(name && id && type);
  ++gUpdates;
}
// Registered and removed over and over while countUpdate stays registered
// (removing countUpdate itself would leave the updates unheard, on a slow
// machine for the whole test).
void countUpdateWhileRegistered(bool connected, const char* name, const char* id, const char* type) {
  countUpdate(connected, name, id, type);
}
void rebuildOnListChange() {
  ++gListCalls;
  if (auto* m = gManager.load()) {
    const std::size_t n = m->updateDeviceList2();
    for (std::size_t i = 0; i < n; ++i) {
      if (const std::optional<hollin::DeviceEntry> d = m->deviceEntry(i)) {
        EXPECT_STRNE(d->deviceId, "");
      }
    }
  }
}

TEST(MidiRace, ConnectSendReceivePlugAndRegisterAtOnce) {
  VirtualMidi midi;
  auto manager = hollin::MIDIManager::create(midi.backend());
  gManager = manager.get();
  manager->registerConnectionUpdateCallback(countUpdate);
  manager->registerDeviceListCallback(rebuildOnListChange);

  std::atomic<int> peerLists{0};
  auto plugInstrument = [&] {
    Ref dev = midi.addDevice({"Groovebox", "usb", {plat::midi::virt::EntityConfig{}}});
    midi.attachPeer(dev, [&](Ref, plat::midi::virt::PacketListView) { ++peerLists; });
    return dev;
  };
  std::atomic<Ref> instrument{plugInstrument()};
  std::atomic<bool> stop{false};
  std::atomic<int> hostRound{0};
  constexpr int kRounds = 300;

  std::vector<std::thread> threads;
  // The host: connects and disconnects the instrument, reads the list.
  threads.emplace_back([&] {
    // At least kRounds, and on until every kind of traffic has been seen
    // at least once: a loaded machine may run the other threads rarely, and
    // rounds can be short, so the bound on the extra rounds is a generous
    // time, not a count.
    auto allSeen = [&] {
      return gReceived.load() > 0 && gUpdates.load() > 0 && gListCalls.load() > 0 && peerLists.load() > 0;
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kRounds || (!allSeen() && std::chrono::steady_clock::now() < giveUp); ++i) {
      manager->connectToDevice("Groovebox", VirtualMidi::deviceId(instrument.load(), 0), "native", std::nullopt);
      const std::size_t n = manager->updateDeviceList2();
      for (std::size_t k = 0; k < n; ++k) {
        if (const std::optional<hollin::DeviceEntry> d = manager->deviceEntry(k)) {
          EXPECT_STRNE(d->deviceName, "");
        }
      }
      (void)manager->getConnectedDeviceName();
      if (i % 5 == 4) manager->disconnectDeviceBridge();
      ++hostRound;
    }
    stop = true;
  });
  // Two sibling libraries sending from their own threads.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      std::uint8_t message[21] = {0xF0};
      message[20] = 0xF7;
      while (!stop) manager->sendDataBridge(message, sizeof message);
    });
  }
  // The instrument talking: SysEx split over packets and lists.
  threads.emplace_back([&] {
    std::vector<std::uint8_t> sysex(600, 0x21);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    for (int i = 0; !stop; ++i) {
      while (!stop && hostRound.load() < i / 4) std::this_thread::yield();
      midi.sendFromSource(midi.source(instrument.load(), 0), sysex, 256, 2);
      midi.sendFromSource(midi.source(instrument.load(), 0), std::vector<std::uint8_t>{0x90, 0x3C, 0x40}, 3);
    }
  });
  // Cables: the instrument and another device come and go, one change for
  // every two rounds of the host, so that connections live a little.
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      while (!stop && hostRound.load() < 2 * i) std::this_thread::yield();
      if (i % 3 == 0) {
        Ref old = instrument.exchange(plugInstrument());
        midi.removeDevice(old);
      } else {
        midi.removeDevice(midi.addDevice({"Keyboard", "usb", {plat::midi::virt::EntityConfig{}}}));
      }
      std::this_thread::yield();
    }
  });
  // Registrations coming and going (a transfer starting and ending).
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      manager->registerCallback(countReceipt, false);
      manager->registerCallback(countReceiptExternal, true);
      if (i % 2) manager->registerConnectionUpdateCallback(countUpdateWhileRegistered);
      manager->removeReceiptCallback(countReceipt);
      if (i % 2) manager->removeConnectionUpdateCallback(countUpdateWhileRegistered);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  midi.flush();

  EXPECT_LE(manager->getNumOfConnectedDevices(), 1u);
  EXPECT_GT(gUpdates.load(), 0);
  EXPECT_GT(gListCalls.load(), 0);
  EXPECT_GT(peerLists.load(), 0);
  EXPECT_GT(gReceived.load(), 0);
  gManager = nullptr;
  manager->registerDeviceListCallback(nullptr);
  manager->shutdown();
  midi.flush();
  ASSERT_TRUE(manager->receiptCallbackQueue().sync([] {}));
}

}  // namespace

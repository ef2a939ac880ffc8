// Content sent to the simulated instrument and fetched back through the
// exported C functions over a BLE MIDI link: libhollin's Bluetooth central
// finds the simulator's peripheral on the virtual BLE system, connects it,
// and every message travels as BLE MIDI packets of the peripheral's write
// length (sends, paced) and notification length (receives).
#include <carrow.h>
#include <hollin.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sim/content/simulator.h"
#include "sim/content/virtual_ble_link.h"
#include "tests/support/scratch_dir.h"
#include "tests/transfer/support/example_content.h"
#include "tests/transfer/support/report_recorder.h"
#include "tests/transfer/support/sound_and_project.h"

namespace transfertest {
namespace {

using namespace std::chrono_literals;
namespace sc = sim::content;
using SendReports = ReportRecorder<21>;
using ReceiveReports = ReportRecorder<22>;

struct Rig {
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;

  static Rig& get() {
    static Rig* rig = new Rig();  // lives for the process, as libhollin's manager
    return *rig;
  }
  static void onUpdate(bool isConnected, const char*, const char*, const char*) {
    Rig& r = get();
    std::lock_guard lock(r.mutex);
    r.connected = isConnected;
    r.changed.notify_all();
  }

  // Waits until the scan lists the peripheral, then connects it and waits
  // for the characteristic. A scan that restarts between the listing and
  // the connect forgets the peripheral for a moment: then the connect finds
  // nothing and is tried again. The time limits only stop a hang.
  bool connect(const sc::VirtualBleLink& link) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
      bool listed = false;
      const uint64_t n = HollinGetNumberOfDevices();
      for (uint64_t i = 0; i < n; ++i) listed |= link.deviceId() == HollinGetDeviceID(i);
      if (!listed) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      {
        std::lock_guard lock(mutex);
        connected = false;
      }
      HollinConnectToDevice(link.deviceName().c_str(), link.deviceId().c_str(), link.deviceType());
      if (!HollinGetConnectedDeviceName()) continue;
      std::unique_lock lock(mutex);
      return changed.wait_until(lock, limit, [&] { return connected; });
    }
    return false;
  }

 private:
  Rig() {
    HollinPrepareCore();
    HollinAddConnectionUpdateCallback(&Rig::onUpdate);
  }
};

struct Link {
  std::size_t writeLength;
  std::size_t notificationLength;
};

class BleRoundTripTest : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    link_ = std::make_unique<sc::VirtualBleLink>(
        simulator_, plat::ble::virt::VirtualBle::shared(),
        plat::ble::virt::VirtualPeripheralConfig{.name = "Groovebox BLE",
                                                 .writeLength = GetParam().writeLength,
                                                 .notificationLength = GetParam().notificationLength});
    HollinStartScan();
    ASSERT_TRUE(rig_.connect(*link_));
    ASSERT_STREQ(HollinGetConnectedDeviceName(), "Groovebox BLE");
    CarrowSetFileSendCallback(&SendReports::callback);
    CarrowSetFileReceiveCallback(&ReceiveReports::callback);
  }
  void TearDown() override {
    HollinDisconnectToDevice();
    simulator_.drain();
    link_.reset();
  }

  Rig& rig_ = Rig::get();
  sc::ContentSimulator simulator_;
  std::unique_ptr<sc::VirtualBleLink> link_;
  testsupport::ScratchDir root_;
};

TEST_P(BleRoundTripTest, ASoundAndAProjectComeBackTheSame) {
  HollinSetPacketInterval(0);  // the pacing itself is tested on the manual clock
  roundTripASoundAndAProject<SendReports, ReceiveReports>(root_.path());
  EXPECT_EQ(link_->brokenMessages(), 0u);
  EXPECT_EQ(link_->failedSends(), 0u);
}

TEST_P(BleRoundTripTest, APacedSoundTransfer) {
  const fs::path sound = root_.path() / "sound";
  const ExampleContent s = writeExampleContent(sound, 1, 12, "2c8f6d2e-0000-4000-8000-0000000000c1");
  EXPECT_EQ(sendFiles<SendReports>(1, 12, sound, s), (Report{2, 0, 12}));
  EXPECT_EQ(requestFiles<ReceiveReports>(1, 12, root_.path() / "back", nullptr), (Report{2, 0, 0}));
  expectSameContent(sound, root_.path() / "back" / "2c8f6d2e-0000-4000-8000-0000000000c1", "");
}

INSTANTIATE_TEST_SUITE_P(WriteAndNotificationLengths, BleRoundTripTest,
                         ::testing::Values(Link{182, 182}, Link{20, 20}, Link{64, 23}),
                         [](const ::testing::TestParamInfo<Link>& info) {
                           return "w" + std::to_string(info.param.writeLength) + "_n" +
                                  std::to_string(info.param.notificationLength);
                         });

}  // namespace
}  // namespace transfertest

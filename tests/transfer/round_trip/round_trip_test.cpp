// One suite of round trips that runs over every link: content sent to the
// simulated instrument and fetched back through the exported C functions,
// over libhollin's virtual MIDI link, over a BLE MIDI link to the simulator
// as a peripheral of libhollin's virtual BLE system, and over the WiFi link
// to the simulator's TCP server on loopback. What only one link does is
// tested beside that link (tests/transfer/midi/, tests/transfer/ble/,
// tests/transfer/wifi/).
#include <carrow.h>
#include <hollin.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/content/simulator.h"
#include "sim/content/virtual_ble_link.h"
#include "sim/content_tcp/content_tcp_role.h"
#include "tests/support/manual_clock_fixture.h"
#include "tests/transfer/support/example_content.h"
#include "tests/transfer/support/midi_rig.h"
#include "tests/transfer/support/report_recorder.h"
#include "transfer/wifi/file_transfer_via_wifi.h"

namespace transfertest {
namespace {

using namespace std::chrono_literals;
namespace sc = sim::content;
using SendReports = ReportRecorder<31>;
using ReceiveReports = ReportRecorder<32>;

constexpr const char* kUuidA = "11111111-2222-3333-4444-555555555555";

// libhollin's virtual MIDI link to the simulated instrument (one for the
// process).
class MidiLink {
 public:
  static constexpr const char* kName = "MIDI";

  void setUp() {
    MidiRig::get().connect();
    ASSERT_NE(HollinGetConnectedDeviceName(), nullptr);
    simulator().clearRecords();
  }
  void tearDown() { simulator().drain(); }
  sc::ContentSimulator& simulator() { return MidiRig::get().simulator; }

  int startSend(int type, int number, const fs::path& dir, const ExampleContent& c) {
    return CarrowSendFiles(static_cast<uint8_t>(type), static_cast<uint16_t>(number), dir.c_str(), c.sounds,
                           c.elements, c.waveforms, c.samples);
  }
  int startRequest(int type, int number, const fs::path& dest, const char* uuid) {
    return CarrowRequestFiles(static_cast<uint8_t>(type), static_cast<uint16_t>(number), dest.c_str(), uuid);
  }
  void waitUntilIdle() {}
};

// The simulator as a BLE MIDI peripheral of libhollin's virtual BLE system,
// one per test, found by the scan and connected through libhollin's
// Bluetooth central (which shares the process's one manager with the MIDI
// link). The packet interval is 0: pacing runs on the clock, which these
// tests hold still.
class BleLink : public MidiLink {
 public:
  static constexpr const char* kName = "BLE";

  void setUp() {
    MidiRig::get();  // libhollin prepared
    static const bool registered = [] {
      HollinAddConnectionUpdateCallback(&BleLink::onUpdate);
      return true;
    }();
    (void)registered;
    link_ = std::make_unique<sc::VirtualBleLink>(simulator_);
    HollinStartScan();
    ASSERT_TRUE(connect());
    HollinSetPacketInterval(0);
  }
  // A disconnect asked for by the host is not always reported back, so the
  // last test's connected id is forgotten here: otherwise the next test's
  // connect would take it for its own before its connection is set up.
  void tearDown() {
    simulator_.drain();
    HollinDisconnectToDevice();
    link_.reset();
    std::lock_guard lock(mutex());
    connectedId().clear();
  }
  sc::ContentSimulator& simulator() { return simulator_; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& connectedId() {
    static std::string id;
    return id;
  }
  static void onUpdate(bool isConnected, const char*, const char* id, const char*) {
    std::lock_guard lock(mutex());
    connectedId() = isConnected ? id : "";
  }

  // Until the scan lists the peripheral and its characteristic is set up; a
  // scan that restarts in between forgets it for a moment, and the connect
  // is tried again. Each connect is given time to finish before the next:
  // a new connect replaces the one being set up, so asking again at once
  // on a slow machine would never let one finish. The time limits only stop
  // a hang.
  bool connect() {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    const std::string id = link_->deviceId();
    while (std::chrono::steady_clock::now() < limit) {
      bool listed = false;
      const uint64_t n = HollinGetNumberOfDevices();
      for (uint64_t i = 0; i < n; ++i) listed |= id == HollinGetDeviceID(i);
      if (!listed) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      HollinConnectToDevice(link_->deviceName().c_str(), id.c_str(), "BLE");
      const auto given = std::chrono::steady_clock::now() + 3s;
      while (std::chrono::steady_clock::now() < given) {
        {
          std::lock_guard lock(mutex());
          if (connectedId() == id) return true;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    return false;
  }

  sc::ContentSimulator simulator_;
  std::unique_ptr<sc::VirtualBleLink> link_;
};

// The simulator's TCP server on loopback, one per test.
class WiFiLink {
 public:
  static constexpr const char* kName = "WiFi";

  void setUp() {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
  }
  void tearDown() {
    waitUntilIdle();
    simulator_.drain();
    server_.stop();
  }
  sc::ContentSimulator& simulator() { return simulator_; }

  int startSend(int type, int number, const fs::path& dir, const ExampleContent& c) {
    return CarrowSendFilesViaWiFi(static_cast<uint8_t>(type), static_cast<uint16_t>(number), dir.c_str(), c.sounds,
                                  c.elements, c.waveforms, c.samples, "127.0.0.1", server_.port());
  }
  int startRequest(int type, int number, const fs::path& dest, const char* uuid) {
    return CarrowRequestFilesViaWiFi(static_cast<uint8_t>(type), static_cast<uint16_t>(number), dest.c_str(), uuid,
                                     "127.0.0.1", server_.port());
  }
  void waitUntilIdle() {
    carrow::FileSenderViaWiFi::sharedInstance().sender().waitUntilIdle();
    carrow::FileReceiverViaWiFi::sharedInstance().receiver().waitUntilIdle();
  }

 private:
  sc::ContentSimulator simulator_;
  sc::ContentTcpServer server_{simulator_};
};

template <typename Link>
class RoundTrip : public testsupport::ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    // A transfer that stops moving ends on its timeout at once.
    setStallAction([clock = clock_] { clock->advance(std::chrono::seconds(37)); });
    link.setUp();
    SendReports::clear();
    ReceiveReports::clear();
    CarrowSetFileSendCallback(&SendReports::callback);
    CarrowSetFileReceiveCallback(&ReceiveReports::callback);
  }
  void TearDown() override {
    link.tearDown();
    setStallAction(nullptr);
    ManualClockTest::TearDown();
  }

  // Sends dir and waits for its end.
  Report send(int type, int number, const fs::path& dir, const ExampleContent& c) {
    return SendReports::runToEnd([&] { return link.startSend(type, number, dir, c); });
  }

  // Requests and waits for the end.
  Report request(int type, int number, const fs::path& dest, const char* uuid) {
    return ReceiveReports::runToEnd([&] { return link.startRequest(type, number, dest, uuid); });
  }

  Link link;
  testsupport::ScratchDir root;
};

struct LinkName {
  template <typename Link>
  static std::string GetName(int) {
    return Link::kName;
  }
};

using Links = ::testing::Types<MidiLink, BleLink, WiFiLink>;
TYPED_TEST_SUITE(RoundTrip, Links, LinkName);

TYPED_TEST(RoundTrip, EveryFileTypeComesBackTheSame) {
  struct Case {
    int type;
    int number;
    const char* uuid;
    int storedNumber;  // reported at the end of the send
  };
  for (const Case& c : {Case{0, 200, "2c8f6d2e-0000-4000-8000-00000000000a", 0},
                        Case{1, 300, "2c8f6d2e-0000-4000-8000-00000000000b", 300},
                        Case{2, 4000, "2c8f6d2e-0000-4000-8000-00000000000c", 4000},
                        Case{3, 9000, "2c8f6d2e-0000-4000-8000-00000000000d", 0}}) {
    SCOPED_TRACE(c.type);
    const fs::path sent = this->root.path() / ("sent" + std::to_string(c.type));
    const ExampleContent counts = writeExampleContent(sent, c.type, c.number, c.uuid);
    EXPECT_EQ(this->send(c.type, c.number, sent, counts), (Report{2, 0, c.storedNumber}));
    this->link.simulator().drain();
    ASSERT_TRUE(this->link.simulator().slot(static_cast<sc::FileType>(c.type),
                                            static_cast<uint16_t>(c.number & (c.type == 0 ? 0x7F : 0x3FFF))));

    const fs::path dest = this->root.path() / ("fetched" + std::to_string(c.type));
    const char* projectUuid = c.type == 0 ? "my project" : nullptr;
    EXPECT_EQ(this->request(c.type, c.number, dest, projectUuid), (Report{2, 0, 0}));
    EXPECT_FALSE(fs::exists(dest / "tmp"));
    expectSameContent(sent, dest / (c.type == 0 ? std::string("my project") : std::string(c.uuid)), "my project");
  }
}

// An empty slot has nothing to send, and the next transfer runs cleanly.
TYPED_TEST(RoundTrip, AnEmptySlotHasNothingToSend) {
  EXPECT_EQ(this->request(2, 12000, this->root.path() / "dest", nullptr),
            (Report{2, CARROW_RESULT_NOTHING_TO_SEND, 0}));
  testsupport::ScratchDir content;
  const ExampleContent c = writeExampleContent(content.path(), 1, 1, kUuidA);
  EXPECT_EQ(this->send(1, 1, content.path(), c), (Report{2, 0, 1}));
  EXPECT_EQ(this->request(1, 1, this->root.path() / "clean", nullptr), (Report{2, 0, 0}));
  expectSameContent(content.path(), this->root.path() / "clean" / kUuidA, "");
}

// Starts refused for their arguments return at once, with no report.
TYPED_TEST(RoundTrip, StartsRefusedForTheirArgumentsReturnAtOnce) {
  const ExampleContent none{};
  EXPECT_EQ(this->link.startSend(1, 1, fs::path(), none), CARROW_RESULT_EMPTY_PATH);
  EXPECT_EQ(this->link.startSend(1, 1, this->root.path() / "none", ExampleContent{1, 0, 0, 0}),
            CARROW_RESULT_DIRECTORY_MISSING);
  EXPECT_EQ(this->link.startRequest(0, 1, fs::path(), "p"), CARROW_RESULT_EMPTY_PATH);
  EXPECT_EQ(this->link.startRequest(0, 1, this->root.path(), "a/b"), CARROW_RESULT_INVALID_PROJECT_UUID);
  this->link.waitUntilIdle();
  EXPECT_TRUE(SendReports::all().empty());
  EXPECT_TRUE(ReceiveReports::all().empty());
}

}  // namespace
}  // namespace transfertest

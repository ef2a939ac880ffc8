// Runs in the bluetooth kernel guest (scripts/with-kernel.sh --setup
// bluetooth): the simulated instrument is a real BLE MIDI peripheral on
// RAV_BT_PERIPHERAL (hci1), libhollin's BlueZ central is on RAV_BT_CENTRAL
// (hci0). The scan with the MIDI service filter lists the peripheral as
// "BLE", the connect is reported, a sound and a project go to the instrument
// and come back through the exported libcarrow functions (writes without
// response within the negotiated length, notifications parsed), and a
// disconnect from the peripheral's side is reported.
//
// With bluetoothd's MIDI plugin (RAV_BLUETOOTHD_MIDI_PLUGIN=1, the set-up's
// --bluetoothd-midi-plugin) the plugin claims the service on hci0 and the
// backend reaches the peripheral through the plugin's ALSA sequencer client:
// the same round trip, the backend's line that names the plugin's client,
// and our sequencer port subscribed to it while connected.
#include <carrow.h>
#include <hollin.h>
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/log.h"
#include "sim/ble_gatt/ble_midi_packets.h"
#include "sim/ble_gatt/gatt_midi_peripheral.h"
#include "sim/content/simulator.h"
#include "tests/support/scratch_dir.h"
#include "tests/transfer/support/example_content.h"
#include "tests/transfer/support/report_recorder.h"
#include "tests/transfer/support/sound_and_project.h"

namespace transfertest {
namespace {

using namespace std::chrono_literals;
using SendReports = ReportRecorder<31>;
using ReceiveReports = ReportRecorder<32>;
constexpr const char* kName = "Groovebox Sim";

struct Updates {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<bool, std::string>> seen;  // connected, id
  static Updates& get() {
    static Updates* u = new Updates();
    return *u;
  }
  static void onUpdate(bool connected, const char*, const char* id, const char*) {
    Updates& u = get();
    std::lock_guard lock(u.mutex);
    u.seen.emplace_back(connected, id ? id : "");
    u.changed.notify_all();
  }
  bool waitFor(bool connected, const std::string& id, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      for (const auto& [c, i] : seen)
        if (c == connected && i == id) return true;
      return false;
    });
  }
};

// The packets the central wrote, with the MTU bluetoothd reported.
struct Writes {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> packets;
  std::uint16_t mtu = 0;
};

// "true", "false" or "gone": the Connected property of the central's device
// object for the peripheral, for a failure's message.
std::string centralSeesConnected(const std::string& adapter, std::string address) {
  std::replace(address.begin(), address.end(), ':', '_');
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return "?";
  int connected = 0;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  const int r = sd_bus_get_property_trivial(bus, "org.bluez", ("/org/bluez/" + adapter + "/dev_" + address).c_str(),
                                            "org.bluez.Device1", "Connected", &e, 'b', &connected);
  sd_bus_error_free(&e);
  sd_bus_flush_close_unref(bus);
  return r < 0 ? "gone" : connected ? "true" : "false";
}

bool adapterDiscovering(const std::string& adapter) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  int discovering = 0;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  const int r = sd_bus_get_property_trivial(bus, "org.bluez", ("/org/bluez/" + adapter).c_str(), "org.bluez.Adapter1",
                                            "Discovering", &e, 'b', &discovering);
  sd_bus_error_free(&e);
  sd_bus_flush_close_unref(bus);
  return r >= 0 && discovering;
}

// The BlueZ backend's lines, kept (and passed on to standard error).
struct BluezLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool has(const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool pluginOn() {
  const char* v = std::getenv("RAV_BLUETOOTHD_MIDI_PLUGIN");
  return v && std::string(v) == "1";
}

// Seconds since start, for the phases' durations in the output.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Fn>
bool within(std::chrono::seconds limit, Fn&& ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class GattRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* central = std::getenv("RAV_BT_CENTRAL");
    const char* peripheral = std::getenv("RAV_BT_PERIPHERAL");
    const char* centralAddress = std::getenv("RAV_BT_CENTRAL_ADDRESS");
    if (!central || !peripheral || !centralAddress) GTEST_SKIP() << "not in the bluetooth guest";
    centralAddress_ = centralAddress;
    setenv("RAV_BLE_BACKEND", "bluez", 1);
    plat::log::setSinkForTesting([this](plat::log::Stream, const std::string& line) {
      // The backend's lines, and the central's about links (the rest, a
      // line and the bytes of every message sent, is left out).
      const bool bluez = line.rfind("BlueZ: ", 0) == 0;
      if (!bluez && line.rfind("central ", 0) != 0 && line.find("connectedDevice") == std::string::npos) return;
      std::fprintf(stderr, "%s\n", line.c_str());
      std::lock_guard lock(bluezLines_.mutex);
      bluezLines_.lines.push_back(line);
    });
    setenv("RAV_BLE_ADAPTER", central, 1);
    peripheral_ = std::make_unique<sim::ble::GattMidiPeripheral>(
        simulator_, sim::ble::GattPeripheralOptions{.adapter = peripheral, .name = kName});
    peripheral_->setWriteWatch([this](std::span<const std::uint8_t> packet, std::uint16_t mtu) {
      std::lock_guard lock(writes_.mutex);
      writes_.packets.emplace_back(packet.begin(), packet.end());
      writes_.mtu = mtu;
    });
    std::string error;
    ASSERT_TRUE(peripheral_->registerApplication(&error)) << error;

    // The central scans from power-on; the peripheral advertises after.
    HollinPrepareCore();
    HollinAddConnectionUpdateCallback(&Updates::onUpdate);
    ASSERT_TRUE(within(30s, [&] { return adapterDiscovering(central); })) << central << " did not start discovery";
    ASSERT_TRUE(peripheral_->advertise(&error)) << error;
    CarrowSetFileSendCallback(&SendReports::callback);
    CarrowSetFileReceiveCallback(&ReceiveReports::callback);
  }
  void TearDown() override {
    if (!peripheral_) return;
    HollinDisconnectToDevice();
    simulator_.drain();
    peripheral_.reset();
    HollinTerminateCore();
    plat::log::setSinkForTesting(nullptr);
  }

  sim::content::ContentSimulator simulator_;
  std::unique_ptr<sim::ble::GattMidiPeripheral> peripheral_;
  Writes writes_;
  BluezLines bluezLines_;
  std::string centralAddress_;
  testsupport::ScratchDir root_;
};

TEST_F(GattRoundTrip, ASoundAndAProjectOverTheRealStack) {
  const auto start = std::chrono::steady_clock::now();
  // Listed by the scan as a BLE device with the advertised name.
  std::string id;
  ASSERT_TRUE(within(30s, [&] {
    const uint64_t n = HollinGetNumberOfDevices();
    for (uint64_t i = 0; i < n; ++i) {
      if (std::string(HollinGetDeviceType(i)) == "BLE" && std::string(HollinGetDeviceName(i)) == kName) {
        id = HollinGetDeviceID(i);
        return true;
      }
    }
    return false;
  })) << "the scan did not list \"" << kName << "\"";
  EXPECT_EQ(id, "00000000-0000-0000-0000-" + [&] {
    std::string a = std::getenv("RAV_BT_PERIPHERAL_ADDRESS") ? std::getenv("RAV_BT_PERIPHERAL_ADDRESS") : "";
    std::erase(a, ':');
    return a;
  }());

  HollinConnectToDevice(kName, id.c_str(), "BLE");
  ASSERT_TRUE(Updates::get().waitFor(true, id, 30s)) << "no connection report";
  EXPECT_STREQ(HollinGetConnectedDeviceName(), kName);
  std::printf("connected after %.1f s\n", secondsSince(start));

  if (pluginOn()) {
    // The data go through the plugin's sequencer client: the backend names
    // it, and our port reads from the plugin's port "<name> Bluetooth".
    EXPECT_TRUE(bluezLines_.has(std::string("MIDI through bluetoothd's MIDI plugin, ALSA sequencer client ")))
        << "no line of the plugin path";
    EXPECT_FALSE(bluezLines_.has("MIDI over GATT on D-Bus"));
    const std::string clients = readFile("/proc/asound/seq/clients");
    EXPECT_NE(clients.find(std::string("\"") + kName + " Bluetooth\""), std::string::npos) << clients;
    EXPECT_NE(clients.find(std::string("\"from ") + kName + "\""), std::string::npos) << clients;
  } else {
    EXPECT_TRUE(bluezLines_.has("MIDI over GATT on D-Bus")) << "no line of the GATT path";
  }

  const auto transferStart = std::chrono::steady_clock::now();
  roundTripASoundAndAProject<SendReports, ReceiveReports>(root_.path());
  std::printf("round trip in %.1f s\n", secondsSince(transferStart));
  EXPECT_EQ(peripheral_->brokenMessages(), 0u);
  EXPECT_EQ(peripheral_->failedSends(), 0u);

  // Every write a BLE MIDI packet within the negotiated length, and the
  // longest ones exactly that long.
  {
    std::lock_guard lock(writes_.mutex);
    ASSERT_GT(writes_.mtu, 23u) << "no MTU above the default was negotiated";
    // The MTU less the ATT header, at most the 510 bytes that bluetoothd
    // passes on.
    const std::size_t length = std::min<std::size_t>(writes_.mtu - 3u, 510);
    std::size_t longest = 0;
    for (const auto& packet : writes_.packets) {
      ASSERT_GE(packet.size(), 2u);
      EXPECT_EQ(packet[0] & 0xC0, 0x80) << "a packet without header";
      EXPECT_LE(packet.size(), length);
      longest = std::max(longest, packet.size());
    }
    // bluetoothd's plugin cuts its own packets; our packetizer fills them.
    if (!pluginOn()) {
      EXPECT_EQ(longest, length);
    }
    std::printf("%zu writes, MTU %u, longest %zu bytes\n", writes_.packets.size(), writes_.mtu, longest);
  }

  // The peripheral drops the link: the host hears connected false.
  std::string error;
  ASSERT_TRUE(peripheral_->disconnect(centralAddress_, &error)) << error;
  EXPECT_TRUE(Updates::get().waitFor(false, id, 30s))
      << "no disconnect report; the central's device object says Connected "
      << centralSeesConnected(std::getenv("RAV_BT_CENTRAL"), std::getenv("RAV_BT_PERIPHERAL_ADDRESS"));
  std::printf("disconnect reported after %.1f s in all\n", secondsSince(start));
}

}  // namespace
}  // namespace transfertest

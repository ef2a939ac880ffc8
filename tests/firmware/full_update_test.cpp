// Whole updates through the exported functions against the simulated
// instrument, which checks every byte against the firmware file: over
// libhollin's virtual MIDI system (the device goes away and comes back at
// each reboot, and the host connects to it again) and over the WiFi link to
// the simulator's TCP server on loopback. On the manual clock: time moves
// in steps of 100 ms once the updater and the simulator have nothing left
// to do.
#include <hollin.h>
#include <praxen.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <thread>
#include <tuple>
#include <unistd.h>

#include "firmware/file/firmware_file_writer.h"
#include "sim/firmware/firmware_midi.h"
#include "sim/firmware/firmware_simulator.h"
#include "sim/firmware/firmware_tcp_role.h"
#include "tests/firmware/support/update_reports.h"
#include "tests/support/manual_clock_fixture.h"
#include "tests/support/scratch_dir.h"

namespace firmwaretest {
namespace {

using namespace std::chrono_literals;
namespace sf = sim::firmware;
using Reports = UpdateReports<3>;

class FullUpdateTest : public testsupport::ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    Reports::clear();
    path_ = scratch_.str("firmware.bin");
    std::string error;
    ASSERT_TRUE(praxen::writeFirmwareFile(path_, praxen::standardBlocks(9000, 1200, 600000, 70000), &error)) << error;
  }
  // Steps time until the update has ended; each step waits until nothing
  // moves. between runs after each step (the host's own part).
  std::optional<int> runToEnd(sf::FirmwareSimulator& simulator, const std::function<void()>& between,
                              plat::Clock::duration limit = 400s) {
    for (plat::Clock::duration done{}; done < limit; done += 100ms) {
      if (auto result = Reports::result()) return result;
      settle(simulator);
      between();
      settle(simulator);
      clock_->advance(100ms);
    }
    return Reports::result();
  }
  // Waits until nothing has moved for several looks in a row: no report,
  // no message counted by the instrument, no plug or connection change. A
  // fixed number of short sleeps is not enough on a loaded machine, where
  // the host's reconnection after a reboot can come after the clock has
  // already run through the identity repeats.
  static void settle(sf::FirmwareSimulator& simulator) {
    auto look = [&simulator] {
      simulator.drain();
      const auto c = simulator.counts();
      return std::make_tuple(Reports::all().size(), c.identityRequests, c.rebootRequests[0], c.rebootRequests[1],
                             c.rebootRequests[2], c.modeChanges, c.starts, c.endsOfBlock, c.unknownMessages, c.received,
                             simulator.away(), HollinGetConnectedDeviceName() != nullptr);
    };
    auto last = look();
    for (int quiet = 0; quiet < 3;) {
      std::this_thread::sleep_for(1ms);
      const auto now = look();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
  }
  void expectEverythingStored(sf::FirmwareSimulator& simulator) {
    const auto stored = simulator.stored();
    ASSERT_EQ(stored.size(), 3u) << simulator.report();
    EXPECT_EQ(stored[0].name, "Installer");
    EXPECT_EQ(stored[1].name, "Program");
    EXPECT_EQ(stored[2].name, "Wave");
    for (const auto& block : stored) EXPECT_TRUE(block.intact() && block.confirmed) << simulator.report();
    EXPECT_EQ(Reports::values(4).back(), 100);
  }

  testsupport::ScratchDir scratch_{"praxen-full"};
  std::string path_;
};

// libhollin prepared once for the process, as a host does.
struct MidiHost {
  static MidiHost& get() {
    static MidiHost* host = new MidiHost();
    return *host;
  }
  // Connects to the instrument's device whenever it is there and we are not.
  void keepConnected(sf::FirmwareOnVirtualMidi& instrument) {
    if (HollinGetConnectedDeviceName() != nullptr || !instrument.link().pluggedIn()) return;
    HollinGetNumberOfDevices();
    HollinConnectToDevice(instrument.link().deviceName().c_str(), instrument.link().deviceId().c_str(),
                          sim::content::VirtualMidiLink::deviceType());
  }

 private:
  // The host's own connection-update callback also creates the MIDI client.
  MidiHost() {
    HollinPrepareCore();
    HollinAddConnectionUpdateCallback(&onConnection);
  }
  static void onConnection(bool, const char*, const char*, const char*) {}
};

TEST_F(FullUpdateTest, OverMidiTheSimulatorStoresEveryBlockAsInTheFile) {
  sf::FirmwareSimulator simulator(sf::Transport::Midi, path_);
  sf::FirmwareOnVirtualMidi instrument(simulator, "Groovebox Firmware Test");
  MidiHost& host = MidiHost::get();
  host.keepConnected(instrument);
  ASSERT_NE(HollinGetConnectedDeviceName(), nullptr);

  ASSERT_EQ(PraxenStartUpdatingViaMidi(path_.c_str(), 6, &Reports::callback), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(simulator, [&] { host.keepConnected(instrument); }), PRAXEN_RESULT_COMPLETED)
      << simulator.report();
  expectEverythingStored(simulator);
  EXPECT_EQ(simulator.counts().rebootRequests[1], 1u);
  EXPECT_EQ(simulator.mode(), sf::Mode::Normal);
  // The MIDI flow, with the stabilization pause after the loader reboot.
  const std::vector<int> expected = {1, 2, 3, 4, 5, 6, 8, 9, 11, 13, 14, 20, 21, 25, 26, 29, 30};
  EXPECT_EQ(Reports::values(1), expected);
  HollinDisconnectToDevice();
}

TEST_F(FullUpdateTest, OverMidiWithoutAConnectionTheStartAnswers3) {
  HollinDisconnectToDevice();
  EXPECT_EQ(PraxenStartUpdatingViaMidi(path_.c_str(), 6, &Reports::callback), PRAXEN_START_NOT_CONNECTED);
  EXPECT_TRUE(Reports::all().empty());
  PraxenCancelUpdating();  // nothing runs: nothing happens
  PraxenResumeUpdating();
  EXPECT_TRUE(Reports::all().empty());
}

TEST_F(FullUpdateTest, OverTheWiFiLinkTheSimulatorStoresEveryBlockAsInTheFile) {
  sf::FirmwareSimulator simulator(sf::Transport::Tcp, path_);
  simulator.checkHeaderPause(false);  // the manual clock runs on while the sockets carry the bytes
  sf::FirmwareTcpServer server(simulator);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  ASSERT_EQ(PraxenStartUpdatingViaWiFi(path_.c_str(), 6, server.address(), server.port(), 0, &Reports::callback),
            PRAXEN_START_OK);
  // A second start is refused and leaves the running update alone.
  EXPECT_EQ(PraxenStartUpdatingViaWiFi(path_.c_str(), 6, "10.1.1.1", 1, 1, &Reports::callback),
            PRAXEN_START_ALREADY_RUNNING);
  EXPECT_EQ(runToEnd(simulator, [] {}), PRAXEN_RESULT_COMPLETED) << simulator.report();
  expectEverythingStored(simulator);
  EXPECT_EQ(simulator.counts().rebootRequests[2], 1u);
  // The first link, then one after each of the two reboots.
  EXPECT_EQ(server.role().accepted(), 3u);
  const std::vector<int> expected = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 20, 21, 23, 24, 25, 26, 28, 29, 30};
  EXPECT_EQ(Reports::values(1), expected);
}

TEST_F(FullUpdateTest, OverTheWiFiLinkAnInstrumentBackLaterThanTheWaitRefusesTheLink) {
  // The loader back after 55 s (the host waits 2 + 50), the updater after
  // 25 s (2 + 20): the host's connect is refused while the instrument is
  // away, and the update ends with the link's setup error.
  struct Case {
    const char* name;
    sf::Mode late;
    plat::Clock::duration delay;
    int stateAtTheEnd;
  };
  for (const Case& c : {Case{"loader", sf::Mode::Loader, 55s, 5}, Case{"updater", sf::Mode::Updater, 25s, 13}}) {
    SCOPED_TRACE(c.name);
    Reports::clear();
    sf::FirmwareSimulator simulator(sf::Transport::Tcp, path_);
    simulator.checkHeaderPause(false);
    simulator.setRebootDelay(c.late, c.delay);
    sf::FirmwareTcpServer server(simulator);
    ASSERT_TRUE(server.start());
    ASSERT_EQ(PraxenStartUpdatingViaWiFi(path_.c_str(), 6, server.address(), server.port(), 0, &Reports::callback),
              PRAXEN_START_OK);
    EXPECT_EQ(runToEnd(simulator, [] {}), PRAXEN_RESULT_LINK_SETUP_FAILED) << simulator.report();
    const auto all = Reports::all();
    const auto text = std::find_if(all.begin(), all.end(), [](const UpdateReport& r) { return r.type == 7; });
    ASSERT_NE(text, all.end());
    EXPECT_EQ(text->message, "Setup Error (111) : " + std::string(std::strerror(ECONNREFUSED)));
    EXPECT_EQ(Reports::values(1).back(), c.stateAtTheEnd);
  }
}

TEST_F(FullUpdateTest, CancelOverTheWiFiLinkSendsTheInstrumentBackToNormal) {
  sf::FirmwareSimulator simulator(sf::Transport::Tcp, path_);
  simulator.checkHeaderPause(false);  // the manual clock runs on while the sockets carry the bytes
  simulator.setMode(sf::Mode::Loader);
  simulator.faults([](sf::FirmwareFaults& f) { f.refuseModeChange = false; });
  sf::FirmwareTcpServer server(simulator);
  ASSERT_TRUE(server.start());
  ASSERT_EQ(PraxenStartUpdatingViaWiFi(path_.c_str(), 6, server.address(), server.port(), 0, &Reports::callback),
            PRAXEN_START_OK);
  // Until the Installer streams, then cancel.
  for (int i = 0; i < 2000 && !Reports::sawState(9); ++i) {
    settle(simulator);
    clock_->advance(100ms);
  }
  ASSERT_TRUE(Reports::sawState(9));
  PraxenCancelUpdating();
  EXPECT_EQ(runToEnd(simulator, [] {}, 5s), PRAXEN_RESULT_CANCELLED) << simulator.report();
}

}  // namespace
}  // namespace firmwaretest

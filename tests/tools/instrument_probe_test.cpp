// Finding the instrument among the MIDI devices by its Identity Reply, on
// libhollin's virtual MIDI system: the built-in instrument's firmware side
// answers, a device that stays silent does not, "Midi Through" is never
// asked, and identity settings that the instrument does not carry find
// nothing.
#include <gtest/gtest.h>
#include <hollin.h>

#include <algorithm>

#include <cstdlib>
#include <memory>

#include "platform/midi/virtual/virtual_midi.h"
#include "sim/firmware/firmware_midi.h"
#include "sim/firmware/firmware_simulator.h"
#include "tools/groovebox-host/instrument_probe.h"

namespace {

namespace virt = plat::midi::virt;

class InstrumentProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RAV_MIDI_BACKEND", "virtual", 1);
    unsetenv("PRAXEN_FAMILY_CODE");
    firmware_ = std::make_unique<sim::firmware::FirmwareSimulator>(sim::firmware::Transport::Midi, "/nonexistent");
    instrument_ = std::make_unique<sim::firmware::FirmwareOnVirtualMidi>(*firmware_, "Groovebox");
    silent_ = virt::VirtualMidi::shared().addDevice({.name = "Silent Synth"});
    through_ = virt::VirtualMidi::shared().addDevice({.name = "Midi Through Port-0"});
    midi_ = std::make_unique<host::MidiHost>();
  }
  void TearDown() override {
    midi_.reset();
    virt::VirtualMidi::shared().removeDevice(silent_);
    virt::VirtualMidi::shared().removeDevice(through_);
    instrument_.reset();
    firmware_.reset();
    unsetenv("PRAXEN_FAMILY_CODE");
  }
  static std::vector<std::string> names(const std::vector<host::Device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.name);
    return out;
  }

  std::unique_ptr<sim::firmware::FirmwareSimulator> firmware_;
  std::unique_ptr<sim::firmware::FirmwareOnVirtualMidi> instrument_;
  virt::Ref silent_{}, through_{};
  std::unique_ptr<host::MidiHost> midi_;
};

TEST_F(InstrumentProbe, TheDeviceThatAnswersIsTheInstrument) {
  const host::ProbeResult probe = host::findInstruments(*midi_, std::chrono::milliseconds(300));
  EXPECT_EQ(names(probe.instruments), std::vector<std::string>{"Groovebox"});
  const auto asked = names(probe.asked);
  EXPECT_NE(std::find(asked.begin(), asked.end(), "Silent Synth"), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "Midi Through Port-0"), asked.end());
  std::string error;
  const auto found = host::theInstrument(*midi_, &error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Groovebox");
  EXPECT_EQ(HollinGetConnectedDeviceName(), nullptr);  // the probe leaves nothing connected
}

TEST_F(InstrumentProbe, NoAnswerNamesTheDevicesWithTheOptionToUse) {
  setenv("PRAXEN_FAMILY_CODE", "1234", 1);  // an instrument of another family
  std::string error;
  EXPECT_FALSE(host::theInstrument(*midi_, &error));
  EXPECT_NE(error.find("no MIDI device answered the Identity Request as the instrument"), std::string::npos) << error;
  EXPECT_NE(error.find("--device \"Silent Synth\""), std::string::npos) << error;
  EXPECT_NE(error.find("--device \"Midi Through Port-0\""), std::string::npos) << error;
}

}  // namespace

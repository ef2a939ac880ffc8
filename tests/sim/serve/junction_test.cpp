#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sim/serve/instrument_junction.h"
#include "sim/serve/raw_midi_link.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct MessageCase {
  const char* what;
  Bytes message;
  bool firmware;
};

TEST(MidiRoles, EachMessageGoesToItsSide) {
  const std::vector<MessageCase> cases = {
      {"identity request", {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}, true},
      {"identity request to all", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, true},
      {"update control (reboot request)", {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64, 0x00, 0x06, 0x01, 0xF7}, true},
      {"update block message", {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x10, 0x0C, 0x64, 0x02, 0x01, 0x00, 0x01, 0x00,
                                0x00, 0x00, 0xF7},
       true},
      // A bulk message whose byte count happens to read 0C 64 is still content.
      {"content bulk, count 0C 64", {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x0C, 0x64, 0x0C, 0x03, 0x00, 0x00, 0x00, 0xF7}, false},
      {"content request", {0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x00, 0x05, 0xF7}, false},
      {"content cancel request", {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x01, 0x10, 0x01, 0x00, 0xF7}, false},
      {"acknowledge", {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x08, 0x0C, 0x01, 0x21, 0x00, 0x00, 0xF7}, false},
      {"other manufacturer", {0xF0, 0x41, 0x10, 0x7F, 0x1C, 0x0C, 0x64, 0xF7}, false},
      {"too short", {0xF0}, false},
  };
  for (const MessageCase& c : cases) {
    EXPECT_EQ(sim::serve::MidiRoles::isFirmwareMessage(c.message), c.firmware) << c.what;
  }
}

// Records what it is given and answers each message at once with its first
// two bytes and a marker, on the calling thread.
class EchoInstrument final : public sim::MidiInstrument {
 public:
  explicit EchoInstrument(std::uint8_t marker) : marker_(marker) {}
  void setOutput(Output output) override {
    std::lock_guard lock(mutex_);
    output_ = std::move(output);
  }
  void deliver(Bytes message) override {
    Output output;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(message);
      output = output_;
    }
    if (output) output({marker_, message.size() > 1 ? message[1] : std::uint8_t{0}});
  }
  std::vector<Bytes> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::uint8_t marker_;
  std::mutex mutex_;
  Output output_;
  std::vector<Bytes> received_;
};

TEST(SharedInstrument, AnswersGoToTheLinkThatDeliveredLast) {
  EchoInstrument content(0xC0);
  EchoInstrument firmware(0xF1);
  sim::serve::SharedInstrument sharedContent(content);
  sim::serve::SharedInstrument sharedFirmware(firmware);
  sim::serve::MidiRoles linkA(sharedContent.tap(), &sharedFirmware.tap());
  sim::serve::MidiRoles linkB(sharedContent.tap(), &sharedFirmware.tap());
  std::vector<Bytes> toA, toB;
  linkA.setOutput([&](const Bytes& m) { toA.push_back(m); });
  linkB.setOutput([&](const Bytes& m) { toB.push_back(m); });

  linkA.deliver({0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x00, 0x05, 0xF7});
  linkB.deliver({0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7});
  linkB.deliver({0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x02, 0x00, 0x01, 0xF7});

  EXPECT_EQ(toA, (std::vector<Bytes>{{0xC0, 0x43}}));
  EXPECT_EQ(toB, (std::vector<Bytes>{{0xF1, 0x7E}, {0xC0, 0x43}}));
  EXPECT_EQ(content.received().size(), 2u);
  EXPECT_EQ(firmware.received().size(), 1u);
  const auto traffic = sharedContent.takeTraffic();
  EXPECT_EQ(traffic.in, 20u);
  EXPECT_EQ(traffic.out, 4u);
  EXPECT_EQ(sharedContent.takeTraffic().in, 0u);

  // A link that has let go of its output gets nothing more.
  linkB.setOutput(nullptr);
  linkB.deliver({0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x02, 0x00, 0x01, 0xF7});
  EXPECT_EQ(toB.size(), 2u);
  EXPECT_EQ(toA.size(), 1u);
}

TEST(RawMidiLink, DeviceNodeOfAName) {
  std::string error;
  EXPECT_EQ(sim::serve::RawMidiLink::deviceNode("hw:3,1", &error), "/dev/snd/midiC3D1");
  EXPECT_EQ(sim::serve::RawMidiLink::deviceNode("hw:2", &error), "/dev/snd/midiC2D0");
  EXPECT_EQ(sim::serve::RawMidiLink::deviceNode("hw:2,0,0", &error), "/dev/snd/midiC2D0");
  for (const char* bad : {"fmidi", "hw:", "hw:1,x", "hw:1,0,1", "hw:1,0,0,0"}) {
    error.clear();
    EXPECT_FALSE(sim::serve::RawMidiLink::deviceNode(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // A card id that no card has.
  EXPECT_FALSE(sim::serve::RawMidiLink::deviceNode("hw:NoSuchCard,0", &error));
  EXPECT_NE(error.find("NoSuchCard"), std::string::npos);
}

}  // namespace

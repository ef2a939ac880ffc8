// A BLE connection to a peripheral whose stack carries the BLE MIDI itself
// (bluetoothd's MIDI plugin): the connection opens the stack's MIDI path
// instead of the characteristic, is reported connected only once that path
// is open, hands whole messages to it (no BLE MIDI packets), and reassembles
// what the path brings into the chunks of a MIDI-system input.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "midi/connected_ble_device.h"
#include "platform/runtime/callback_lock.h"
#include "platform/runtime/serial_queue.h"

namespace hollin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A peripheral that resolves no MIDI service and offers its MIDI as bytes.
// The test plays the stack: it calls the delegate's reports itself.
class StackPeripheral final : public plat::ble::Peripheral {
 public:
  bool carries = true;
  // Sets just the return value of sendStackMidi(): a refused message is still appended to `sent`,
  // so a refusal has to be checked on the result of send().
  bool acceptSends = true;
  int opens = 0;
  int characteristicLookups = 0;
  std::vector<Bytes> sent;
  // Held weakly, because the device is given a shared pointer to this peripheral and a strong
  // pointer back could form a cycle. The tests report to the device directly and do not go through
  // this pointer.
  std::weak_ptr<plat::ble::PeripheralDelegate> delegate;

  std::string identifier() const override { return "00000000-0000-0000-0000-00AA01010001"; }
  std::optional<std::string> name() const override { return "Groovebox Sim"; }
  std::string description() const override { return "<StackPeripheral>"; }
  void setDelegate(std::weak_ptr<plat::ble::PeripheralDelegate> d) override { delegate = std::move(d); }
  void discoverServices(const std::vector<std::string>&) override {}
  std::optional<std::vector<plat::ble::Service>> services() const override {
    return std::vector<plat::ble::Service>{};  // the stack holds the MIDI service
  }
  void discoverCharacteristics(const plat::ble::Service&) override { ++characteristicLookups; }
  std::optional<std::vector<plat::ble::Characteristic>> characteristics(const plat::ble::Service&) const override {
    return std::nullopt;
  }
  void setNotifyValue(bool, const plat::ble::Characteristic&) override {}
  // Acts as a guard for the whole fixture: ADD_FAILURE marks the running test failed without
  // stopping it, so a fallback to characteristic writes shows up in whichever test causes it.
  bool writeValue(std::span<const std::uint8_t>, const plat::ble::Characteristic&, plat::ble::WriteType) override {
    ADD_FAILURE() << "a packet was written to a characteristic";
    return false;
  }
  std::size_t maximumWriteValueLength(plat::ble::WriteType) const override { return 20; }
  bool canSendWriteWithoutResponse() const override { return true; }
  bool stackCarriesMidi() const override { return carries; }
  // Counts the request and reports nothing back. The path stays pending until the test calls
  // opened(), which lets a test look at the device between the two.
  void openStackMidi() override { ++opens; }
  bool sendStackMidi(std::span<const std::uint8_t> bytes) override {
    sent.emplace_back(bytes.begin(), bytes.end());
    return acceptSends;
  }
};

// The callbacks are plain function pointers with no context argument, so what they record has to
// live in one static object. The mutex covers the vectors, whichever thread a callback runs on.
struct Seen {
  std::mutex mutex;
  std::vector<Bytes> messages;
  std::vector<std::uint64_t> timestamps;
  std::vector<bool> updates;
  static Seen& get() {
    // Allocated once and not deleted, so a callback that comes late, during static destruction,
    // still finds a live object.
    static Seen* s = new Seen();
    return *s;
  }
  static void onReceipt(std::uint64_t ts, std::uint64_t size, std::uint8_t* m) {
    std::lock_guard lock(get().mutex);
    get().messages.emplace_back(m, m + size);
    get().timestamps.push_back(ts);
  }
  static void onUpdate(bool connected, const char*, const char*, const char*) {
    std::lock_guard lock(get().mutex);
    get().updates.push_back(connected);
  }
  void clear() {
    std::lock_guard lock(mutex);
    messages.clear();
    timestamps.clear();
    updates.clear();
  }
};

class StackMidi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record outlives each fixture; without this, updates and messages of the previous test
    // would be counted in the next one.
    Seen::get().clear();
    // The tests read messages() straight after arrive() without waiting for a queue, so they rely
    // on this receipt callback, registered with `false`, having run by the time arrive() returns.
    device_ = ConnectedBLEDevice::create("Groovebox Sim", peripheral_->identifier(), "BLE",
                                         plat::SerialQueue::create("test.receipt"),
                                         std::make_shared<plat::CallbackLock>(), peripheral_, {},
                                         {ReceiptCallbackData{&Seen::onReceipt, false}});
    device_->setConnectionUpdateCallbacks({&Seen::onUpdate});
  }
  // One test has already closed the device when this runs, so close() has to accept a second call.
  void TearDown() override { device_->close(); }

  // The link is up and the services resolved without the MIDI service.
  void linkUp() {
    // Set-up comes first, then the report that discovery ended without an error. The device then
    // asks services(), gets a list that is present but empty, and has to turn to
    // stackCarriesMidi().
    device_->setupBLE();
    device_->didDiscoverServices(*peripheral_, std::nullopt);
  }
  // No error means the path is open; a string means that opening failed.
  void opened(const std::optional<std::string>& error = std::nullopt) {
    device_->didOpenStackMidi(*peripheral_, error);
  }
  void arrive(const Bytes& bytes, std::uint64_t ts = 0) { device_->didReceiveStackMidi(*peripheral_, bytes, ts); }
  // Returns a copy taken under the lock, so the expectations compare a snapshot while the lock is
  // free again.
  std::vector<bool> updates() {
    std::lock_guard lock(Seen::get().mutex);
    return Seen::get().updates;
  }
  std::vector<Bytes> messages() {
    std::lock_guard lock(Seen::get().mutex);
    return Seen::get().messages;
  }

  // Created with the fixture, before SetUp() hands it to the device, and declared before device_
  // so that the fixture's reference to the device is released first.
  std::shared_ptr<StackPeripheral> peripheral_ = std::make_shared<StackPeripheral>();
  std::shared_ptr<ConnectedBLEDevice> device_;
};

// `length` counts the F0 and the F7 too: sysEx(8) is F0, six bytes of 11, F7. It must be at least
// 2, since front() and back() of an empty vector are undefined and a single byte would end up as
// F7 alone.
Bytes sysEx(std::size_t length) {
  Bytes b(length, 0x11);
  b.front() = 0xF0;
  b.back() = 0xF7;
  return b;
}

TEST_F(StackMidi, ReportedConnectedOnlyOnceThePathIsOpen) {
  linkUp();
  EXPECT_EQ(peripheral_->opens, 1);
  EXPECT_EQ(peripheral_->characteristicLookups, 0);
  EXPECT_TRUE(updates().empty());
  EXPECT_FALSE(device_->isSetUp());
  const Bytes note{0x90, 0x3C, 0x64};
  EXPECT_FALSE(device_->send(note, std::nullopt)) << "a send before the path is open";
  // The early message is dropped and not kept for later: nothing has reached the peripheral.
  EXPECT_TRUE(peripheral_->sent.empty());

  opened();
  EXPECT_EQ(updates(), std::vector<bool>{true});
  EXPECT_TRUE(device_->isSetUp());
  EXPECT_TRUE(device_->usesStackMidi());
}

TEST_F(StackMidi, APathThatDoesNotOpenIsNeverReportedConnected) {
  linkUp();
  opened(std::string("the ALSA sequencer cannot be opened"));
  EXPECT_TRUE(updates().empty());
  EXPECT_FALSE(device_->isSetUp());
  const Bytes note{0x90, 0x3C, 0x64};
  EXPECT_FALSE(device_->send(note, std::nullopt));
  EXPECT_TRUE(peripheral_->sent.empty());
}

TEST_F(StackMidi, APeripheralWithoutTheServiceOrAStackPathIsNotOpened) {
  // Has to be cleared before linkUp(), because the choice of path is made while the services are
  // reported.
  peripheral_->carries = false;
  linkUp();
  EXPECT_EQ(peripheral_->opens, 0);
  EXPECT_TRUE(updates().empty());
}

TEST_F(StackMidi, MessagesGoWholeToTheStack) {
  linkUp();
  opened();
  // Far longer than the 20-byte write length: the stack cuts the packets.
  const Bytes long_sysex = sysEx(700);
  const Bytes note{0x90, 0x3C, 0x64};
  EXPECT_TRUE(device_->send(long_sysex, std::nullopt));
  EXPECT_TRUE(device_->send(note, std::nullopt));
  ASSERT_EQ(peripheral_->sent.size(), 2u);
  EXPECT_EQ(peripheral_->sent[0], long_sysex);
  EXPECT_EQ(peripheral_->sent[1], note);

  peripheral_->acceptSends = false;
  EXPECT_FALSE(device_->send(note, std::nullopt)) << "a refused message is reported";
}

TEST_F(StackMidi, ASendAfterTheLinkWentIsRefused) {
  linkUp();
  opened();
  // The peripheral would still accept sends here, so the refusal below has to come from the
  // device's own state.
  EXPECT_TRUE(device_->linkLost());
  const Bytes note{0x90, 0x3C, 0x64};
  EXPECT_FALSE(device_->send(note, std::nullopt));
  EXPECT_TRUE(peripheral_->sent.empty());
  EXPECT_FALSE(device_->isSetUp());
}

TEST_F(StackMidi, ReceivedBytesAreReassembled) {
  linkUp();
  opened();
  const Bytes whole = sysEx(600);
  struct Case {
    // One device runs through all cases in order, so each case has to leave no SysEx open for the
    // next. The 600-byte SysEx is cut into 256, 256 and 88 bytes. The clock is expected ahead of
    // the SysEx around it, since it is delivered at once while the SysEx waits for its F7.
    const char* what;
    std::vector<Bytes> pieces;
    std::vector<Bytes> expected;
  } cases[] = {
      {"a note", {{0x80, 0x3C, 0x00}}, {{0x80, 0x3C, 0x00}}},
      {"a SysEx in one piece", {whole}, {whole}},
      {"a SysEx in three pieces",
       {Bytes(whole.begin(), whole.begin() + 256), Bytes(whole.begin() + 256, whole.begin() + 512),
        Bytes(whole.begin() + 512, whole.end())},
       {whole}},
      {"a clock inside a SysEx", {{0xF0, 0x11}, {0xF8}, {0x12, 0xF7}}, {{0xF8}, {0xF0, 0x11, 0x12, 0xF7}}},
      // As for a MIDI-system input: the breaking status byte goes with the
      // SysEx, the bytes after it are a chunk of their own.
      {"a SysEx broken off by a note", {{0xF0, 0x11, 0x12}, {0x90, 0x3C, 0x64}}, {{0x3C, 0x64}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen::get().clear();
    for (const Bytes& piece : c.pieces) arrive(piece, 7);
    EXPECT_EQ(messages(), c.expected);
  }
}

TEST_F(StackMidi, ASysExCutOffWithALostLinkIsNotJoinedToTheNextLinksBytes) {
  linkUp();
  opened();
  // Leaves a SysEx of three bytes open. If it survived the lost link, the seven bytes that arrive
  // first on the next link would complete it to F0 11 12, six bytes of 11 and F7: ten bytes
  // instead of eight.
  arrive({0xF0, 0x11, 0x12});
  EXPECT_TRUE(device_->linkLost());
  linkUp();
  opened();
  const Bytes next = sysEx(8);
  arrive(Bytes(next.begin() + 1, next.end()));  // the rest of some SysEx, its start lost with the old link
  arrive(next);
  // Stops the test here when nothing arrived, because back() below needs an element.
  ASSERT_FALSE(messages().empty());
  for (const Bytes& m : messages()) {
    // The headless rest may come out as a chunk of its own, so a chunk that does not start with F0
    // is accepted; one that does must be exactly the second SysEx.
    if (m.front() == 0xF0) {
      EXPECT_EQ(m, next) << "a SysEx of " << m.size() << " bytes made of both links";
    }
  }
  EXPECT_EQ(messages().back(), next);
}

TEST_F(StackMidi, NothingIsDeliveredAfterClose) {
  linkUp();
  opened();
  device_->close();
  arrive({0x90, 0x3C, 0x64});
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace hollin

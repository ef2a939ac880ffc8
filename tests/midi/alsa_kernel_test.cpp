// libhollin on the kernel's ALSA sequencer, in the "alsa" guest of
// scripts/with-kernel.sh (snd-seq-dummy's Midi Through, snd-virmidi's
// Virtual Raw MIDI clients). Everything goes through the exported C
// functions with RAV_MIDI_BACKEND=alsa; the far side is a virtual raw MIDI
// port read and written with the raw MIDI API, a sequencer client of the
// test's own, or the instrument simulator as a sequencer client.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <hollin.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "midi_test_support.h"
#include "platform/midi/alsa/midi_system.h"
#include "platform/midi/alsa/sequencer_client.h"
#include "platform/midi/backend_selection.h"
#include "sim/content/sequencer_midi_link.h"

namespace {

using miditest::Bytes;
using miditest::ConnectionUpdate;
using miditest::Recorder;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // emulated guests are slow
constexpr unsigned kBoth =
    SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One data byte, a short one, the protocols' longest, the longest the layer
// delivers.
constexpr std::size_t kSysExLengths[] = {3, 256, 4017, 65536};

const char* virmidiCard() { return std::getenv("RAV_ALSA_VIRMIDI"); }

// A SysEx of `length` bytes, F0 and F7 included.
Bytes sysex(std::size_t length, std::uint8_t seed = 1) {
  Bytes m{0xF0};
  for (std::size_t i = 0; i + 2 < length; ++i) m.push_back(static_cast<std::uint8_t>((i * 7 + seed) & 0x7F));
  m.push_back(0xF7);
  return m;
}

// One raw MIDI device of the virtual card: what is written here comes out
// of its sequencer port, what is sent to the port can be read here.
class RawMidi {
 public:
  explicit RawMidi(int device) {
    const std::string name = std::string(virmidiCard()) + "," + std::to_string(device);
    EXPECT_EQ(snd_rawmidi_open(&in_, &out_, name.c_str(), SND_RAWMIDI_NONBLOCK), 0) << name;
    if (!in_) return;
    // Room for the longest message, so the kernel never drops what we do
    // not read at once.
    snd_rawmidi_params_t* params;
    snd_rawmidi_params_alloca(&params);
    snd_rawmidi_params_current(in_, params);
    snd_rawmidi_params_set_buffer_size(in_, params, 1 << 18);
    EXPECT_EQ(snd_rawmidi_params(in_, params), 0);
    // The port hands events to the raw side only once its input runs,
    // which the first read starts.
    std::uint8_t none;
    snd_rawmidi_read(in_, &none, 0);
  }
  ~RawMidi() {
    if (in_) snd_rawmidi_close(in_);
    if (out_) snd_rawmidi_close(out_);
  }
  void write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = snd_rawmidi_write(out_, bytes.data() + done, bytes.size() - done);
      if (n == -EAGAIN) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
      done += static_cast<std::size_t>(n);
    }
    snd_rawmidi_drain(out_);
  }
  // Reads until `size` bytes have come, or the patience runs out.
  Bytes read(std::size_t size) {
    Bytes got;
    std::uint8_t buffer[4096];
    waitFor([&] {
      for (;;) {
        const ssize_t n = snd_rawmidi_read(in_, buffer, sizeof buffer);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
      }
      return got.size() >= size;
    });
    return got;
  }

 private:
  snd_rawmidi_t* in_ = nullptr;
  snd_rawmidi_t* out_ = nullptr;
};

struct Entry {
  std::string name, id, type;
};

class AlsaKernelTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!virmidiCard() || access("/dev/snd/seq", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs the alsa guest (scripts/with-kernel.sh --setup alsa)";
    }
    ASSERT_STREQ(plat::midi::systemBackend()->name(), "alsa");
    Recorder::get().reset();
    HollinPrepareCore();
    HollinAddConnectionUpdateCallback(miditest::updateA);
    HollinAddDeviceListUpdateCallback(miditest::deviceListChanged);
  }
  void TearDown() override {
    // A list rebuild waits until the announcements so far are handled: the
    // exits of this test's clients reach the callbacks now, not while the
    // program ends.
    list();
    HollinRemoveReceiptCallback(miditest::externalReceiver);
    HollinRemoveConnectionUpdateCallback(miditest::updateA);
    HollinTerminateCore();
  }

  static std::vector<Entry> list() {
    std::vector<Entry> out;
    const std::uint64_t n = HollinGetNumberOfDevices();
    for (std::uint64_t i = 0; i < n; ++i)
      out.push_back({HollinGetDeviceName(i), HollinGetDeviceID(i), HollinGetDeviceType(i)});
    return out;
  }
  static std::optional<Entry> find(const std::string& name) {
    for (const Entry& e : list()) {
      if (e.name == name) return e;
    }
    return std::nullopt;
  }
  static Entry connect(const std::string& name) {
    auto entry = find(name);
    EXPECT_TRUE(entry) << name << " is not listed";
    if (!entry) return {};
    EXPECT_TRUE(HollinConnectToDevice(entry->name.c_str(), entry->id.c_str(), entry->type.c_str()));
    return *entry;
  }
  static std::vector<Bytes> receivedBytes() {
    std::vector<Bytes> out;
    for (const auto& r : Recorder::get().receivedSnapshot()) out.push_back(r.bytes);
    return out;
  }
  static std::vector<ConnectionUpdate> disconnects() {
    std::vector<ConnectionUpdate> out;
    for (const auto& u : Recorder::get().updatesSnapshot()) {
      if (!u.connected) out.push_back(u);
    }
    return out;
  }
  static std::shared_ptr<plat::midi::alsa::AlsaSequencer> backend() {
    return std::static_pointer_cast<plat::midi::alsa::AlsaSequencer>(plat::midi::systemBackend());
  }
};

// ---- the device list -----------------------------------------------------------

TEST_F(AlsaKernelTest, ListsTheGuestsClientsAndTheSimulator) {
  sim::content::ContentSimulator simulator;
  std::string error;
  auto link = sim::content::SequencerMidiLink::open(simulator, &error);
  ASSERT_TRUE(link) << error;

  const std::vector<Entry> entries = list();
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Midi Through Port-0", "Virtual Raw MIDI 0-0: VirMIDI 0-0", "Virtual Raw MIDI 0-1: VirMIDI 0-1", "Virtual Raw MIDI 0-2: VirMIDI 0-2",
                                             "Virtual Raw MIDI 0-3: VirMIDI 0-3", "Groovebox Simulator"}))
      << "destinations by client number; neither the system client nor ours";

  auto& seq = *backend();
  struct Expected {
    const char* name;
    const char* driver;
  };
  for (const Expected& want : {Expected{"Midi Through Port-0", "Midi Through"}, Expected{"Virtual Raw MIDI 0-0: VirMIDI 0-0", "VirMIDI"},
                               Expected{"Groovebox Simulator", "Groovebox Simulator"}}) {
    SCOPED_TRACE(want.name);
    auto entry = find(want.name);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "native");
    ASSERT_EQ(entry->id.substr(entry->id.find(':')), ":0") << "one entity per client here";
    const auto device = static_cast<plat::midi::ObjectRef>(std::stoul(entry->id));
    std::string driver;
    EXPECT_EQ(seq.driverName(device, driver), 0);
    EXPECT_EQ(driver, want.driver) << "kernel clients of a card: its driver; others: the client name";
    const plat::midi::ObjectRef entity = seq.deviceEntity(device, 0);
    ASSERT_NE(entity, 0u);
    EXPECT_NE(seq.entitySource(entity, 0), 0u) << "readable and subscribable: a source";
    EXPECT_NE(seq.entityDestination(entity, 0), 0u) << "writable and subscribable: a destination";
    bool network = true;
    EXPECT_EQ(seq.isNetworkSession(entity, network), 0);
    EXPECT_FALSE(network);
  }
  const int simulatorClient = link->client();
  auto address = seq.address(static_cast<plat::midi::ObjectRef>(std::stoul(find("Groovebox Simulator")->id)));
  ASSERT_TRUE(address);
  EXPECT_EQ(address->client, simulatorClient);
}

TEST_F(AlsaKernelTest, EntitiesAreAClientsSubscribablePortsByPortNumber) {
  std::string error;
  auto client = plat::midi::alsa::SequencerClient::open("Two Ports", &error);
  ASSERT_TRUE(client) << error;
  ASSERT_GE(client->createPort("In only", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ), 0);
  ASSERT_GE(client->createPort("Hidden", kBoth | SND_SEQ_PORT_CAP_NO_EXPORT), 0);
  ASSERT_GE(client->createPort("Both", kBoth), 0);

  auto entry = find("Two Ports: Both");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id.substr(entry->id.find(':')), ":2") << "the port number";
  EXPECT_FALSE(find("Two Ports: In only")) << "a port with a source only is no destination";
  EXPECT_FALSE(find("Two Ports: Hidden"));
  auto& seq = *backend();
  const auto device = static_cast<plat::midi::ObjectRef>(std::stoul(entry->id));
  EXPECT_EQ(seq.numberOfEntities(device), 3u);
  const plat::midi::ObjectRef first = seq.deviceEntity(device, 0);
  EXPECT_NE(seq.entitySource(first, 0), 0u);
  EXPECT_EQ(seq.entityDestination(first, 0), 0u);
  EXPECT_EQ(seq.deviceEntity(device, 1), 0u) << "a port others cannot see is no entity";
}

// ---- receiving ---------------------------------------------------------------------

TEST_F(AlsaKernelTest, SysExOfAnyLengthFromARawPortArrivesWhole) {
  RawMidi raw(0);
  connect("Virtual Raw MIDI 0-0: VirMIDI 0-0");
  HollinAddReceiptCallback(miditest::externalReceiver, true);
  std::vector<Bytes> sent;
  for (std::size_t size : kSysExLengths) {
    sent.push_back(sysex(size, static_cast<std::uint8_t>(size)));
    raw.write(sent.back());
  }
  ASSERT_TRUE(waitFor([&] { return Recorder::get().receivedSnapshot().size() >= sent.size(); }))
      << "received " << Recorder::get().receivedSnapshot().size() << " messages";
  const std::vector<Bytes> got = receivedBytes();
  std::string sizes;
  for (const Bytes& b : got) sizes += " " + std::to_string(b.size());
  ASSERT_EQ(got.size(), sent.size()) << "sizes received:" << sizes;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].size(), sent[i].size()) << "message " << i;
    EXPECT_TRUE(got[i] == sent[i]) << "message " << i << " differs";
  }
}

// Sends m from port of a client of ours to the port's subscribers in SysEx
// events of `cut` bytes, waiting while the receiver is full (whenFull runs
// the first time it is).
void sendInEvents(plat::midi::alsa::SequencerClient& sender, int port, const Bytes& m, std::size_t cut,
                  const std::function<void()>& whenFull = {}) {
  bool wasFull = false;
  for (std::size_t off = 0; off < m.size(); off += cut) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, port);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_sysex(&ev, std::min(cut, m.size() - off), const_cast<std::uint8_t*>(m.data() + off));
    int r;
    while ((r = snd_seq_event_output_direct(sender.handle(), &ev)) == -EAGAIN || r == -ENOMEM) {
      if (!std::exchange(wasFull, true) && whenFull) whenFull();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(r, 0) << snd_strerror(r);
  }
}

// A client of ours with one port (port 0), connected and heard.
std::unique_ptr<plat::midi::alsa::SequencerClient> openSender(const std::string& name) {
  std::string error;
  auto sender = plat::midi::alsa::SequencerClient::open(name, &error);
  EXPECT_TRUE(sender) << error;
  if (!sender) return nullptr;
  EXPECT_EQ(sender->createPort(name, kBoth), 0);
  AlsaKernelTest::connect(name);
  HollinAddReceiptCallback(miditest::externalReceiver, true);
  return sender;
}

TEST_F(AlsaKernelTest, SysExCutAnywhereByTheSenderArrivesWhole) {
  auto sender = openSender("Cutting Sender");
  ASSERT_TRUE(sender);
  const int port = 0;

  // (length, bytes per SysEx event): one event for all, a byte an event,
  // odd cuts. One message at a time, as a device sends them: a sender that
  // floods us past our input pool loses events (next test).
  const std::pair<std::size_t, std::size_t> cuts[] = {{4017, 4017}, {600, 1}, {1000, 7}, {20000, 1000}};
  std::vector<Bytes> sent;
  for (auto [length, cut] : cuts) {
    sent.push_back(sysex(length, static_cast<std::uint8_t>(cut)));
    sendInEvents(*sender, port, sent.back(), cut);
    ASSERT_TRUE(waitFor([&] { return Recorder::get().receivedSnapshot().size() >= sent.size(); })) << length;
  }
  EXPECT_TRUE(receivedBytes() == sent);
}

TEST_F(AlsaKernelTest, AFloodThatOverrunsOurInputNeverGivesAMangledSysEx) {
  auto sender = openSender("Flooding Sender");
  ASSERT_TRUE(sender);
  const int port = 0;

  // 5000 one-byte events need twice our input pool: the sequencer drops
  // what waits for us when the sender hits the limit.
  const Bytes flood = sysex(5000, 3);
  sendInEvents(*sender, port, flood, 1);
  const Bytes after = sysex(100, 4);
  sendInEvents(*sender, port, after, 100);
  ASSERT_TRUE(waitFor([&] {
    for (const Bytes& b : receivedBytes()) {
      if (b == after) return true;
    }
    return false;
  })) << "the next message arrives whole";
  // Neither a SysEx cut short nor what was left of it after the loss (its
  // last data bytes and F7) reaches the host.
  for (const Bytes& b : receivedBytes()) {
    EXPECT_TRUE(b == flood || b == after) << "a message of " << b.size() << " bytes, starting "
                                          << (b.empty() ? -1 : int{b.front()});
  }
}

TEST_F(AlsaKernelTest, WhatIsLeftOfAMessageLostInAnOverrunNeverReachesTheHost) {
  auto sender = openSender("Overrunning Sender");
  ASSERT_TRUE(sender);
  // Nothing is read until our input pool is full and the sequencer refuses
  // the next event: the events waiting for us are then dropped, the start
  // of the SysEx with them, and the rest of it still comes.
  plat::midi::alsa::SequencerClient::holdReadingForTesting(true);
  const Bytes lost = sysex(5000, 5);
  bool overran = false;
  sendInEvents(*sender, 0, lost, 1, [&] {
    overran = true;
    plat::midi::alsa::SequencerClient::holdReadingForTesting(false);
  });
  plat::midi::alsa::SequencerClient::holdReadingForTesting(false);
  ASSERT_TRUE(overran) << "the sequencer never refused an event";
  const Bytes after = sysex(100, 6);
  const Bytes note{0x90, 0x3C, 0x40};
  sendInEvents(*sender, 0, after, 100);
  sendInEvents(*sender, 0, note, 3);
  ASSERT_TRUE(waitFor([&] {
    const auto got = receivedBytes();
    return !got.empty() && got.back() == note;
  })) << "the messages after the loss arrive";
  EXPECT_EQ(receivedBytes(), (std::vector<Bytes>{after, note}));
}

TEST_F(AlsaKernelTest, ChannelMessagesArriveAsTheirBytes) {
  RawMidi raw(1);
  connect("Virtual Raw MIDI 0-1: VirMIDI 0-1");
  HollinAddReceiptCallback(miditest::externalReceiver, true);
  raw.write({0x90, 0x3C, 0x40});
  raw.write({0xB0, 0x07, 0x64});
  ASSERT_TRUE(waitFor([&] { return Recorder::get().receivedSnapshot().size() >= 2; }));
  EXPECT_EQ(receivedBytes(), (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0xB0, 0x07, 0x64}}));
}

TEST_F(AlsaKernelTest, RealTimeBytesInsideASysExComeOutOfItFirst) {
  // The sequencer's raw MIDI encoder takes a real-time byte out of a SysEx
  // as an event of its own, ahead of the SysEx around it; the layer
  // delivers the clock by itself and the SysEx whole, as it does with the
  // bytes in place on the virtual system.
  RawMidi raw(2);
  connect("Virtual Raw MIDI 0-2: VirMIDI 0-2");
  HollinAddReceiptCallback(miditest::externalReceiver, true);
  raw.write({0xF0, 0x01, 0x02, 0xF8, 0x03, 0x04, 0xF7});
  ASSERT_TRUE(waitFor([&] { return Recorder::get().receivedSnapshot().size() >= 2; }));
  EXPECT_EQ(receivedBytes(), (std::vector<Bytes>{{0xF8}, {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}}));
}

// ---- sending -----------------------------------------------------------------------

TEST_F(AlsaKernelTest, SysExSentArrivesWholeAtTheRawPort) {
  RawMidi raw(3);
  connect("Virtual Raw MIDI 0-3: VirMIDI 0-3");
  for (std::size_t size : kSysExLengths) {
    SCOPED_TRACE(size);
    const Bytes message = sysex(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(HollinSendMessage(message.data(), static_cast<std::uint32_t>(message.size())));
    const Bytes got = raw.read(message.size());
    EXPECT_EQ(got.size(), message.size());
    EXPECT_TRUE(got == message) << "bytes differ";
  }
}

TEST_F(AlsaKernelTest, RealTimeBytesInsideASentSysExKeepTheirPlace) {
  RawMidi raw(3);
  connect("Virtual Raw MIDI 0-3: VirMIDI 0-3");
  const Bytes message{0xF0, 0x01, 0x02, 0xF8, 0x03, 0x04, 0xF7, 0x90, 0x3C, 0x40};
  ASSERT_TRUE(HollinSendMessage(message.data(), static_cast<std::uint32_t>(message.size())));
  EXPECT_EQ(raw.read(message.size()), message);
}

// ---- plug and unplug ---------------------------------------------------------------

TEST_F(AlsaKernelTest, TheSimulatorComingAndGoingIsAPlugAndUnplug) {
  sim::content::ContentSimulator simulator;
  std::string error;
  list();
  Recorder::get().reset();
  auto link = sim::content::SequencerMidiLink::open(simulator, &error);
  ASSERT_TRUE(link) << error;
  ASSERT_TRUE(waitFor([] { return !Recorder::get().deviceListSnapshot().empty(); })) << "plug: the device list changed";
  const Entry entry = connect("Groovebox Simulator");
  ASSERT_STREQ(HollinGetConnectedDeviceName(), "Groovebox Simulator");

  Recorder::get().reset();
  link.reset();
  ASSERT_TRUE(waitFor([&] { return !disconnects().empty(); })) << "unplug: the connection is reported gone";
  EXPECT_EQ(disconnects()[0].connected, false);
  EXPECT_EQ(disconnects()[0].name, "Groovebox Simulator");
  EXPECT_EQ(disconnects()[0].id, entry.id);
  EXPECT_EQ(disconnects()[0].type, "native");
  EXPECT_EQ(HollinGetConnectedDeviceName(), nullptr);
  EXPECT_FALSE(Recorder::get().deviceListSnapshot().empty());
  EXPECT_FALSE(find("Groovebox Simulator"));

  // Plugged in again (a new client number): the same id names it again, and
  // a connect with the id the host kept sends and receives.
  link = sim::content::SequencerMidiLink::open(simulator, &error);
  ASSERT_TRUE(link) << error;
  auto again = find("Groovebox Simulator");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, entry.id);
  Recorder::get().reset();
  EXPECT_TRUE(HollinConnectToDevice("Groovebox Simulator", entry.id.c_str(), "native"));
  EXPECT_STREQ(HollinGetConnectedDeviceName(), "Groovebox Simulator");
}

// What the sequencer carries of a long SysEx we send: events of at most 256
// bytes (a kernel client's port buffer takes no more at once), joined the
// message, in order.
TEST_F(AlsaKernelTest, ASentSysExTravelsInEventsOfAtMost256Bytes) {
  std::string error;
  auto recorder = plat::midi::alsa::SequencerClient::open("Recording Sizes", &error);
  ASSERT_TRUE(recorder) << error;
  ASSERT_EQ(recorder->createPort("Sizes", kBoth), 0);
  std::mutex mutex;
  std::vector<Bytes> events;
  ASSERT_TRUE(recorder->startReading("test.sizes", [&](const snd_seq_event_t& e) {
    if (e.type != SND_SEQ_EVENT_SYSEX) return;
    const auto* p = static_cast<const std::uint8_t*>(e.data.ext.ptr);
    std::lock_guard lock(mutex);
    events.emplace_back(p, p + e.data.ext.len);
  }));
  connect("Recording Sizes: Sizes");
  const Bytes message = sysex(4017, 0x21);
  ASSERT_TRUE(HollinSendMessage(message.data(), static_cast<std::uint32_t>(message.size())));
  auto joined = [&] {
    std::lock_guard lock(mutex);
    Bytes all;
    for (const Bytes& e : events) all.insert(all.end(), e.begin(), e.end());
    return all;
  };
  ASSERT_TRUE(waitFor([&] { return joined().size() >= message.size(); }));
  recorder->stopReading();
  EXPECT_TRUE(joined() == message);
  std::lock_guard lock(mutex);
  EXPECT_GE(events.size(), 16u);
  for (const Bytes& e : events) EXPECT_LE(e.size(), 256u);
}

TEST_F(AlsaKernelTest, ADeletedPortClosesOnlyTheConnectionToIt) {
  std::string error;
  auto client = plat::midi::alsa::SequencerClient::open("Two Entities", &error);
  ASSERT_TRUE(client) << error;
  const int first = client->createPort("Entity A", kBoth);
  const int second = client->createPort("Entity B", kBoth);
  ASSERT_GE(second, 0);

  const Entry b = connect("Two Entities: Entity B");
  EXPECT_EQ(b.id.substr(b.id.find(':')), ":1");
  Recorder::get().reset();
  ASSERT_EQ(client->deletePort(first), 0);
  ASSERT_TRUE(waitFor([] { return !Recorder::get().deviceListSnapshot().empty(); }));
  EXPECT_TRUE(disconnects().empty()) << "the other entity's removal leaves the connection";
  EXPECT_EQ(find("Two Entities: Entity B")->id, b.id) << "the port keeps its index";
  EXPECT_STREQ(HollinGetConnectedDeviceName(), "Two Entities: Entity B");

  ASSERT_EQ(client->deletePort(second), 0);
  ASSERT_TRUE(waitFor([&] { return !disconnects().empty(); }));
  EXPECT_EQ(disconnects()[0].id, b.id);
  EXPECT_EQ(HollinGetConnectedDeviceName(), nullptr);
}

// The kernel announces no renames (CLIENT_CHANGE and PORT_CHANGE are mapped
// should they come); the next list shows the new name under the same id.
TEST_F(AlsaKernelTest, ARenamedPortKeepsItsId) {
  std::string error;
  auto client = plat::midi::alsa::SequencerClient::open("Renaming", &error);
  ASSERT_TRUE(client) << error;
  const int port = client->createPort("Before", kBoth);
  ASSERT_GE(port, 0);
  const auto before = find("Renaming: Before");
  ASSERT_TRUE(before);

  snd_seq_port_info_t* info;
  snd_seq_port_info_alloca(&info);
  ASSERT_EQ(snd_seq_get_port_info(client->handle(), port, info), 0);
  snd_seq_port_info_set_name(info, "After");
  ASSERT_EQ(snd_seq_set_port_info(client->handle(), port, info), 0);
  const auto after = find("Renaming: After");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, before->id);
  EXPECT_FALSE(find("Renaming: Before"));
}

// ---- closing -----------------------------------------------------------------

std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
  return n;
}

// Asks through a client opened beforehand: one opened now could take the
// number of the client it asks about.
bool clientExists(snd_seq_t* seq, int client) {
  snd_seq_client_info_t* info;
  snd_seq_client_info_alloca(&info);
  return snd_seq_get_any_client_info(seq, client, info) == 0;
}

TEST_F(AlsaKernelTest, DestroyingTheBackendStopsItsThreadsAndClosesItsClients) {
  std::string error;
  auto asking = plat::midi::alsa::SequencerClient::open("Asking", &error);
  ASSERT_TRUE(asking) << error;
  const std::size_t before = threadCount();
  auto seq = plat::midi::alsa::AlsaSequencer::open(&error);
  ASSERT_TRUE(seq) << error;
  EXPECT_EQ(threadCount(), before + 2) << "the receive and the notification thread";
  const int data = seq->clientId(), announcements = seq->announcementClientId();
  EXPECT_TRUE(clientExists(asking->handle(), data));
  EXPECT_TRUE(clientExists(asking->handle(), announcements));

  // In use: a client, ports, a connection and notifications on their way.
  plat::midi::ObjectRef client = 0, in = 0, out = 0;
  std::atomic<int> notifications{0};
  ASSERT_EQ(seq->createClient(
                "test", [&](const plat::midi::Notification&) { ++notifications; }, client),
            0);
  ASSERT_EQ(seq->createInputPort(
                client, "in", [](plat::midi::PacketList) {}, in),
            0);
  ASSERT_EQ(seq->createOutputPort(client, "out", out), 0);
  ASSERT_GT(seq->numberOfDestinations(), 0u);
  const plat::midi::ObjectRef through = seq->destination(0);
  plat::midi::ObjectRef entity = 0;
  ASSERT_EQ(seq->endpointEntity(through, entity), 0);
  ASSERT_EQ(seq->connectSource(in, seq->entitySource(entity, 0)), 0);
  const std::uint8_t note[] = {0x90, 0x3C, 0x40};
  const plat::midi::Packet packet{0, note};
  EXPECT_EQ(seq->send(out, through, plat::midi::PacketList(&packet, 1)), 0);
  auto passing = plat::midi::alsa::SequencerClient::open("Passing By", &error);
  ASSERT_TRUE(passing) << error;
  ASSERT_GE(passing->createPort("Passing By", kBoth), 0);
  ASSERT_TRUE(waitFor([&] { return notifications.load() >= 2; })) << "the passing client's start";
  passing.reset();

  seq.reset();
  EXPECT_EQ(threadCount(), before);
  EXPECT_FALSE(clientExists(asking->handle(), data));
  EXPECT_FALSE(clientExists(asking->handle(), announcements));
}

TEST_F(AlsaKernelTest, TheLastReferenceMayGoInsideANotificationHandler) {
  std::string error;
  auto seq = plat::midi::alsa::AlsaSequencer::open(&error);
  ASSERT_TRUE(seq) << error;
  const int data = seq->clientId();
  auto asking = plat::midi::alsa::SequencerClient::open("Asking", &error);
  ASSERT_TRUE(asking) << error;

  // The handler holds the only reference and drops it on the first
  // notification, on the backend's own notification thread.
  auto holder = std::make_shared<std::shared_ptr<plat::midi::alsa::AlsaSequencer>>(seq);
  std::atomic<bool> dropped{false};
  plat::midi::ObjectRef client = 0;
  ASSERT_EQ(seq->createClient(
                "test",
                [holder, &dropped](const plat::midi::Notification&) {
                  if (!dropped.exchange(true)) holder->reset();
                },
                client),
            0);
  seq.reset();
  auto passing = plat::midi::alsa::SequencerClient::open("Passing By", &error);
  ASSERT_TRUE(passing) << error;
  ASSERT_GE(passing->createPort("Passing By", kBoth), 0);
  ASSERT_TRUE(waitFor([&] { return dropped.load(); }));
  EXPECT_TRUE(waitFor([&] { return !clientExists(asking->handle(), data); })) << "the backend ended";
}

}  // namespace

// The ALSA sequencer as a backend of the MIDI platform layer (see the
// mapping in docs/midi.md and SequencerModel for clients and ports as
// devices and entities).
//
// Two sequencer clients of our own: "Hollin" holds the input and output
// ports, and its events are read on the receive thread ("rav.alsa.recv");
// "Hollin announcements" is subscribed to the system announce port 0:1,
// read on the notification thread ("rav.alsa.notify"), where the
// notification handlers run. Both threads wait in poll and stop when the
// backend is destroyed. Neither of our clients is a device.
//
// Handlers hold no reference to the backend; whatever a handler touches
// must be kept alive by the handler. The last reference may go anywhere,
// also inside a handler: the backend then ends on a thread of its own.
// (The process-wide backend lives for the process.)
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/midi/alsa/sequencer_client.h"
#include "platform/midi/alsa/sequencer_model.h"
#include "platform/midi/midi_platform.h"

namespace plat::midi::alsa {

class AlsaSequencer final : public Backend {
 public:
  static constexpr const char* kClientName = "Hollin";
  static constexpr const char* kAnnouncementSuffix = " announcements";
  // The client of the BlueZ backend's path through bluetoothd's MIDI plugin.
  static constexpr const char* kBluetoothClientName = "Hollin BLE";

  // Opens both clients ("<clientName>" and "<clientName> announcements"),
  // or answers null with the reason in error. Every client of the library
  // in this process (of any backend opened so) is left out of the devices.
  static std::shared_ptr<AlsaSequencer> open(std::string* error, const std::string& clientName = kClientName);
  // Why open would fail here, in words.
  static std::string unavailableReason();
  ~AlsaSequencer() override;

  // Our own client numbers (tests, and telling our clients apart).
  int clientId() const { return data_->id(); }
  int announcementClientId() const { return announce_->id(); }
  // The sequencer address of an object, for tests and logs.
  std::optional<snd_seq_addr_t> address(ObjectRef ref);
  // The process of a device's user client (-1 when the sequencer does not
  // say, or for kernel clients).
  int clientPid(ObjectRef device);
  // The sequencer client's own name of a device ("" when gone).
  std::string clientName(ObjectRef device);

  // Backend
  const char* name() const override { return "alsa"; }
  std::size_t numberOfDestinations() override;
  ObjectRef destination(std::size_t index) override;
  std::vector<ObjectRef> destinationList(bool catchUp) override;
  Status endpointEntity(ObjectRef endpoint, ObjectRef& entity) override;
  Status entityDevice(ObjectRef entity, ObjectRef& device) override;
  Status displayName(ObjectRef endpoint, std::string& name) override;
  Status driverName(ObjectRef device, std::string& driver) override;
  Status isNetworkSession(ObjectRef entity, bool& network) override;
  std::size_t numberOfEntities(ObjectRef device) override;
  ObjectRef deviceEntity(ObjectRef device, std::size_t index) override;
  ObjectRef entitySource(ObjectRef entity, std::size_t index) override;
  ObjectRef entityDestination(ObjectRef entity, std::size_t index) override;
  Status createClient(std::string_view name, NotificationHandler handler, ObjectRef& client) override;
  Status disposeClient(ObjectRef client) override;
  Status createInputPort(ObjectRef client, std::string_view name, ReadHandler handler, ObjectRef& port) override;
  Status createOutputPort(ObjectRef client, std::string_view name, ObjectRef& port) override;
  Status disposePort(ObjectRef port) override;
  Status connectSource(ObjectRef inputPort, ObjectRef source) override;
  Status disconnectSource(ObjectRef inputPort, ObjectRef source) override;
  Status send(ObjectRef outputPort, ObjectRef destination, PacketList list) override;

 private:
  struct InputPort {
    int port = 0;
    std::shared_ptr<const ReadHandler> handler;
    // The connected sources and their client:port. By reference: a new
    // client under a departed one's number is not connected.
    std::map<ObjectRef, std::pair<int, int>> sources;
    // Whether the bytes handed to the handler so far end inside a SysEx
    // (the receive thread's).
    bool inSysEx = false;
    // After events were lost: the data bytes that still come of a lost
    // message, and the F7 that ends it, are dropped up to the next status
    // byte (the receive thread's).
    bool skippingRest = false;
  };

  AlsaSequencer() = default;
  std::vector<ClientScan> scanSystem() const;
  std::string driverOf(const ClientScan& client) const;
  std::string identityOf(const ClientScan& client) const;
  void rescanLocked();
  void onData(const snd_seq_event_t& event);
  void onInputLost();
  void onAnnouncement(const snd_seq_event_t& event);
  void post(const std::vector<Notification>& notifications);
  void catchUpWithAnnouncements();
  const SequencerModel::Port* endpointLocked(ObjectRef ref, std::int32_t type) const;
  std::shared_ptr<InputPort> inputPortLocked(ObjectRef ref) const;
  // Writes the bytes to a USB MIDI port through its raw MIDI device (see
  // send); kNotOpen when the device does not open (another program holds
  // it).
  static constexpr Status kNotOpen = 1;
  Status writeRaw(const std::string& device, PacketList list);

  std::unique_ptr<SequencerClient> data_;
  std::unique_ptr<SequencerClient> announce_;

  std::mutex mutex_;
  SequencerModel model_;
  std::vector<ObjectRef> destinations_;  // as of the last count
  std::map<ObjectRef, std::shared_ptr<const NotificationHandler>> clients_;
  std::map<ObjectRef, std::shared_ptr<InputPort>> inputPorts_;
  struct OutputPort {
    int port = 0;
    // Destinations our port is subscribed to. A port of a kernel client
    // (a USB device, a virtual raw MIDI port) takes events only while
    // someone is subscribed to it: the subscription opens the device.
    std::set<ObjectRef> subscribed;
  };
  std::map<ObjectRef, OutputPort> outputPorts_;

  std::unique_ptr<EventDecoder> decoder_;  // the receive thread's

  // One write to a raw MIDI device at a time.
  std::mutex rawMutex_;

  // Echo events through the announce client's port: a scan on a caller's
  // thread first waits until the announcements before it have been read.
  int announcePort_ = -1;
  std::mutex echoMutex_;
  std::condition_variable echoed_;
  std::uint32_t echoesSent_ = 0;  // under echoMutex_
  std::uint32_t echoesRead_ = 0;  // under echoMutex_
};

}  // namespace plat::midi::alsa

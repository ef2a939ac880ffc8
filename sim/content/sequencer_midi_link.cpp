/*
 * Connects a ContentSimulator to an ALSA sequencer port in both directions. Incoming events are
 * decoded and assembled on the reading thread and queued in the simulator; outgoing messages are
 * sent from the simulator's queue to the port's subscribers. Both paths share State, whose mutex
 * guards the assembler, the simulator pointer and the failure count.
 */
#include "sim/content/sequencer_midi_link.h"

#include <mutex>

#include "platform/midi/alsa/sequencer_client.h"
#include "sim/content/sysex_assembler.h"

namespace sim::content {

namespace alsa = plat::midi::alsa;

struct SequencerMidiLink::State {
  std::unique_ptr<alsa::SequencerClient> client;
  std::unique_ptr<alsa::EventDecoder> decoder;  // the reading thread's
  mutable std::mutex mutex;
  ContentSimulator* simulator = nullptr;  // cleared when the link goes
  SysExAssembler assembler;
  std::size_t failedSends = 0;
};

SequencerMidiLink::SequencerMidiLink(ContentSimulator& simulator, std::string deviceName)
    : simulator_(simulator), deviceName_(std::move(deviceName)), state_(std::make_shared<State>()) {}

std::unique_ptr<SequencerMidiLink> SequencerMidiLink::open(ContentSimulator& simulator, std::string* error,
                                                           std::string deviceName) {
  std::unique_ptr<SequencerMidiLink> link(new SequencerMidiLink(simulator, std::move(deviceName)));
  State& state = *link->state_;
  std::string why;
  state.client = alsa::SequencerClient::open(link->deviceName_, &why);
  if (!state.client) {
    if (error) *error = "the ALSA sequencer cannot be opened (" + why + ")";
    return nullptr;
  }
  // The SUBS flags let other clients subscribe to the port themselves, in either direction; a
  // negative result is an ALSA error code.
  link->port_ = state.client->createPort(link->deviceName_, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                                                SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE |
                                                                SND_SEQ_PORT_CAP_DUPLEX);
  if (link->port_ < 0) {
    if (error)
      *error =
          "cannot create the simulator's sequencer port: " + std::string(state.client->lib().snd_strerror(link->port_));
    return nullptr;
  }
  state.decoder = std::make_unique<alsa::EventDecoder>(state.client->lib());
  state.simulator = &simulator;

  State* raw = &state;  // the reading thread stops before the state goes
  state.client->startReading("rav.sim.seq", [raw](const snd_seq_event_t& event) {
    const auto bytes = raw->decoder->bytes(event);
    if (bytes.empty()) return;
    // The lock is held across deliver, which only queues the message and so does not wait for the
    // simulator's queue.
    std::lock_guard lock(raw->mutex);
    if (!raw->simulator) return;
    raw->assembler.feed(bytes, [&](Bytes message) { raw->simulator->deliver(std::move(message)); });
  });

  // A weak reference, so an output function that outlives the link finds nothing to lock and drops
  // the message.
  std::weak_ptr<State> weak = link->state_;
  const int port = link->port_;
  simulator.setOutput([weak, port](const Bytes& message) {
    auto s = weak.lock();
    if (!s) return;
    snd_seq_addr_t subscribers{};
    subscribers.client = SND_SEQ_ADDRESS_SUBSCRIBERS;
    int result = 0;
    alsa::forEachPacket(message, 0,
                        [&](plat::midi::PacketList list) { result = s->client->send(port, subscribers, list); });
    // Adds at most one per message, however many packet lists it was cut into.
    if (result < 0) {
      std::lock_guard lock(s->mutex);
      ++s->failedSends;
    }
  });
  return link;
}

SequencerMidiLink::~SequencerMidiLink() {
  // Order matters: this call waits for the simulator's queue, so no send is still using the client
  // when it is reset below. Reading stops next, and only then is the simulator pointer cleared and
  // the client closed.
  simulator_.setOutput(nullptr);
  if (!state_->client) return;  // never opened
  state_->client->stopReading();
  {
    std::lock_guard lock(state_->mutex);
    state_->simulator = nullptr;
  }
  state_->client.reset();
}

// Needs an open client, which each link returned by open has until its destruction.
int SequencerMidiLink::client() const { return state_->client->id(); }

std::size_t SequencerMidiLink::brokenMessages() const {
  std::lock_guard lock(state_->mutex);
  return state_->assembler.broken();
}

std::size_t SequencerMidiLink::failedSends() const {
  std::lock_guard lock(state_->mutex);
  return state_->failedSends;
}

}  // namespace sim::content

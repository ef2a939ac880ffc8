/*
 * Connects a simulated instrument to ALSA sequencer clients, through a port of its own that others
 * subscribe to or through subscriptions to one port named by address. Both ways in end in start(),
 * which opens the client, creates the port, starts the reading thread and installs the
 * instrument's output. Incoming events are decoded, assembled into whole messages and delivered;
 * outgoing messages are cut into packets and sent to the port's subscribers. The reading thread,
 * the instrument's output and the public methods meet in State, whose mutex guards what changes
 * while the link runs.
 */
#include "sim/content/sequencer_midi_link.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/midi/alsa/sequencer_client.h"
#include "sim/content/sysex_assembler.h"

namespace sim::content {

namespace alsa = plat::midi::alsa;

// A sequencer port to attach to.
struct SequencerPortAddress {
  std::string client;  // a number or a name
  int port = 0;
};

namespace {

constexpr unsigned kOwnPortCapability = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE |
                                        SND_SEQ_PORT_CAP_SUBS_WRITE | SND_SEQ_PORT_CAP_DUPLEX;
// An attached link's port: the played port and the announcements write to
// it, it writes to the played port; nobody else needs to find it.
constexpr unsigned kAttachedPortCapability = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_DUPLEX;

// Splits at the last colon, so a client name may contain colons itself: "Synth:A:2" gives client
// "Synth:A" and port 2. An empty client or port part is refused, and so is a port with trailing
// text such as "1x" or one above 255.
std::optional<SequencerPortAddress> parseAddress(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  char* end = nullptr;
  const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 255) return std::nullopt;
  return SequencerPortAddress{text.substr(0, colon), static_cast<int>(port)};
}

// The client's number: the text itself when it is one, else the first
// client of that name.
std::optional<int> findClient(const alsa::SequencerClient& client, const std::string& nameOrNumber) {
  char* end = nullptr;
  const long number = std::strtol(nameOrNumber.c_str(), &end, 10);
  // Only text that is a number to its end counts as one: "20" is taken as client 20 without
  // checking that it exists, while "20 Synth" goes on to the search by name.
  if (!nameOrNumber.empty() && *end == '\0') return static_cast<int>(number);
  const alsa::Library& lib = client.lib();
  snd_seq_client_info_t* info = nullptr;
  if (lib.snd_seq_client_info_malloc(&info) < 0) return std::nullopt;
  std::optional<int> found;
  // The query returns the client after the one in info, so -1 makes it begin with client 0.
  lib.snd_seq_client_info_set_client(info, -1);
  while (lib.snd_seq_query_next_client(client.handle(), info) >= 0) {
    const char* name = lib.snd_seq_client_info_get_name(info);
    if (name && nameOrNumber == name) {
      found = lib.snd_seq_client_info_get_client(info);
      break;
    }
  }
  lib.snd_seq_client_info_free(info);
  return found;
}

}  // namespace

// The decoder stays outside the mutex because only the reading thread touches it, and wanted
// because it is set before that thread starts.
struct SequencerMidiLink::State {
  std::unique_ptr<alsa::SequencerClient> client;
  std::unique_ptr<alsa::EventDecoder> decoder;  // the reading thread's
  std::optional<SequencerPortAddress> wanted;                // what an attached link plays
  mutable std::mutex mutex;
  sim::MidiInstrument* instrument = nullptr;  // cleared when the link goes
  SysExAssembler assembler;
  // Counts messages, not packets; messages dropped while away or unattached are not included.
  std::size_t failedSends = 0;
  int port = -1;             // the own port (-1 while an own client is away)
  int playedClient = -1;     // the attached port, while attached
  int playedPort = -1;
  bool away = false;

  // Subscribes to the played port both ways when it is there. Under mutex.
  void tryAttach() {
    // Makes repeated calls harmless: every port announcement leads here, and an existing
    // attachment is left as it is.
    if (!wanted || away || playedClient >= 0 || port < 0) return;
    // Looked up anew on each attempt, so a client wanted by name is found even when it returns
    // under another number.
    const std::optional<int> found = findClient(*client, wanted->client);
    if (!found) return;
    if (client->connectFrom(port, *found, wanted->port) < 0) return;
    if (client->connectTo(port, *found, wanted->port) < 0) {
      // Takes back the first subscription, so that a negative playedClient never hides a half-made
      // attachment.
      client->disconnectFrom(port, *found, wanted->port);
      return;
    }
    playedClient = *found;
    playedPort = wanted->port;
  }

  void detach() {
    if (playedClient < 0) return;
    client->disconnectFrom(port, playedClient, playedPort);
    playedClient = playedPort = -1;
  }
};

SequencerMidiLink::SequencerMidiLink(sim::MidiInstrument& instrument, std::string deviceName)
    : instrument_(instrument), deviceName_(std::move(deviceName)), state_(std::make_shared<State>()) {}

std::unique_ptr<SequencerMidiLink> SequencerMidiLink::open(sim::MidiInstrument& instrument, std::string* error,
                                                           std::string deviceName) {
  std::unique_ptr<SequencerMidiLink> link(new SequencerMidiLink(instrument, std::move(deviceName)));
  if (!link->start(error)) return nullptr;
  return link;
}

std::unique_ptr<SequencerMidiLink> SequencerMidiLink::attach(sim::MidiInstrument& instrument,
                                                             const std::string& address, std::string* error,
                                                             std::string clientName) {
  std::unique_ptr<SequencerMidiLink> link(new SequencerMidiLink(instrument, std::move(clientName)));
  // Set before start(), which picks the port's capabilities and follows the announcements
  // according to it.
  link->state_->wanted = parseAddress(address);
  if (!link->state_->wanted) {
    if (error) *error = "\"" + address + "\" is no sequencer port (CLIENT:PORT, the client by number or name)";
    return nullptr;
  }
  if (!link->start(error)) return nullptr;
  State& state = *link->state_;
  // The reading thread already runs and may have attached by itself, in which case tryAttach()
  // returns at once. The lock is declared after link, so a failing return releases it before the
  // link's destructor takes the mutex.
  std::lock_guard lock(state.mutex);
  state.tryAttach();
  if (state.playedClient < 0) {
    if (error) *error = "no sequencer port " + address + " to attach to";
    return nullptr;
  }
  return link;
}

bool SequencerMidiLink::start(std::string* error) {
  State& state = *state_;
  std::string why;
  state.client = alsa::SequencerClient::open(deviceName_, &why);
  if (!state.client) {
    if (error) *error = "the ALSA sequencer cannot be opened (" + why + ")";
    return false;
  }
  const bool attached = state.wanted.has_value();
  state.port = state.client->createPort(deviceName_, attached ? kAttachedPortCapability : kOwnPortCapability);
  if (state.port < 0) {
    if (error)
      *error = "cannot create the simulator's sequencer port: " + std::string(state.client->lib().snd_strerror(state.port));
    return false;
  }
  // An attached link follows the announcements to find its port again.
  if (attached && state.client->connectFrom(state.port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0) {
    if (error) *error = "cannot follow the sequencer's announcements";
    return false;
  }
  // Decoder and instrument must be in place before reading starts, since the callback uses the
  // decoder unchecked.
  state.decoder = std::make_unique<alsa::EventDecoder>(state.client->lib());
  state.instrument = &instrument_;

  State* raw = &state;  // the reading thread stops before the state goes
  state.client->startReading("rav.sim.seq", [raw](const snd_seq_event_t& event) {
    // Announcements end here and never reach the decoder.
    if (event.source.client == SND_SEQ_CLIENT_SYSTEM) {
      std::lock_guard lock(raw->mutex);
      if (event.type == SND_SEQ_EVENT_PORT_START) {
        raw->tryAttach();
      } else if ((event.type == SND_SEQ_EVENT_PORT_EXIT || event.type == SND_SEQ_EVENT_CLIENT_EXIT) &&
                 event.data.addr.client == raw->playedClient &&
                 (event.type == SND_SEQ_EVENT_CLIENT_EXIT || event.data.addr.port == raw->playedPort)) {
        // A client's exit counts whatever its port, a port's exit only for the played one:
        // attached to 20:1, the exit of 20:0 changes nothing. Clearing both numbers lets a later
        // port start attach again.
        raw->playedClient = raw->playedPort = -1;  // its subscriptions went with it
      }
      return;
    }
    const auto bytes = raw->decoder->bytes(event);
    if (bytes.empty()) return;
    std::lock_guard lock(raw->mutex);
    if (!raw->instrument || raw->away) return;
    // The mutex is held during deliver(), so an instrument must not call its output from inside
    // it: the output locks the same mutex.
    raw->assembler.feed(bytes, [&](Bytes message) { raw->instrument->deliver(std::move(message)); });
  });

  // The instrument keeps the output function, so a weak pointer stops it from keeping State alive
  // after the link.
  std::weak_ptr<State> weak = state_;
  instrument_.setOutput([weak](const Bytes& message) {
    auto s = weak.lock();
    if (!s) return;
    int port = -1;
    {
      std::lock_guard lock(s->mutex);
      if (s->away || (s->wanted && s->playedClient < 0)) return;
      // Copied so that sending runs without the mutex and does not hold up the reading thread.
      port = s->port;
    }
    snd_seq_addr_t subscribers{};
    subscribers.client = SND_SEQ_ADDRESS_SUBSCRIBERS;
    int result = 0;
    alsa::forEachPacket(message, 0, [&](plat::midi::PacketList list) {
      // The first failure skips the message's remaining packets: if the second of three fails, the
      // third is not sent and failedSends grows by one.
      if (result >= 0) result = s->client->send(port, subscribers, list);
    });
    if (result < 0) {
      std::lock_guard lock(s->mutex);
      ++s->failedSends;
    }
  });
  return true;
}

SequencerMidiLink::~SequencerMidiLink() {
  // The instrument must outlive the link, as it is called here, even when start() failed.
  instrument_.setOutput(nullptr);
  if (!state_->client) return;  // never opened
  // Called without the mutex, which a callback still running may need in order to finish.
  state_->client->stopReading();
  {
    std::lock_guard lock(state_->mutex);
    state_->instrument = nullptr;
  }
  state_->client.reset();
}

void SequencerMidiLink::goAway() {
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  if (state.away) return;
  state.away = true;
  if (state.wanted) {
    state.detach();
  } else if (state.port >= 0) {
    // Subscriptions made by others go with the port; after comeBack() they have to subscribe
    // again.
    state.client->deletePort(state.port);
    state.port = -1;
  }
}

void SequencerMidiLink::comeBack() {
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  if (!state.away) return;
  // Cleared first, because tryAttach() refuses while away is set.
  state.away = false;
  if (state.wanted) {
    state.tryAttach();  // or at the port's next announcement
  } else {
    state.port = state.client->createPort(deviceName_, kOwnPortCapability);
  }
}

// Needs no mutex: the client is set in start() and stays until the destructor.
int SequencerMidiLink::client() const { return state_->client->id(); }

int SequencerMidiLink::port() const {
  std::lock_guard lock(state_->mutex);
  return state_->port;
}

// Gives numbers even when the address was a name, such as "20:1"; empty for a link with its own
// port and while the played port is gone.
std::string SequencerMidiLink::attachedTo() const {
  std::lock_guard lock(state_->mutex);
  if (state_->playedClient < 0) return {};
  return std::to_string(state_->playedClient) + ":" + std::to_string(state_->playedPort);
}

std::size_t SequencerMidiLink::brokenMessages() const {
  std::lock_guard lock(state_->mutex);
  return state_->assembler.broken();
}

std::size_t SequencerMidiLink::failedSends() const {
  std::lock_guard lock(state_->mutex);
  return state_->failedSends;
}

}  // namespace sim::content

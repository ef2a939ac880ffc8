/*
 * Wraps one ALSA sequencer client: it opens the client, manages its ports and subscriptions, reads
 * events on a thread of its own and turns MIDI bytes into events and back. Incoming events go from
 * the read loop to the handler given at start, where EventDecoder, eventTimestamp and
 * forEachPacket can turn them into timed packets. Outgoing packet lists are split into pieces,
 * encoded unless they are SysEx, and delivered one event at a time on the caller's thread. An
 * eventfd, polled next to the sequencer's descriptors, ends the reading thread.
 */
#include "platform/midi/alsa/sequencer_client.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/midi/alsa/event_pieces.h"
#include "platform/runtime/log.h"

namespace plat::midi::alsa {
namespace {

// The sequencer's limit on a client's input pool: room for long SysEx
// messages in flight to us.
constexpr int kInputPoolEvents = 2000;
// alsa-lib's buffer of read events must hold the longest event's data.
constexpr std::size_t kInputBufferBytes = 2 * kMaxPacketLength;

constexpr const char* kDevice = "/dev/snd/seq";

std::string errorText(const Library& lib, int error) { return lib.snd_strerror(error); }

// Shared by the whole process: holding it pauses the read loop of every client, not of one.
std::atomic<bool> readingHeldForTesting{false};

}  // namespace

// Answers null on failure, with the reason in error unless that pointer is null.
std::unique_ptr<SequencerClient> SequencerClient::open(const std::string& name, std::string* error) {
  const Library* lib = library();
  if (!lib) {
    if (error) *error = "libasound.so.2 cannot be loaded";
    return nullptr;
  }
  // Looked for first: alsa-lib would print its own complaint to standard
  // error on the many machines without a sequencer. (Not opened: opening
  // the device makes a client that others would see come and go.)
  if (::access(kDevice, F_OK) != 0) {
    if (error) *error = std::string(kDevice) + ": " + std::strerror(errno);
    return nullptr;
  }
  snd_seq_t* seq = nullptr;
  // Non-blocking mode is what the loops rely on: an empty input or a full receiver shows up as
  // -EAGAIN instead of blocking the thread.
  if (int err = lib->snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); err < 0) {
    if (error) *error = std::string(kDevice) + ": " + errorText(*lib, err);
    return nullptr;
  }
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    if (error) *error = std::string("cannot create an eventfd: ") + std::strerror(errno);
    // No client object owns the handle yet, so it is closed by hand; after the construction below,
    // the destructor does this on an early return.
    lib->snd_seq_close(seq);
    return nullptr;
  }
  std::unique_ptr<SequencerClient> client(new SequencerClient(*lib, seq, stopFd));
  lib->snd_seq_set_client_name(seq, name.c_str());
  // Both are best effort: a smaller pool only makes long sends wait more.
  lib->snd_seq_set_client_pool_input(seq, kInputPoolEvents);
  lib->snd_seq_set_input_buffer_size(seq, kInputBufferBytes);
  // A small buffer is enough because send passes SysEx pieces around the encoder.
  if (lib->snd_midi_event_new(16, &client->encoder_) < 0) {
    if (error) *error = "cannot create a MIDI event encoder";
    return nullptr;
  }
  lib->snd_midi_event_no_status(client->encoder_, 1);
  return client;
}

SequencerClient::SequencerClient(const Library& lib, snd_seq_t* seq, int eventFd)
    : lib_(lib), seq_(seq), id_(lib.snd_seq_client_id(seq)), stopFd_(eventFd) {}

SequencerClient::~SequencerClient() {
  // The thread must be joined first: it still uses the sequencer handle and the eventfd released
  // below.
  stopReading();
  if (encoder_) lib_.snd_midi_event_free(encoder_);
  lib_.snd_seq_close(seq_);
  ::close(stopFd_);
}

// Like the port calls below, this passes on alsa-lib's result: negative for an error, here
// otherwise the new port's number.
int SequencerClient::createPort(const std::string& name, unsigned capability) {
  return lib_.snd_seq_create_simple_port(seq_, name.c_str(), capability,
                                         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
}

int SequencerClient::deletePort(int port) { return lib_.snd_seq_delete_simple_port(seq_, port); }

int SequencerClient::connectFrom(int ownPort, int client, int port) {
  return lib_.snd_seq_connect_from(seq_, ownPort, client, port);
}

int SequencerClient::connectTo(int ownPort, int client, int port) {
  return lib_.snd_seq_connect_to(seq_, ownPort, client, port);
}

int SequencerClient::disconnectTo(int ownPort, int client, int port) {
  return lib_.snd_seq_disconnect_to(seq_, ownPort, client, port);
}

int SequencerClient::disconnectFrom(int ownPort, int client, int port) {
  return lib_.snd_seq_disconnect_from(seq_, ownPort, client, port);
}

bool SequencerClient::startReading(const std::string& threadName, EventHandler handler, LossHandler lost) {
  if (reader_.joinable()) return false;
  // Both handlers are stored before the thread exists, so the thread reads them without a lock.
  handler_ = std::move(handler);
  lost_ = std::move(lost);
  // Linux allows 15 characters in a thread name and refuses longer ones; "rav.alsa.notify" just
  // fits.
  reader_ = std::thread([this, name = threadName.substr(0, 15)] {
    pthread_setname_np(pthread_self(), name.c_str());
    readLoop();
  });
  return true;
}

// Must not be called from a handler: those run on the reading thread, which cannot join itself.
void SequencerClient::stopReading() {
  if (!reader_.joinable()) return;
  // The eventfd stays readable once written, so the stop is seen even if the thread has not
  // reached poll yet.
  const std::uint64_t one = 1;
  while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  reader_.join();
}

void SequencerClient::readLoop() {
  const int count = lib_.snd_seq_poll_descriptors_count(seq_, POLLIN);
  std::vector<pollfd> fds(static_cast<std::size_t>(count > 0 ? count : 0) + 1);
  const int filled = lib_.snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size() - 1), POLLIN);
  // Keeps one slot past the filled descriptors for the eventfd: with one sequencer descriptor, the
  // stop entry is at index 1. The reference is taken only after this, since resizing may move the
  // elements.
  fds.resize(static_cast<std::size_t>(filled > 0 ? filled : 0) + 1);
  pollfd& stop = fds.back();
  stop = pollfd{stopFd_, POLLIN, 0};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      log::platform("rav.midi", "alsa", std::string("poll on the sequencer failed: ") + std::strerror(errno));
      return;
    }
    if (stop.revents) return;
    // Reads until -EAGAIN, because alsa-lib may have fetched several events into its own buffer,
    // and poll does not report those.
    for (;;) {
      while (readingHeldForTesting.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      snd_seq_event_t* event = nullptr;
      const int got = lib_.snd_seq_event_input(seq_, &event);
      if (got == -EAGAIN) break;
      if (got == -ENOSPC) {
        log::platform("rav.midi", "alsa", "the sequencer's input overran: events were lost");
        // Called on this thread between two events, so the receiver can drop a half-received
        // message before the next event arrives.
        if (lost_) lost_();
        continue;
      }
      if (got < 0) {
        log::platform("rav.midi", "alsa", "reading the sequencer failed: " + errorText(lib_, got));
        break;
      }
      // The event lies in alsa-lib's input buffer, so a handler must copy what it wants to keep.
      if (event && handler_) handler_(*event);
    }
  }
}

void SequencerClient::holdReadingForTesting(bool held) { readingHeldForTesting.store(held); }

// Returns 0 or a negative error. The stall limit runs anew for each event, so a long list may take
// longer in total.
int SequencerClient::deliver(snd_seq_event_t& event) {
  auto lastProgress = std::chrono::steady_clock::now();
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    const int written = lib_.snd_seq_event_output_direct(seq_, &event);
    if (written >= 0) return 0;
    if (written != -EAGAIN && written != -ENOMEM) return written;
    // The receiver is full: wait for it to take what it has.
    if (std::chrono::steady_clock::now() - lastProgress > kStallLimit) return -EAGAIN;
    std::this_thread::sleep_for(pause);
    // The waits grow from 100 to 200, 400, 800, 1600 and 3200 microseconds, then stay at 5000.
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

int SequencerClient::send(int ownPort, snd_seq_addr_t destination, PacketList list) {
  // Guards the shared encoder and keeps the pieces of two lists from mixing.
  std::lock_guard lock(sendMutex_);
  auto address = [&](snd_seq_event_t& event) {
    event.source.port = static_cast<unsigned char>(ownPort);
    event.dest = destination;
    if (destination.client == SND_SEQ_ADDRESS_SUBSCRIBERS) event.dest.port = SND_SEQ_ADDRESS_UNKNOWN;
    event.queue = SND_SEQ_QUEUE_DIRECT;
  };
  // Drops an incomplete message that an earlier list may have left in the encoder.
  lib_.snd_midi_event_reset_encode(encoder_);
  return splitIntoEventPieces(list, kSysExChunk, [&](const EventPiece& piece) -> int {
    snd_seq_event_t event;
    if (piece.sysex) {
      snd_seq_ev_clear(&event);
      // The event only points at the packet's bytes; they need to last just until the direct
      // output returns.
      snd_seq_ev_set_sysex(&event, piece.bytes.size(), const_cast<std::uint8_t*>(piece.bytes.data()));
      address(event);
      return deliver(event);
    }
    for (std::uint8_t b : piece.bytes) {
      snd_seq_ev_clear(&event);
      const int complete = lib_.snd_midi_event_encode_byte(encoder_, b, &event);
      if (complete < 0) return complete;
      // A message is complete only at its last byte: for 90 3C 40, the first two bytes yield
      // nothing and the third yields the note-on.
      if (complete == 0 || event.type == SND_SEQ_EVENT_NONE) continue;
      address(event);
      if (int r = deliver(event)) return r;
    }
    return 0;
  });
}

// ---- receiving -------------------------------------------------------------

EventDecoder::EventDecoder(const Library& lib) : lib_(lib) {
  // Without running status each decoded message carries its own status byte, so it can be read
  // alone.
  if (lib_.snd_midi_event_new(sizeof buffer_, &decoder_) == 0) lib_.snd_midi_event_no_status(decoder_, 1);
}

EventDecoder::~EventDecoder() {
  if (decoder_) lib_.snd_midi_event_free(decoder_);
}

// The result is a view: SysEx points into the event itself, anything else into buffer_, which the
// next call overwrites. It is empty for events that have no MIDI bytes.
std::span<const std::uint8_t> EventDecoder::bytes(const snd_seq_event_t& event) {
  if (event.type == SND_SEQ_EVENT_SYSEX) {
    return {static_cast<const std::uint8_t*>(event.data.ext.ptr), event.data.ext.len};
  }
  if (!decoder_) return {};
  const long n = lib_.snd_midi_event_decode(decoder_, buffer_, sizeof buffer_, &event);
  if (n <= 0) return {};
  return {buffer_, static_cast<std::size_t>(n)};
}

std::uint64_t eventTimestamp(const snd_seq_event_t& event) {
  if ((event.flags & SND_SEQ_TIME_STAMP_MASK) == SND_SEQ_TIME_STAMP_REAL) {
    // Widened before multiplying, as the seconds have 32 bits: 2 s and 5 ns give 2000000005.
    // Events without a real-time stamp give ticks instead.
    return std::uint64_t{event.time.time.tv_sec} * 1000000000u + event.time.time.tv_nsec;
  }
  return event.time.tick;
}

// Calls list exactly once, even for empty bytes. The packets live only during that call.
void forEachPacket(std::span<const std::uint8_t> bytes, std::uint64_t timestamp,
                   const std::function<void(PacketList)>& list) {
  if (bytes.size() <= kMaxPacketLength) {
    const Packet packet{timestamp, bytes};
    list(PacketList(&packet, 1));
    return;
  }
  std::vector<Packet> packets;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kMaxPacketLength) {
    // Pieces share the timestamp and only the last may be shorter: twice the limit plus one byte
    // gives two full packets and one of a single byte.
    packets.push_back(Packet{timestamp, bytes.subspan(offset, std::min(kMaxPacketLength, bytes.size() - offset))});
  }
  list(packets);
}

}  // namespace plat::midi::alsa

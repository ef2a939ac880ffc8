// One client of the ALSA sequencer: its handle, its ports, a thread that
// reads its events, and sending bytes as events.
//
// The reading thread waits in poll on the sequencer's descriptors and on an
// eventfd that stopReading (and the destructor) signals, so it neither spins
// nor outlives the client. Events are handed to the handler one by one, on
// that thread, with no lock of ours held; the event is valid during the
// call only.
//
// Sending may run on any thread; sends are serialised. A receiver that
// cannot take an event yet (a user client's full input pool, a device's
// full output buffer) makes the send wait and try the event again, so every
// byte is delivered, in order; a send that makes no progress for
// kStallLimit fails with -EAGAIN.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/alsa/alsa_library.h"
#include "platform/midi/packet.h"

namespace plat::midi::alsa {

class SequencerClient {
 public:
  using EventHandler = std::function<void(const snd_seq_event_t&)>;
  using LossHandler = std::function<void()>;

  static constexpr std::size_t kSysExChunk = 256;
  static constexpr std::chrono::milliseconds kStallLimit{5000};

  // Opens a client of the given name, or answers null with the reason in
  // error ("libasound.so.2 cannot be loaded", "/dev/snd/seq: No such file or
  // directory", ...).
  static std::unique_ptr<SequencerClient> open(const std::string& name, std::string* error);
  ~SequencerClient();
  SequencerClient(const SequencerClient&) = delete;
  SequencerClient& operator=(const SequencerClient&) = delete;

  const Library& lib() const { return lib_; }
  snd_seq_t* handle() const { return seq_; }
  int id() const { return id_; }

  // Answers the port number, or a negative ALSA error.
  int createPort(const std::string& name, unsigned capability);
  int deletePort(int port);
  int connectFrom(int ownPort, int client, int port);
  int disconnectFrom(int ownPort, int client, int port);
  int connectTo(int ownPort, int client, int port);
  int disconnectTo(int ownPort, int client, int port);

  // Starts the reading thread (once); threadName is cut to 15 characters.
  // lost runs on that thread when the sequencer reports that our input
  // overran: a sender filled our input pool, and the sequencer dropped the
  // events that were waiting for us.
  bool startReading(const std::string& threadName, EventHandler handler, LossHandler lost = {});
  // Stops and joins the reading thread; not from the thread itself.
  void stopReading();
  // Tests: while held, every client's reading thread reads nothing more, so
  // a sender can fill its input pool and make the sequencer drop events.
  static void holdReadingForTesting(bool held);
  // Whether the calling thread is the reading thread.
  bool onReadingThread() const { return reader_.get_id() == std::this_thread::get_id(); }

  // Sends the bytes of list from ownPort to the given address (a port, or
  // SND_SEQ_ADDRESS_SUBSCRIBERS for the port's subscribers), directly.
  // Answers 0 or a negative ALSA error.
  int send(int ownPort, snd_seq_addr_t destination, PacketList list);

 private:
  SequencerClient(const Library& lib, snd_seq_t* seq, int eventFd);
  void readLoop();
  int deliver(snd_seq_event_t& event);

  const Library& lib_;
  snd_seq_t* seq_;
  int id_ = -1;
  int stopFd_;
  EventHandler handler_;
  LossHandler lost_;
  std::thread reader_;
  std::mutex sendMutex_;                 // one send at a time
  snd_midi_event_t* encoder_ = nullptr;  // under sendMutex_
};

// Bytes of received events: SysEx data as it is, every other MIDI event
// through the decoder. Owned by one reading thread.
class EventDecoder {
 public:
  explicit EventDecoder(const Library& lib);
  ~EventDecoder();
  EventDecoder(const EventDecoder&) = delete;
  EventDecoder& operator=(const EventDecoder&) = delete;

  // The event's MIDI bytes (empty for events that carry none); valid until
  // the next call or the event's end.
  std::span<const std::uint8_t> bytes(const snd_seq_event_t& event);

 private:
  const Library& lib_;
  snd_midi_event_t* decoder_ = nullptr;
  std::uint8_t buffer_[16];
};

// A timestamp for the packet of an event: its real time in nanoseconds, or
// its tick, as the event carries it (0 for events sent directly).
std::uint64_t eventTimestamp(const snd_seq_event_t& event);

// The events of a received SysEx or MIDI message as packets no longer than
// a packet may be.
void forEachPacket(std::span<const std::uint8_t> bytes, std::uint64_t timestamp,
                   const std::function<void(PacketList)>& list);

}  // namespace plat::midi::alsa

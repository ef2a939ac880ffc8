// libhollin on the kernel's ALSA sequencer, next to plain snd_seq code
// doing the same work in the same run (run it in the alsa guest:
// scripts/with-kernel.sh --setup alsa -- build/<preset>/bench/midi/alsa_sequencer_bench).
//  - Reassembly: a 4017-byte SysEx sent by a source client as 256-byte SysEx
//    events, until it is whole at the receiver: libhollin's receive thread,
//    packet lists and reassembly up to an internal receipt callback, against
//    a plain client that reads the same events with snd_seq_event_input and
//    copies their bytes into one buffer.
//  - Send: a 3-byte note from HollinSendMessage until a reading client has
//    it, against snd_seq_event_output_direct of the same event by a plain
//    client.
// Printed after the table: the ratios (plain / libhollin time per message).
// Under emulation (TCG) every system call and wake-up costs far more than on
// hardware, so both sides slow down and the ratio says more than the times.
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <hollin.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ratio_reporter.h"

namespace {

const bool kQuiet = [] { return setenv("RAV_LOG", "quiet", 1) == 0 && setenv("RAV_MIDI_BACKEND", "alsa", 1) == 0; }();

constexpr std::size_t kSysExLength = 4017;
constexpr std::size_t kChunk = 256;
constexpr auto kPatience = std::chrono::seconds(10);
constexpr unsigned kDuplex =
    SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

std::vector<std::uint8_t> makeSysEx() {
  std::vector<std::uint8_t> m(kSysExLength);
  m.front() = 0xF0;
  m.back() = 0xF7;
  for (std::size_t i = 1; i + 1 < m.size(); ++i) m[i] = static_cast<std::uint8_t>((i * 7) & 0x7F);
  return m;
}

// Counts what arrives and lets the benchmark wait for a number of arrivals.
class Arrivals {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool waitFor(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return count_ >= count; });
  }
  std::uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

// A plain sequencer client with one port and a thread reading its events.
class PlainClient {
 public:
  PlainClient(const char* name, bool reading) {
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return;
    snd_seq_set_client_name(seq_, name);
    snd_seq_set_client_pool_input(seq_, 2000);
    port_ =
        snd_seq_create_simple_port(seq_, name, kDuplex, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (reading) reader_ = std::thread([this] { read(); });
  }
  ~PlainClient() {
    stop_ = true;
    if (reader_.joinable()) {
      // One event to ourselves wakes the reader.
      snd_seq_event_t ev;
      snd_seq_ev_clear(&ev);
      snd_seq_ev_set_source(&ev, port_);
      snd_seq_ev_set_dest(&ev, snd_seq_client_id(seq_), port_);
      snd_seq_ev_set_direct(&ev);
      ev.type = SND_SEQ_EVENT_ECHO;
      snd_seq_event_output_direct(seq_, &ev);
      reader_.join();
    }
    if (seq_) snd_seq_close(seq_);
  }
  bool ok() const { return seq_ && port_ >= 0; }
  int client() const { return snd_seq_client_id(seq_); }
  int port() const { return port_; }
  snd_seq_t* seq() const { return seq_; }
  Arrivals& messages() { return messages_; }
  const std::vector<std::uint8_t>& last() const { return buffer_; }

  // Sends a SysEx to the subscribers of one of our ports as the
  // sequencer's raw MIDI clients do: in 256-byte SysEx events.
  void sendSysEx(int port, const std::vector<std::uint8_t>& m) {
    for (std::size_t off = 0; off < m.size(); off += kChunk) {
      snd_seq_event_t ev;
      snd_seq_ev_clear(&ev);
      snd_seq_ev_set_source(&ev, port);
      snd_seq_ev_set_subs(&ev);
      snd_seq_ev_set_direct(&ev);
      snd_seq_ev_set_sysex(&ev, std::min(kChunk, m.size() - off), const_cast<std::uint8_t*>(m.data() + off));
      while (snd_seq_event_output_direct(seq_, &ev) == -EAGAIN) std::this_thread::yield();
    }
  }

 private:
  void read() {
    // The baseline reader: events to bytes, a message complete at F7.
    snd_midi_event_t* decoder;
    snd_midi_event_new(16, &decoder);
    snd_midi_event_no_status(decoder, 1);
    while (!stop_) {
      snd_seq_event_t* ev = nullptr;
      if (snd_seq_event_input(seq_, &ev) < 0 || !ev) continue;
      if (ev->type == SND_SEQ_EVENT_SYSEX) {
        const auto* p = static_cast<const std::uint8_t*>(ev->data.ext.ptr);
        if (p[0] == 0xF0) buffer_.clear();
        buffer_.insert(buffer_.end(), p, p + ev->data.ext.len);
        if (p[ev->data.ext.len - 1] == 0xF7) messages_.add();
      } else {
        unsigned char bytes[16];
        if (snd_midi_event_decode(decoder, bytes, sizeof bytes, ev) > 0) messages_.add();
      }
    }
    snd_midi_event_free(decoder);
  }

  snd_seq_t* seq_ = nullptr;
  int port_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  Arrivals messages_;
  std::vector<std::uint8_t> buffer_;
};

struct Rig {
  PlainClient source{"Bench Source", false};  // port 0: the plain reader's; a second port: libhollin's
  int hollinSourcePort = -1;
  PlainClient plainReader{"Bench Reader", true};
  PlainClient sink{"Bench Sink", true};
  Arrivals hollinMessages;
  bool ready = false;
};

Rig* rig = nullptr;

void onUpdate(bool, const char*, const char*, const char*) {}
void onMessage(std::uint64_t, std::uint64_t size, std::uint8_t*) {
  if (size == kSysExLength) rig->hollinMessages.add();
}

bool connectTo(const std::string& name) {
  const std::uint64_t n = HollinGetNumberOfDevices();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (name == HollinGetDeviceName(i))
      return HollinConnectToDevice(name.c_str(), HollinGetDeviceID(i), HollinGetDeviceType(i));
  }
  return false;
}

bool setUp() {
  rig = new Rig;
  if (!rig->source.ok() || !rig->plainReader.ok() || !rig->sink.ok()) return false;
  rig->hollinSourcePort = snd_seq_create_simple_port(rig->source.seq(), "Bench Source for Hollin", kDuplex,
                                                     SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (snd_seq_connect_from(rig->plainReader.seq(), rig->plainReader.port(), rig->source.client(), rig->source.port()) <
      0)
    return false;
  HollinPrepareCore();
  HollinAddConnectionUpdateCallback(onUpdate);
  HollinAddReceiptCallback(onMessage, false);
  return connectTo("Bench Source for Hollin");
}

void BM_PlainSndSeqReassembly(benchmark::State& state) {
  const auto sysex = makeSysEx();
  std::uint64_t want = rig->plainReader.messages().count();
  for (auto _ : state) {
    rig->source.sendSysEx(rig->source.port(), sysex);
    if (!rig->plainReader.messages().waitFor(++want)) {
      state.SkipWithError("a message did not arrive");
      break;
    }
  }
  if (rig->plainReader.last() != sysex) state.SkipWithError("the bytes differ");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSysExLength));
}

void BM_HollinReassembly(benchmark::State& state) {
  const auto sysex = makeSysEx();
  std::uint64_t want = rig->hollinMessages.count();
  for (auto _ : state) {
    rig->source.sendSysEx(rig->hollinSourcePort, sysex);
    if (!rig->hollinMessages.waitFor(++want)) {
      state.SkipWithError("a message did not arrive whole");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSysExLength));
}

void BM_PlainSndSeqSend(benchmark::State& state) {
  PlainClient sender("Bench Plain Sender", false);
  std::uint64_t want = rig->sink.messages().count();
  for (auto _ : state) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, sender.port());
    snd_seq_ev_set_dest(&ev, rig->sink.client(), rig->sink.port());
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_noteon(&ev, 0, 0x3C, 0x40);
    if (snd_seq_event_output_direct(sender.seq(), &ev) < 0 || !rig->sink.messages().waitFor(++want)) {
      state.SkipWithError("the note did not arrive");
      break;
    }
  }
}

void BM_HollinSendMessage(benchmark::State& state) {
  const std::uint8_t note[] = {0x90, 0x3C, 0x40};
  if (!connectTo("Bench Sink")) {
    state.SkipWithError("cannot connect to the sink");
    return;
  }
  std::uint64_t want = rig->sink.messages().count();
  for (auto _ : state) {
    if (!HollinSendMessage(note, sizeof note) || !rig->sink.messages().waitFor(++want)) {
      state.SkipWithError("the note did not arrive");
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!kQuiet) return 1;
  if (access("/dev/snd/seq", F_OK) != 0) {
    std::fprintf(stderr, "alsa_sequencer_bench: /dev/snd/seq: no sequencer here; run it in the alsa guest\n");
    return 77;
  }
  if (!setUp()) {
    std::fprintf(stderr, "alsa_sequencer_bench: cannot set up the clients or connect libhollin to them\n");
    return 1;
  }
  benchmark::RegisterBenchmark("BM_PlainSndSeqReassembly", BM_PlainSndSeqReassembly)->UseRealTime();
  benchmark::RegisterBenchmark("BM_HollinReassembly", BM_HollinReassembly)->UseRealTime();
  benchmark::RegisterBenchmark("BM_PlainSndSeqSend", BM_PlainSndSeqSend)->UseRealTime();
  benchmark::RegisterBenchmark("BM_HollinSendMessage", BM_HollinSendMessage)->UseRealTime();
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchsupport::printRatio("reassembly of a 4017-byte SysEx, plain snd_seq time / libhollin time",
                           reporter.seconds("BM_PlainSndSeqReassembly"), reporter.seconds("BM_HollinReassembly"));
  benchsupport::printRatio("send of a 3-byte note, plain snd_seq time / libhollin time",
                           reporter.seconds("BM_PlainSndSeqSend"), reporter.seconds("BM_HollinSendMessage"));
  HollinTerminateCore();
  delete rig;
  benchmark::Shutdown();
  return 0;
}

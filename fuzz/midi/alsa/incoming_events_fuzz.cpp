// Incoming sequencer events as the ALSA backend's receiving thread turns
// them into packets: each event's MIDI bytes (a SysEx event's own bytes,
// any other event through alsa-lib's decoder), its timestamp, the packets
// no longer than a packet may be, and the reassembler the connections feed
// them to. Checks: packets join up to exactly the event's bytes and none is
// longer than the limit; a decoded message starts with a status byte and
// fits the decoder's buffer; what the reassembler delivers is whole (a SysEx
// from F0 to F7 within the cap).
//
// Input: events, each a type byte, a flags byte, eight bytes of the event's
// fixed data and, for a SysEx event, a length byte and that many bytes.
#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "midi/sysex_reassembler.h"
#include "platform/midi/alsa/alsa_library.h"
#include "platform/midi/alsa/sequencer_client.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Checking final : hollin::SysExReassembler::Sink {
  void message(std::span<std::uint8_t> bytes) override {
    check(!bytes.empty());
    if (bytes[0] == 0xF0) {
      check(bytes.size() >= 2 && bytes.back() == 0xF7 && bytes.size() <= hollin::SysExReassembler::kDefaultMaxSysExLength);
    }
  }
  void broken(std::span<const std::uint8_t> discarded, std::uint64_t) override { check(!discarded.empty()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const plat::midi::alsa::Library* lib = plat::midi::alsa::library();
  if (!lib) return 0;  // no libasound here: nothing to decode with
  plat::midi::alsa::EventDecoder decoderOfThisInput(*lib);
  plat::midi::alsa::EventDecoder* decoder = &decoderOfThisInput;
  hollin::SysExReassembler reassembler;
  Checking sink;
  std::size_t at = 0;
  while (size - at >= 10) {
    snd_seq_event_t event;
    std::memset(&event, 0, sizeof event);
    event.type = data[at];
    event.flags = data[at + 1] & ~SND_SEQ_EVENT_LENGTH_MASK;
    std::memcpy(&event.time, data + at + 2, sizeof event.time);
    std::memcpy(&event.data.raw8, data + at + 2, 8);
    at += 10;
    std::vector<std::uint8_t> payload;
    if (event.type == SND_SEQ_EVENT_SYSEX) {
      const std::size_t n = at < size ? data[at++] : 0;
      const std::size_t take = n <= size - at ? n : size - at;
      payload.assign(data + at, data + at + take);
      at += take;
      event.flags |= SND_SEQ_EVENT_LENGTH_VARIABLE;
      event.data.ext.len = static_cast<unsigned>(payload.size());
      event.data.ext.ptr = payload.data();
    }
    const std::span<const std::uint8_t> bytes = decoder->bytes(event);
    if (event.type != SND_SEQ_EVENT_SYSEX && !bytes.empty()) check(bytes.size() <= 16 && bytes[0] >= 0x80);
    std::vector<std::uint8_t> joined;
    plat::midi::alsa::forEachPacket(bytes, plat::midi::alsa::eventTimestamp(event), [&](plat::midi::PacketList list) {
      for (const plat::midi::Packet& p : list) {
        check(p.bytes.size() <= plat::midi::kMaxPacketLength);
        joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
        reassembler.feed(p.bytes, p.timestamp, sink);
      }
    });
    check(joined.size() == bytes.size() && std::equal(joined.begin(), joined.end(), bytes.begin()));
  }
  return 0;
}

// Splitting outgoing packet lists into sequencer events: whatever the bytes
// and the cuts, every byte leaves once and in order, SysEx pieces are no
// longer than the chunk and hold nothing but SysEx bytes, and no encoder
// piece starts a SysEx.
//
// Input: one byte of chunk size, one byte of packet size, then the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/midi/alsa/event_pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = data[0] ? data[0] : 256;
  const std::size_t packetSize = data[1] ? data[1] : 1;
  std::vector<plat::midi::Packet> list;
  for (std::size_t off = 2; off < size; off += packetSize) {
    const std::size_t n = off + packetSize <= size ? packetSize : size - off;
    list.push_back(plat::midi::Packet{0, std::span(data + off, n)});
  }
  std::vector<std::uint8_t> joined;
  plat::midi::alsa::splitIntoEventPieces(list, chunk, [&](const plat::midi::alsa::EventPiece& piece) {
    if (piece.bytes.empty()) std::abort();
    if (piece.sysex) {
      if (piece.bytes.size() > chunk) std::abort();
      for (std::size_t i = 0; i < piece.bytes.size(); ++i) {
        const std::uint8_t b = piece.bytes[i];
        const bool start = b == 0xF0 && i == 0;
        const bool end = b == 0xF7 && i + 1 == piece.bytes.size();
        if (b >= 0x80 && !start && !end) std::abort();
      }
    } else {
      for (std::uint8_t b : piece.bytes) {
        if (b == 0xF0) std::abort();
      }
    }
    joined.insert(joined.end(), piece.bytes.begin(), piece.bytes.end());
    return 0;
  });
  if (joined.size() != size - 2 || !std::equal(joined.begin(), joined.end(), data + 2)) std::abort();
  return 0;
}

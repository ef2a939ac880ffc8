/*
 * Scans each packet once and hands out views into it: a piece grows from start until a chunk is
 * full, the kind of byte changes or the packet ends, and only the SysEx state lives on into the
 * next packet.
 */
#include "platform/midi/alsa/event_pieces.h"

namespace plat::midi::alsa {
namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;
constexpr std::uint8_t kFirstRealTime = 0xF8;

}  // namespace

int splitIntoEventPieces(PacketList list, std::size_t chunk, const std::function<int(const EventPiece&)>& piece) {
  if (chunk == 0) chunk = 1;
  bool inSysEx = false;
  for (const Packet& packet : list) {
    const std::span<const std::uint8_t> bytes = packet.bytes;
    std::size_t start = 0;  // first byte of the piece being gathered
    auto flush = [&](std::size_t end, bool sysex) -> int {
      int result = 0;
      if (end > start) result = piece(EventPiece{sysex, bytes.subspan(start, end - start)});
      start = end;
      return result;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::uint8_t b = bytes[i];
      if (inSysEx) {
        if (b < 0x80) {
          // With a chunk of 4, F0 01 02 03 04 F7 becomes F0 01 02 03 and then 04 F7.
          if (i + 1 - start > chunk) {
            if (int r = flush(i, true)) return r;
          }
          continue;
        }
        if (b == kSysExEnd) {
          if (i + 1 - start > chunk) {
            if (int r = flush(i, true)) return r;
          }
          if (int r = flush(i + 1, true)) return r;
          inSysEx = false;
          continue;
        }
        if (b >= kFirstRealTime) {
          if (int r = flush(i, true)) return r;
          // The real-time byte goes to the encoder by itself, and the SysEx stays open for the
          // data after it.
          if (int r = flush(i + 1, false)) return r;
          continue;
        }
        // Any other status byte breaks the SysEx off and starts anew.
        if (int r = flush(i, true)) return r;
        inSysEx = false;
      }
      if (b == kSysExStart) {
        if (int r = flush(i, false)) return r;
        inSysEx = true;
      }
    }
    // A view cannot reach past its packet, so what is gathered goes out here.
    if (int r = flush(bytes.size(), inSysEx)) return r;
  }
  return 0;
}

}  // namespace plat::midi::alsa

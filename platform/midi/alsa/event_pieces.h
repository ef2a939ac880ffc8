// How the bytes of an outgoing packet list become sequencer events.
//
// System Exclusive bytes go out as SysEx events of at most a chunk of bytes
// each, pointing into the packets (a SysEx that spans packets continues
// across them); every other byte goes through the sequencer's MIDI encoder.
// A real-time byte inside a SysEx ends the chunk before it, so the events
// carry the bytes in the order they were given; a status byte other than
// F7 ends the SysEx. Pure splitting: no sequencer calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/midi/packet.h"

namespace plat::midi::alsa {

struct EventPiece {
  bool sysex = false;  // a SysEx event's data, else bytes for the encoder
  std::span<const std::uint8_t> bytes;
};

// Calls piece for every piece in order; stops and answers the first
// non-zero result of piece, else 0.
int splitIntoEventPieces(PacketList list, std::size_t chunk, const std::function<int(const EventPiece&)>& piece);

}  // namespace plat::midi::alsa

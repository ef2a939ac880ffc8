// Status bytes that libhollin's MIDI parsers and packetizers look for.
#pragma once

#include <cstdint>

namespace hollin::midi_bytes {

inline constexpr std::uint8_t kSysExStart = 0xF0;
inline constexpr std::uint8_t kSysExEnd = 0xF7;
// System real-time messages (0xF8-0xFF) may sit anywhere, even inside a SysEx.
inline constexpr std::uint8_t kFirstRealTime = 0xF8;
// The last status byte of a channel message.
inline constexpr std::uint8_t kLastChannelStatus = 0xEF;

}  // namespace hollin::midi_bytes

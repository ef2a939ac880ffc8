// Packing of every message a sender sends: the dump header and the data
// message of each kind of piece, written into the sender's message buffer.
// Each function returns the message length, or 0 when the message would
// not fit the buffer (never a partly written message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "transfer/engine/send_plan.h"
#include "transfer/framing/address.h"

namespace carrow {

// Every outgoing message is built in one buffer of this size.
inline constexpr size_t kMessageBufferSize = 4000;

// Packets of a project: ceil((1259229 + 162) / 3000).
inline constexpr uint16_t kProjectPacketCount = 420;

// Dump header of the plan's file type and number with its counts (the
// counts of the top-level item's own kind written as 0) and every sample's
// decoded size.
size_t packDumpHeader(std::span<uint8_t> out, const SendPlan& plan);
Address dumpHeaderAddress(const SendPlan& plan);

// Payload bytes of packet index of a piece of encodedSize bytes whose
// first packet carries firstPacketExtra bytes of description, and where
// that packet's data starts in the encoded data.
struct PacketSlice {
  uint32_t dataOffset = 0;
  uint32_t dataSize = 0;
};
PacketSlice packetSlice(uint32_t encodedSize, uint32_t firstPacketExtra, uint32_t packetIndex);

// One sample packet: packet count and index, in packet 0 the keybank
// number, then chunk (seven-bit data).
size_t packSamplePacket(std::span<uint8_t> out, const PlannedSample& sample, uint16_t packetIndex,
                        std::span<const uint8_t> chunk);

// Single-message pieces; data is the piece's data file (decoded). Sounds
// and elements carry exactly 1792 and 512 bytes (a shorter file is padded
// with zeros, a longer one cut); a waveform carries its whole file.
size_t packWaveform(std::span<uint8_t> out, const PlannedItem& waveform, std::span<const uint8_t> data);
size_t packElement(std::span<uint8_t> out, const PlannedItem& element, std::span<const uint8_t> data);
size_t packSound(std::span<uint8_t> out, const PlannedItem& sound, std::span<const uint8_t> data);

// One project packet; packet 0 carries the project description first.
size_t packProjectPacket(std::span<uint8_t> out, const PlannedProject& project, uint16_t projectNumber,
                         uint16_t packetIndex, std::span<const uint8_t> chunk);

}  // namespace carrow

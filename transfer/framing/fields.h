// Where the fields of the data messages lie: the one layout that packing
// (the sender) writes and unpacking (the receiver) reads. Offsets count
// from the F0 of the message; every data message begins with the bulk
// header, the packet count (11) and the packet index (13).
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfer/framing/protocol.h"

namespace carrow::fields {

// The content number is the low two address bytes (AM AL).
inline constexpr size_t kContentNumber = kAddressOffset + 1;

// The description head of sound, element, waveform and (packet 0) project
// messages: UUID (16 bytes, seven-bit encoded in 19), order (28 bits), two
// 50-byte text fields, then the flags of each kind.
inline constexpr size_t kUuid = kPacketDataOffset;
inline constexpr size_t kUuidSize = 19;
inline constexpr size_t kOrder = 34;
inline constexpr size_t kTag1 = 38;
inline constexpr size_t kTag2 = kTag1 + kTagFieldSize;
inline constexpr size_t kFlags = kTag2 + kTagFieldSize;
static_assert(kUuid + kUuidSize == kOrder && kOrder + 4 == kTag1 && kFlags == 138);

// Where the data of each single-message kind begins (after its flags).
inline constexpr size_t kSoundData = 140;     // flags: commercial, favorite
inline constexpr size_t kElementData = 141;   // flags: sub category, commercial, favorite
inline constexpr size_t kWaveformData = 141;  // flags: main, sub category, commercial

// Project packet 0: the head, the commercial flag, the eleven part sound
// numbers and the eight element sample numbers (14 bits each), then data.
inline constexpr size_t kProjectSoundNumbers = 139;
inline constexpr size_t kProjectSampleNumbers = kProjectSoundNumbers + 2 * 11;
inline constexpr size_t kFirstProjectPacketData = kProjectSampleNumbers + 2 * 8;
static_assert(kProjectSampleNumbers == 161 && kFirstProjectPacketData == 177);

// Sample packet 0: the keybank number (14 bits), then data.
inline constexpr size_t kSampleKeybank = kPacketDataOffset;
inline constexpr size_t kFirstSamplePacketData = kSampleKeybank + 2;

// The bytes of description that packet 0 carries before its data.
inline constexpr uint32_t kSampleFirstPacketExtra = kFirstSamplePacketData - kPacketDataOffset;
inline constexpr uint32_t kProjectFirstPacketExtra = kFirstProjectPacketData - kPacketDataOffset;
static_assert(kSampleFirstPacketExtra == 2 && kProjectFirstPacketExtra == 162);

// Message lengths: sounds and elements have one (their data is fixed), a
// waveform at least every field up to its data; a packet 0 at least its
// description, any packet at least its packet fields.
inline constexpr size_t kSoundMessageSize = kSoundData + kSoundDataEncodedSize + kBulkTrailerSize;
inline constexpr size_t kElementMessageSize = kElementData + kElementDataEncodedSize + kBulkTrailerSize;
inline constexpr size_t kMinWaveformMessageSize = kWaveformData + kBulkTrailerSize;
inline constexpr size_t kMinFirstSamplePacketSize = kFirstSamplePacketData + kBulkTrailerSize;
inline constexpr size_t kMinFirstProjectPacketSize = kFirstProjectPacketData + kBulkTrailerSize;
inline constexpr size_t kMinPacketSize = kPacketDataOffset + kBulkTrailerSize;
static_assert(kSoundMessageSize == 2190 && kElementMessageSize == 729 && kMinWaveformMessageSize == 143 &&
              kMinFirstSamplePacketSize == 19 && kMinFirstProjectPacketSize == 179 && kMinPacketSize == 17);

}  // namespace carrow::fields

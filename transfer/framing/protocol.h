// Constants of the content-transfer protocol: message kinds, fixed
// addresses, result codes, message sizes and content sizes. Shared by the
// sender and receiver over MIDI and WiFi. (The simulator speaks the
// protocol with message code of its own; it shares only the seven-bit
// codec.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace carrow {

// The top-level thing a transfer is started for.
enum class FileType : uint8_t {
  Project = 0,
  Sound = 1,
  Element = 2,
  Waveform = 3,
};
inline constexpr uint8_t kFileTypeCount = 4;

// High byte (AH) of a message address: what kind of message it is.
enum class MessageKind : uint8_t {
  Control = 1,
  ProjectHeader = 2,
  SoundHeader = 3,
  ElementHeader = 4,
  WaveformHeader = 5,
  ProjectData = 6,
  SoundData = 7,
  ElementData = 8,
  WaveformData = 9,
  SampleData = 10,
};

// Result byte carried by an acknowledge.
enum class AcknowledgeResult : uint8_t {
  Accepted = 0,
  ReceiverCancels = 1,
  ChecksumError = 7,
  SequenceError = 127,
};

// Reason byte of a cancel notice from the sending side.
inline constexpr uint8_t kCancelNoticeReasonSender = 1;

// Every message begins with these two bytes and ends with the third.
inline constexpr uint8_t kSysExStart = 0xF0;
inline constexpr uint8_t kManufacturerId = 0x43;
inline constexpr uint8_t kSysExEnd = 0xF7;

// Third byte: message kind in the high nibble, device number in the low.
inline constexpr uint8_t kBulkDumpKind = 0x00;
inline constexpr uint8_t kCancelRequestKind = 0x10;
inline constexpr uint8_t kRequestKind = 0x20;

// Bulk messages: F0 43 00 7F 1C <count:2> 0C AH AM AL <payload> <checksum> F7.
inline constexpr size_t kBulkHeaderSize = 11;       // up to and including AL
inline constexpr size_t kBulkTrailerSize = 2;       // checksum and F7
inline constexpr size_t kMinBulkMessageSize = kBulkHeaderSize + kBulkTrailerSize;
inline constexpr size_t kByteCountOffset = 5;
inline constexpr size_t kChecksumStartOffset = 7;   // the fixed 0x0C
inline constexpr size_t kAddressOffset = 8;
inline constexpr size_t kPayloadOffset = 11;
inline constexpr size_t kByteCountExcluded = 9;     // byte count = total length - 9
inline constexpr size_t kMinChecksumMessageSize = 10;

// Packet count and index at the start of every payload except the
// acknowledge and the cancel notice.
inline constexpr size_t kPacketCountOffset = 11;
inline constexpr size_t kPacketIndexOffset = 13;
inline constexpr size_t kPacketDataOffset = 15;

inline constexpr size_t kAcknowledgeSize = 21;
inline constexpr size_t kRequestSize = 10;
inline constexpr size_t kCancelRequestSize = 11;
inline constexpr size_t kMinCancelNoticeSize = 16;
inline constexpr size_t kDumpHeaderBaseSize = 27;  // plus 4 per sample
inline constexpr size_t kDumpHeaderSampleSizesOffset = 25;

// Widest outgoing message and the most payload a packet carries after
// offset 15.
inline constexpr size_t kMaxMessageSize = 3017;
inline constexpr size_t kMaxPacketPayload = 3000;

// Text fields (tags) are 50 encoded bytes holding at most 43 bytes.
inline constexpr size_t kTagFieldSize = 50;
inline constexpr size_t kTagMaxBytes = 43;

// Waveform and sample data addresses carry the waveform number with bit 13
// set (8192 added when below 8192).
inline constexpr uint16_t kWaveformAddressOffset = 8192;

// Decoded sizes of the fixed-size content pieces, and their encoded sizes.
inline constexpr uint32_t kSoundDataSize = 1792;
inline constexpr uint32_t kElementDataSize = 512;
inline constexpr uint32_t kWaveformDataSize = 132;
inline constexpr uint32_t kProjectDataSize = 1101825;

constexpr uint32_t encodedSize(uint32_t decoded) {
  return (decoded / 7) * 8 + decoded % 7 + (decoded % 7 ? 1 : 0);
}
inline constexpr uint32_t kSoundDataEncodedSize = encodedSize(kSoundDataSize);
inline constexpr uint32_t kElementDataEncodedSize = encodedSize(kElementDataSize);
inline constexpr uint32_t kWaveformDataEncodedSize = encodedSize(kWaveformDataSize);
inline constexpr uint32_t kProjectDataEncodedSize = encodedSize(kProjectDataSize);
static_assert(kSoundDataEncodedSize == 2048 && kElementDataEncodedSize == 586 &&
              kWaveformDataEncodedSize == 151 && kProjectDataEncodedSize == 1259229);

// Fields of 14 and 28 bits keep only their low bits; callers that must not
// lose bits check first.
constexpr bool fits14Bits(int64_t value) { return value >= 0 && value < (int64_t{1} << 14); }
constexpr bool fits28Bits(int64_t value) { return value >= 0 && value < (int64_t{1} << 28); }
constexpr bool fits7Bits(int64_t value) { return value >= 0 && value < 128; }

}  // namespace carrow

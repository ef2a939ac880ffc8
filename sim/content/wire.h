// The simulator's own reading and writing of the content-transfer messages.
//
// Everything here is written from the message tables of the protocol and
// shares nothing with the host library's framing code, so that a fault in
// one cannot hide behind the same fault in the other. Only the seven-bit
// codec is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::content {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The address high byte (AH) picks the kind of message.
enum class Ah : std::uint8_t {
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

// File types of a transfer: the top-level content it is about.
enum class FileType : std::uint8_t { Project = 0, Sound = 1, Element = 2, Waveform = 3 };

const char* fileTypeName(FileType type);
std::uint8_t headerAh(FileType type);  // 2 … 5
std::optional<FileType> fileTypeOfHeaderAh(std::uint8_t ah);

struct Address {
  std::uint8_t ah = 0, am = 0, al = 0;
  std::uint32_t value() const { return (std::uint32_t{ah} << 14) | (std::uint32_t{am} << 7) | al; }
  bool operator==(const Address&) const = default;
};

// Fixed layout of every message.
inline constexpr std::uint8_t kSysExStart = 0xF0;
inline constexpr std::uint8_t kSysExEnd = 0xF7;
inline constexpr std::uint8_t kManufacturer = 0x43;
inline constexpr std::uint8_t kKindBulk = 0x00;
inline constexpr std::uint8_t kKindCancelRequest = 0x10;
inline constexpr std::uint8_t kKindRequest = 0x20;
inline constexpr std::uint8_t kModelHigh = 0x7F;
inline constexpr std::uint8_t kModelLow = 0x1C;
inline constexpr std::uint8_t kFormat = 0x0C;

inline constexpr std::size_t kAddressOffset = 8;
inline constexpr std::size_t kPayloadOffset = 11;
inline constexpr std::size_t kBulkOverhead = 13;  // total length = payload + 13
inline constexpr std::size_t kAcknowledgeLength = 21;
inline constexpr std::size_t kRequestLength = 10;
inline constexpr std::size_t kCancelRequestLength = 11;
inline constexpr std::size_t kCancelNoticeLength = 16;
inline constexpr std::size_t kHeaderBaseLength = 27;

// Control addresses (AH 1).
inline constexpr Address kAcknowledgeAddress{1, 0x21, 0x00};
inline constexpr Address kCancelNoticeAddress{1, 0x22, 0x00};
inline constexpr Address kCancelRequestAddress{1, 0x10, 0x01};

// Acknowledge results with a meaning of their own.
inline constexpr std::uint8_t kResultAccepted = 0;
inline constexpr std::uint8_t kResultReceiverCancels = 1;
inline constexpr std::uint8_t kResultChecksumError = 7;
inline constexpr std::uint8_t kResultSequenceError = 127;
// The simulator's own error code for a message whose length, byte count or
// fields do not match its kind's layout.
inline constexpr std::uint8_t kResultMalformed = 0x7E;
// The simulator's own error code for content that could not be written to
// its slot directory.
inline constexpr std::uint8_t kResultStoreFailed = 0x7D;

// Fixed content sizes (decoded) and their field capacities (encoded).
inline constexpr std::size_t kSoundDataSize = 1792;
inline constexpr std::size_t kElementDataSize = 512;
inline constexpr std::size_t kWaveformDataSize = 132;
inline constexpr std::size_t kProjectDataSize = 1101825;
inline constexpr std::size_t kSoundDataField = 2048;
inline constexpr std::size_t kElementDataField = 586;
inline constexpr std::size_t kUuidField = 19;
inline constexpr std::size_t kTagField = 50;
inline constexpr std::size_t kPacketPayload = 3000;  // bytes after offset 15
inline constexpr std::size_t kSampleFirstExtra = 2;  // keybank number
inline constexpr std::size_t kProjectFirstExtra = 162;
inline constexpr std::size_t kSoundMessageLength = 2190;
inline constexpr std::size_t kElementMessageLength = 729;
inline constexpr std::size_t kItemFieldsEnd = 138;  // UUID, Order, Tag1, Tag2 end here
// The largest message the host library's buffer takes.
inline constexpr std::size_t kHostBufferSize = 4000;

// 14-bit number of a sound, element or waveform address.
std::uint16_t numberOf(Address a);
Address numberedAddress(std::uint8_t ah, std::uint16_t number);
// A waveform or sample address: bit 13 set for numbers below 8192, AL the
// number's own low seven bits.
Address waveformAddress(std::uint8_t ah, std::uint16_t waveformNumber);
// Header and request address of a transfer; projects use AM 0 and the
// number's low seven bits.
Address transferAddress(FileType type, std::uint16_t number);

// Checksum over offsets 7 … size − 3 of a complete bulk message.
std::uint8_t checksumOf(ByteView message);
bool checksumMatches(ByteView message);

// 14- and 28-bit fields.
void put14(Bytes& out, std::uint32_t value);
void put28(Bytes& out, std::uint32_t value);
std::uint16_t get14(ByteView message, std::size_t offset);
std::uint32_t get28(ByteView message, std::size_t offset);

// A complete bulk message: F0 43 00 7F 1C count 0C address payload cs F7.
Bytes bulkMessage(Address address, ByteView payload);

// Recognisers; each checks the length before it reads a byte.
bool isBulk(ByteView message);  // F0 43 0d 7F 1C .. .. 0C with device 0, ends F7
bool isAcknowledge(ByteView message);
bool isRequest(ByteView message);
bool isCancelRequest(ByteView message);
Address addressOf(ByteView message);  // offsets 8-10; message at least 11 bytes

// Acknowledge (21 bytes).
Bytes acknowledge(std::uint8_t result, Address acknowledged, std::uint16_t packetIndex,
                  std::uint16_t contentNumber);
struct AcknowledgeFields {
  std::uint8_t result = 0;
  Address acknowledged;
  std::uint16_t packetIndex = 0;
  std::uint16_t contentNumber = 0;
};
std::optional<AcknowledgeFields> readAcknowledge(ByteView message);  // needs 21 bytes

// Request or dump request (10 bytes): F0 43 20 7F 1C 0C AH AM AL F7.
Bytes request(Address address);
std::optional<Address> readRequest(ByteView message);

// Cancel notice from the sending side (16 bytes, reason at offset 11).
Bytes cancelNotice(std::uint8_t reason);

// Dump header.
struct HeaderFields {
  Address address;
  std::uint16_t packetCount = 1;
  std::uint16_t packetIndex = 0;
  std::uint16_t sounds = 0, elements = 0, waveforms = 0;
  std::vector<std::uint32_t> sampleSizes;  // decoded sizes, one per sample
  bool nothingToSend() const { return packetCount == 0 && packetIndex == 0; }
};
Bytes dumpHeader(const HeaderFields& header);
// The header that says there is nothing to send: offsets 11-24 all zero.
Bytes nothingToSendHeader(Address address);
// Reads a header; nullopt when its length does not match the samples it
// announces or its byte count is wrong.
std::optional<HeaderFields> readHeader(ByteView message);

// Encoded length of n bytes and the block codec, through the shared codec.
std::uint32_t encodedSize(std::uint32_t decoded);
Bytes encodeBlock(ByteView data);
Bytes decodeBlock(ByteView encoded);
// A text field of fieldSize bytes (text cut where it no longer fits).
void putText(Bytes& out, const std::string& text, std::size_t fieldSize);
std::string getText(ByteView message, std::size_t offset, std::size_t fieldSize);

}  // namespace sim::content

// Three-byte message addresses (AH AM AL, seven bits each) and the rules
// that map file types and content numbers onto them.
#pragma once

#include <cstdint>
#include <optional>

#include "transfer/framing/protocol.h"

namespace carrow {

struct Address {
  uint8_t high = 0;
  uint8_t middle = 0;
  uint8_t low = 0;

  // The address as one 21-bit value, (AH << 14) | (AM << 7) | AL.
  constexpr uint32_t value() const {
    return (uint32_t{high} << 14) | (uint32_t{middle} << 7) | uint32_t{low};
  }
  // The content number carried in AM AL, AM * 128 + AL.
  constexpr uint16_t number() const { return static_cast<uint16_t>(middle * 128 + low); }

  static constexpr Address fromBytes(const uint8_t* bytes) { return {bytes[0], bytes[1], bytes[2]}; }
  void writeTo(uint8_t* out) const {
    out[0] = high;
    out[1] = middle;
    out[2] = low;
  }

  friend constexpr bool operator==(const Address&, const Address&) = default;
};

inline constexpr Address kAcknowledgeAddress{1, 0x21, 0x00};
inline constexpr Address kCancelNoticeAddress{1, 0x22, 0x00};
inline constexpr Address kCancelRequestAddress{1, 0x10, 0x01};

// Address with the kind's AH and the low 14 bits of number in AM AL.
Address numberedAddress(MessageKind kind, uint16_t number);

// Address of the dump header and of the request for a file type: AH 2-5;
// a project carries 0 and the project number's low seven bits. Nothing
// for a file type above 3.
std::optional<Address> headerAddress(uint8_t fileType, uint16_t number);

// File type whose header or request has this AH (2-5); nothing otherwise.
std::optional<FileType> fileTypeOfHeaderKind(uint8_t high);

// Content number that a request or header address names: AL for a
// project, AM * 128 + AL for the other kinds.
uint16_t contentNumberOfHeaderAddress(const Address& address);

// Project data packets: AM 0, AL the project number's low seven bits (a
// full low byte would not be a valid data byte for numbers above 127).
Address projectDataAddress(uint16_t projectNumber);

Address soundDataAddress(uint16_t contentNumber);
Address elementDataAddress(uint16_t contentNumber);

// Waveform and sample data: the waveform number with 8192 added when it is
// below 8192, so that bit 13 is set.
uint16_t waveformAddressNumber(uint16_t waveformNumber);
Address waveformDataAddress(uint16_t waveformNumber);
Address sampleDataAddress(uint16_t waveformNumber);

}  // namespace carrow

/*
 * Maps file types and content numbers to three-byte message addresses, and reads the file type and
 * number back out of a header address. Most kinds go through numberedAddress, which splits the
 * number into two seven-bit digits, while project addresses carry AL alone. Waveform and sample
 * data numbers first pass through waveformAddressNumber; waveform headers carry the number as
 * given.
 */
#include "transfer/framing/address.h"

namespace carrow {

Address numberedAddress(MessageKind kind, uint16_t number) {
  // Number 300 gives AM 2 and AL 44 (2 * 128 + 44). Bits 14 and 15 are dropped, so 16384 yields
  // the same address as 0.
  return {static_cast<uint8_t>(kind), static_cast<uint8_t>((number >> 7) & 0x7F),
          static_cast<uint8_t>(number & 0x7F)};
}

std::optional<Address> headerAddress(uint8_t fileType, uint16_t number) {
  switch (fileType) {
    case static_cast<uint8_t>(FileType::Project):
      return Address{static_cast<uint8_t>(MessageKind::ProjectHeader), 0,
                     static_cast<uint8_t>(number & 0x7F)};
    case static_cast<uint8_t>(FileType::Sound):
      return numberedAddress(MessageKind::SoundHeader, number);
    case static_cast<uint8_t>(FileType::Element):
      return numberedAddress(MessageKind::ElementHeader, number);
    case static_cast<uint8_t>(FileType::Waveform):
      return numberedAddress(MessageKind::WaveformHeader, number);
    default:
      return std::nullopt;
  }
}

std::optional<FileType> fileTypeOfHeaderKind(uint8_t high) {
  if (high < static_cast<uint8_t>(MessageKind::ProjectHeader) ||
      high > static_cast<uint8_t>(MessageKind::WaveformHeader)) {
    return std::nullopt;
  }
  // Relies on the header kinds 2-5 standing in the same order as the FileType values 0-3: AH 4
  // gives 4 - 2 = 2, Element.
  return static_cast<FileType>(high - static_cast<uint8_t>(MessageKind::ProjectHeader));
}

uint16_t contentNumberOfHeaderAddress(const Address& address) {
  if (address.high == static_cast<uint8_t>(MessageKind::ProjectHeader)) return address.low;
  return address.number();
}

Address projectDataAddress(uint16_t projectNumber) {
  return {static_cast<uint8_t>(MessageKind::ProjectData), 0, static_cast<uint8_t>(projectNumber & 0x7F)};
}

Address soundDataAddress(uint16_t contentNumber) {
  return numberedAddress(MessageKind::SoundData, contentNumber);
}

Address elementDataAddress(uint16_t contentNumber) {
  return numberedAddress(MessageKind::ElementData, contentNumber);
}

uint16_t waveformAddressNumber(uint16_t waveformNumber) {
  // Number 5 becomes 8197, sent as AM 64, AL 5. 8197 itself passes unchanged, so both numbers
  // share one address.
  return waveformNumber < kWaveformAddressOffset
             ? static_cast<uint16_t>(waveformNumber + kWaveformAddressOffset)
             : waveformNumber;
}

Address waveformDataAddress(uint16_t waveformNumber) {
  return numberedAddress(MessageKind::WaveformData, waveformAddressNumber(waveformNumber));
}

Address sampleDataAddress(uint16_t waveformNumber) {
  return numberedAddress(MessageKind::SampleData, waveformAddressNumber(waveformNumber));
}

}  // namespace carrow

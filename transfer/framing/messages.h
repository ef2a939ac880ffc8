// Builders and readers for the messages of the content-transfer protocol.
//
// Builders write into a caller's buffer and return the message length, or
// 0 when the message does not fit the buffer (nothing useful is written
// then). Readers check the length of the message before they read any
// field and return nothing for a message too short for its fields; they
// check no checksum (see checksum.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transfer/framing/address.h"
#include "transfer/framing/protocol.h"

namespace carrow {

// ---- Building ---------------------------------------------------------

// Clears the whole buffer and writes the fixed start of a bulk message
// with its address (byte count left for finishBulkMessage). False when
// the buffer cannot hold the smallest bulk message.
bool beginBulkMessage(std::span<uint8_t> out, Address address);

// Completes a bulk message whose payload of payloadSize bytes has been
// written from offset 11: byte count, checksum and end byte. Returns the
// total length 13 + payloadSize, or 0 when that does not fit the buffer or
// the 14-bit byte count.
size_t finishBulkMessage(std::span<uint8_t> out, size_t payloadSize);

// beginBulkMessage, copy of the payload, finishBulkMessage.
size_t buildBulkMessage(std::span<uint8_t> out, Address address, std::span<const uint8_t> payload);

struct Acknowledge {
  uint8_t result = 0;            // AcknowledgeResult or an instrument code
  Address acknowledgedAddress;   // the address of the message acknowledged
  uint16_t packetIndex = 0;      // its packet index
  uint16_t contentNumber = 0;    // where the instrument stored the piece
};

// The 21-byte acknowledge.
size_t buildAcknowledge(std::span<uint8_t> out, const Acknowledge& acknowledge);

// Dump header of 27 + 4 * sampleSizes.size() bytes: packet count 1, index
// 0, the three counts (14 bits), the sample count and each sample's size
// (28 bits).
size_t buildDumpHeader(std::span<uint8_t> out, Address address, uint16_t soundCount,
                       uint16_t elementCount, uint16_t waveformCount,
                       std::span<const uint32_t> sampleSizes);

// Dump header whose packet count and index are 0: nothing to send (27
// bytes, all counts 0).
size_t buildNothingToSendHeader(std::span<uint8_t> out, Address address);

// The 10-byte request (and dump request) F0 43 20 7F 1C 0C AH AM AL F7.
size_t buildRequest(std::span<uint8_t> out, Address address);

// The 11-byte cancel request F0 43 10 7F 1C 0C 01 10 01 01 F7.
size_t buildCancelRequest(std::span<uint8_t> out);

// The 16-byte cancel notice from the sending side (address 01 22 00,
// reason at offset 11).
size_t buildCancelNotice(std::span<uint8_t> out, uint8_t reason);

// ---- Recognising ------------------------------------------------------

// True for a third byte of the given kind whose device number is 0 or 1
// (the device numbers the instrument answers from).
constexpr bool isDeviceByteOfKind(uint8_t byte, uint8_t kind) {
  return (byte & 0xF0) == kind && (byte & 0x0F) <= 1;
}

// Exactly 21 bytes beginning F0 43 0d 7F 1C 00 0C 0C 01 21 00 (d = 0 or 1).
bool isAcknowledge(std::span<const uint8_t> message);

// Exactly 10 bytes beginning F0 43 20 7F 1C 0C (device number 0 only).
bool isRequest(std::span<const uint8_t> message);

// Exactly the 11 bytes of the cancel request.
bool isCancelRequest(std::span<const uint8_t> message);

// At least 13 bytes beginning F0 43 0d 7F 1C (d = 0 or 1).
bool isBulkMessage(std::span<const uint8_t> message);

// ---- Reading ----------------------------------------------------------

// Fields of a bulk message: 14-bit (two digits) and 28-bit (four digits)
// values at offset, only when the field ends before the checksum.
std::optional<uint16_t> readField14(std::span<const uint8_t> message, size_t offset);
std::optional<uint32_t> readField28(std::span<const uint8_t> message, size_t offset);

struct BulkMessage {
  Address address;
  std::span<const uint8_t> payload;  // offset 11 up to the checksum
  uint8_t checksum = 0;
};
// Any message of at least 13 bytes read as a bulk message.
std::optional<BulkMessage> readBulkMessage(std::span<const uint8_t> message);

struct PacketHeader {
  Address address;
  uint16_t packetCount = 0;
  uint16_t packetIndex = 0;
};
// Address, packet count and index of a message of at least 17 bytes.
std::optional<PacketHeader> readPacketHeader(std::span<const uint8_t> message);

struct DumpHeader {
  Address address;
  uint16_t packetCount = 0;
  uint16_t packetIndex = 0;
  uint16_t soundCount = 0;
  uint16_t elementCount = 0;
  uint16_t waveformCount = 0;
  uint32_t sampleCount = 0;             // as announced
  std::vector<uint32_t> sampleSizes;    // every complete 4-byte field from offset 25

  bool nothingToSend() const { return packetCount == 0 && packetIndex == 0; }
};
// A dump header: at least 17 bytes when it announces nothing to send, at
// least 27 otherwise. Sizes are read only from complete fields before the
// checksum, so sampleSizes may hold fewer entries than sampleCount.
std::optional<DumpHeader> readDumpHeader(std::span<const uint8_t> message);

// Acknowledge fields of a message for which isAcknowledge holds.
std::optional<Acknowledge> readAcknowledge(std::span<const uint8_t> message);

// The acknowledge answering message with result: its address (bytes
// 8-10), its packet index (bytes 13-14) and content number 0. Nothing for a
// message shorter than 15 bytes.
std::optional<Acknowledge> acknowledgeFor(std::span<const uint8_t> message, uint8_t result);

// Address asked for by a message for which isRequest holds.
std::optional<Address> readRequest(std::span<const uint8_t> message);

// Reason of a cancel notice: a bulk message of at least 16 bytes with
// address 01 22 00.
std::optional<uint8_t> readCancelNoticeReason(std::span<const uint8_t> message);

}  // namespace carrow

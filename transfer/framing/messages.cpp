/*
 * Writes the protocol's messages into caller buffers and reads fields back out of received bytes,
 * keeping no state between calls. A bulk message is built in a fixed order: beginBulkMessage
 * clears the buffer and writes start and address, the payload follows, and finishBulkMessage adds
 * byte count, checksum and end byte. The checksum has to come after the payload because it covers
 * it. Requests and the cancel request are copied from constant bytes instead and carry no
 * checksum.
 */
#include "transfer/framing/messages.h"

#include <carrow.h>

#include <algorithm>
#include <array>

#include "transfer/framing/checksum.h"

namespace carrow {
namespace {

// Bytes 5-6 are placeholders for the byte count, which finishBulkMessage overwrites. They vary by
// message, so isBulkMessage compares only the first five bytes.
constexpr std::array<uint8_t, 8> kBulkStart = {kSysExStart, kManufacturerId, kBulkDumpKind, 0x7F, 0x1C,
                                               0x00, 0x00, 0x0C};
// An acknowledge has a fixed length, so its byte count can be part of the prefix: 21 - 9 = 12, the
// bytes 00 0C.
constexpr std::array<uint8_t, 11> kAcknowledgePrefix = {kSysExStart, kManufacturerId, kBulkDumpKind, 0x7F,
                                                        0x1C, 0x00, 0x0C, 0x0C, 0x01, 0x21, 0x00};
constexpr std::array<uint8_t, 6> kRequestPrefix = {kSysExStart, kManufacturerId, kRequestKind,
                                                   0x7F, 0x1C, 0x0C};
constexpr std::array<uint8_t, kCancelRequestSize> kCancelRequest = {
    kSysExStart, kManufacturerId, kCancelRequestKind, 0x7F, 0x1C, 0x0C, 0x01, 0x10, 0x01, 0x01, kSysExEnd};

constexpr size_t kDumpHeaderCountsOffset = 15;
constexpr size_t kNothingToSendMinSize = kPacketDataOffset + kBulkTrailerSize;  // 17

void write14(uint8_t* out, uint16_t value) { encode16BitIntegerTo7BitArray(value, out); }
void write28(uint8_t* out, uint32_t value) { encode32BitIntegerTo7BitArray(value, out); }

// Bytes 0-1 and 3.. of message equal prefix, byte 2 is of prefix's kind
// from device 0 or 1.
bool matchesFromDevice(std::span<const uint8_t> message, std::span<const uint8_t> prefix) {
  if (message.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (i == 2 ? !isDeviceByteOfKind(message[i], prefix[i]) : message[i] != prefix[i]) return false;
  }
  return true;
}

bool fieldFits(std::span<const uint8_t> message, size_t offset, size_t width) {
  // The size test comes first so that the unsigned subtraction cannot wrap. In a 17-byte message a
  // two-byte field at offset 13 ends at 15 and fits; at offset 14 it would run into the checksum
  // and is refused.
  return message.size() >= kBulkTrailerSize && offset + width <= message.size() - kBulkTrailerSize;
}

}  // namespace

bool beginBulkMessage(std::span<uint8_t> out, Address address) {
  if (out.size() < kMinBulkMessageSize) return false;
  // Builders count on this for payload bytes they leave unwritten. It clears the whole span, so
  // callers with a larger buffer pass only the part the message will fill.
  std::fill(out.begin(), out.end(), 0);
  std::copy(kBulkStart.begin(), kBulkStart.end(), out.begin());
  address.writeTo(&out[kAddressOffset]);
  return true;
}

size_t finishBulkMessage(std::span<uint8_t> out, size_t payloadSize) {
  // Comparing payloadSize with the buffer first keeps the subtraction from wrapping. A 21-byte
  // buffer takes a payload of at most 8 bytes.
  if (payloadSize > out.size() || out.size() - payloadSize < kMinBulkMessageSize) return 0;
  const size_t total = kMinBulkMessageSize + payloadSize;
  // The longest message that passes has 16392 bytes, with a byte count of 16383; one byte more
  // returns 0.
  if (!fits14Bits(static_cast<int64_t>(total - kByteCountExcluded))) return 0;
  write14(&out[kByteCountOffset], static_cast<uint16_t>(total - kByteCountExcluded));
  // bulkChecksum leaves out the last two bytes, so what they hold at this point does not matter.
  // The total is at least 13, above the 10 bytes it needs, so the result is never empty here.
  out[total - 2] = *bulkChecksum(out.first(total));
  out[total - 1] = kSysExEnd;
  return total;
}

size_t buildBulkMessage(std::span<uint8_t> out, Address address, std::span<const uint8_t> payload) {
  // finishBulkMessage makes the same test, but only after the copy below, which would by then have
  // run past the buffer.
  if (payload.size() > out.size() || out.size() - payload.size() < kMinBulkMessageSize) return 0;
  if (!beginBulkMessage(out, address)) return 0;
  std::copy(payload.begin(), payload.end(), out.begin() + kPayloadOffset);
  return finishBulkMessage(out, payload.size());
}

size_t buildAcknowledge(std::span<uint8_t> out, const Acknowledge& acknowledge) {
  if (out.size() < kAcknowledgeSize) return 0;
  // The payload starts at message offset 11, so the result lands at 11, the address at 12, the
  // packet index at 15 and the content number at 17, where readAcknowledge looks for them.
  std::array<uint8_t, 8> payload{};
  payload[0] = acknowledge.result;
  acknowledge.acknowledgedAddress.writeTo(&payload[1]);
  write14(&payload[4], acknowledge.packetIndex);
  write14(&payload[6], acknowledge.contentNumber);
  return buildBulkMessage(out.first(kAcknowledgeSize), kAcknowledgeAddress, payload);
}

size_t buildDumpHeader(std::span<uint8_t> out, Address address, uint16_t soundCount,
                       uint16_t elementCount, uint16_t waveformCount,
                       std::span<const uint32_t> sampleSizes) {
  const size_t total = kDumpHeaderBaseSize + 4 * sampleSizes.size();
  // The first test rejects a list so long that 4 * size could wrap and make total look small. Two
  // samples need 27 + 8 = 35 bytes.
  if (sampleSizes.size() > out.size() / 4 || out.size() < total) return 0;
  if (!beginBulkMessage(out.first(total), address)) return 0;
  write14(&out[kPacketCountOffset], 1);
  write14(&out[kPacketIndexOffset], 0);
  write14(&out[kDumpHeaderCountsOffset], soundCount);
  write14(&out[kDumpHeaderCountsOffset + 2], elementCount);
  write14(&out[kDumpHeaderCountsOffset + 4], waveformCount);
  write28(&out[kDumpHeaderCountsOffset + 6], static_cast<uint32_t>(sampleSizes.size()));
  for (size_t i = 0; i < sampleSizes.size(); ++i) {
    write28(&out[kDumpHeaderSampleSizesOffset + 4 * i], sampleSizes[i]);
  }
  return finishBulkMessage(out.first(total), total - kMinBulkMessageSize);
}

size_t buildNothingToSendHeader(std::span<uint8_t> out, Address address) {
  if (out.size() < kDumpHeaderBaseSize) return 0;
  const std::span<uint8_t> message = out.first(kDumpHeaderBaseSize);
  if (!beginBulkMessage(message, address)) return 0;
  // The 14 payload bytes stay zero from beginBulkMessage, so packet count and index are both 0,
  // the pair that DumpHeader::nothingToSend tests for.
  return finishBulkMessage(message, kDumpHeaderBaseSize - kMinBulkMessageSize);
}

size_t buildRequest(std::span<uint8_t> out, Address address) {
  if (out.size() < kRequestSize) return 0;
  std::copy(kRequestPrefix.begin(), kRequestPrefix.end(), out.begin());
  // A request has no byte count, so its address sits at bytes 6-8 rather than at 8-10 as in a bulk
  // message.
  address.writeTo(&out[kRequestPrefix.size()]);
  out[kRequestSize - 1] = kSysExEnd;
  return kRequestSize;
}

size_t buildCancelRequest(std::span<uint8_t> out) {
  if (out.size() < kCancelRequestSize) return 0;
  std::copy(kCancelRequest.begin(), kCancelRequest.end(), out.begin());
  return kCancelRequestSize;
}

size_t buildCancelNotice(std::span<uint8_t> out, uint8_t reason) {
  const std::array<uint8_t, kMinCancelNoticeSize - kMinBulkMessageSize> payload = {reason, 0, 0};
  if (out.size() < kMinCancelNoticeSize) return 0;
  return buildBulkMessage(out.first(kMinCancelNoticeSize), kCancelNoticeAddress, payload);
}

bool isAcknowledge(std::span<const uint8_t> message) {
  return message.size() == kAcknowledgeSize && matchesFromDevice(message, kAcknowledgePrefix);
}

bool isRequest(std::span<const uint8_t> message) {
  return message.size() == kRequestSize && std::equal(kRequestPrefix.begin(), kRequestPrefix.end(), message.begin());
}

bool isCancelRequest(std::span<const uint8_t> message) {
  return message.size() == kCancelRequestSize &&
         std::equal(kCancelRequest.begin(), kCancelRequest.end(), message.begin());
}

bool isBulkMessage(std::span<const uint8_t> message) {
  return message.size() >= kMinBulkMessageSize &&
         matchesFromDevice(message, std::span(kBulkStart).first(5));
}

std::optional<uint16_t> readField14(std::span<const uint8_t> message, size_t offset) {
  if (!fieldFits(message, offset, 2)) return std::nullopt;
  return decode7BitArrayTo16BitInteger(&message[offset]);
}

std::optional<uint32_t> readField28(std::span<const uint8_t> message, size_t offset) {
  if (!fieldFits(message, offset, 4)) return std::nullopt;
  return decode7BitArrayTo32BitInteger(&message[offset]);
}

std::optional<BulkMessage> readBulkMessage(std::span<const uint8_t> message) {
  if (message.size() < kMinBulkMessageSize) return std::nullopt;
  BulkMessage bulk;
  bulk.address = Address::fromBytes(&message[kAddressOffset]);
  // The payload is a view into message, not a copy, so it must not outlive those bytes. A 13-byte
  // message gives an empty payload.
  bulk.payload = message.subspan(kPayloadOffset, message.size() - kMinBulkMessageSize);
  bulk.checksum = message[message.size() - 2];
  return bulk;
}

std::optional<PacketHeader> readPacketHeader(std::span<const uint8_t> message) {
  const std::optional<uint16_t> count = readField14(message, kPacketCountOffset);
  const std::optional<uint16_t> index = readField14(message, kPacketIndexOffset);
  if (!count || !index) return std::nullopt;
  // The index field ends at 15 and must lie before the trailer, so the message has at least 17
  // bytes and the address bytes are in range.
  return PacketHeader{Address::fromBytes(&message[kAddressOffset]), *count, *index};
}

std::optional<DumpHeader> readDumpHeader(std::span<const uint8_t> message) {
  if (message.size() < kNothingToSendMinSize) return std::nullopt;
  const std::optional<PacketHeader> packet = readPacketHeader(message);
  if (!packet) return std::nullopt;
  DumpHeader header;
  header.address = packet->address;
  header.packetCount = packet->packetCount;
  header.packetIndex = packet->packetIndex;
  // A short form of 17 to 26 bytes returns here with its counts left at 0; a longer one goes on
  // and has them read.
  if (header.nothingToSend() && message.size() < kDumpHeaderBaseSize) return header;
  if (message.size() < kDumpHeaderBaseSize) return std::nullopt;
  // The four count fields end at offset 25, just before the trailer of a 27-byte message, so these
  // reads cannot come back empty.
  header.soundCount = *readField14(message, kDumpHeaderCountsOffset);
  header.elementCount = *readField14(message, kDumpHeaderCountsOffset + 2);
  header.waveformCount = *readField14(message, kDumpHeaderCountsOffset + 4);
  header.sampleCount = *readField28(message, kDumpHeaderCountsOffset + 6);
  // The message length ends this loop, not the announced sampleCount. A 35-byte message yields the
  // sizes at 25 and 29, then stops at 33, where the trailer begins.
  for (size_t offset = kDumpHeaderSampleSizesOffset;; offset += 4) {
    const std::optional<uint32_t> size = readField28(message, offset);
    if (!size) break;
    header.sampleSizes.push_back(*size);
  }
  return header;
}

std::optional<Acknowledge> readAcknowledge(std::span<const uint8_t> message) {
  // The exact length of 21 checked here keeps the fixed offsets below in range.
  if (!isAcknowledge(message)) return std::nullopt;
  Acknowledge acknowledge;
  acknowledge.result = message[11];
  acknowledge.acknowledgedAddress = Address::fromBytes(&message[12]);
  acknowledge.packetIndex = decode7BitArrayTo16BitInteger(&message[15]);
  acknowledge.contentNumber = decode7BitArrayTo16BitInteger(&message[17]);
  return acknowledge;
}

std::optional<Acknowledge> acknowledgeFor(std::span<const uint8_t> message, uint8_t result) {
  // Needs only the bytes up to the packet index, with no trailer, so it can answer a message that
  // readPacketHeader rejects as too short.
  if (message.size() < kPacketIndexOffset + 2) return std::nullopt;
  return Acknowledge{result, Address::fromBytes(&message[kAddressOffset]),
                     decode7BitArrayTo16BitInteger(&message[kPacketIndexOffset]), 0};
}

std::optional<Address> readRequest(std::span<const uint8_t> message) {
  if (!isRequest(message)) return std::nullopt;
  return Address::fromBytes(&message[kRequestPrefix.size()]);
}

std::optional<uint8_t> readCancelNoticeReason(std::span<const uint8_t> message) {
  if (message.size() < kMinCancelNoticeSize) return std::nullopt;
  // Only the address is compared, not the start bytes, so the caller must already know that this
  // is a bulk message.
  if (Address::fromBytes(&message[kAddressOffset]) != kCancelNoticeAddress) return std::nullopt;
  return message[kPayloadOffset];
}

}  // namespace carrow

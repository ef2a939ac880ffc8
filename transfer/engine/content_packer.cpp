/*
 * Builds outgoing bulk messages in place at the front of the caller's buffer. Each data message
 * follows one order: compute the total length, check that it fits, begin the message with its
 * address, write the packet and description fields, place the data, and finish. Sounds, elements
 * and waveforms share packItem, which encodes their raw data itself. Samples and projects are
 * spread over several packets, whose data arrives already encoded and is only copied; packetSlice
 * works out which part of it belongs to which packet.
 */
#include "transfer/engine/content_packer.h"

#include <carrow.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "transfer/framing/fields.h"
#include "transfer/framing/messages.h"
#include "transfer/framing/protocol.h"

namespace carrow {
namespace {

using namespace fields;


void writePacketFields(std::span<uint8_t> out, uint16_t count, uint16_t index) {
  encode16BitIntegerTo7BitArray(count, &out[kPacketCountOffset]);
  encode16BitIntegerTo7BitArray(index, &out[kPacketIndexOffset]);
}

// Fills the description fields shared by single-message pieces and packet 0 of a project. The
// message must already span these offsets. Tags are passed without a length, so a zero byte inside
// one ends it.
void writeCommonFields(std::span<uint8_t> out, const UuidBytes& uuid, uint32_t order, const std::string& tag1,
                       const std::string& tag2) {
  encodeBinaryTo7BitArray(uuid.data(), static_cast<uint32_t>(uuid.size()), &out[kUuid], kUuidSize);
  encode32BitIntegerTo7BitArray(order, &out[kOrder]);
  encodeStringTo7BitArray(tag1.c_str(), &out[kTag1], kTagFieldSize);
  encodeStringTo7BitArray(tag2.c_str(), &out[kTag2], kTagFieldSize);
}

// A single-message piece: begin, packet fields 1/0, common fields, flags
// written by the caller, data encoded with the given capacity at
// dataOffset, finish.
template <typename WriteFlags>
size_t packItem(std::span<uint8_t> out, Address address, const PlannedItem& item, size_t dataOffset,
                std::span<const uint8_t> data, uint32_t dataCapacity, WriteFlags writeFlags) {
  const size_t total = dataOffset + dataCapacity + kBulkTrailerSize;
  // The check comes before the first write, so a message that is too long leaves the buffer
  // untouched.
  if (total > out.size()) return 0;
  const std::span<uint8_t> message = out.first(total);
  if (!beginBulkMessage(message, address)) return 0;
  writePacketFields(message, 1, 0);
  writeCommonFields(message, item.uuid, item.order, item.tag1, item.tag2);
  writeFlags(message);
  // The capacity fits 16 bits with the 4000-byte message buffer, because the length check above
  // has already bounded it.
  encodeBinaryTo7BitArray(data.data(), static_cast<uint32_t>(data.size()), &message[dataOffset],
                          static_cast<uint16_t>(dataCapacity));
  return finishBulkMessage(message, total - kMinBulkMessageSize);
}

}  // namespace

Address dumpHeaderAddress(const SendPlan& plan) {
  // The plan must hold a file type and number for which headerAddress gives a value, as the result
  // is dereferenced directly.
  return *headerAddress(plan.parameters.fileType, plan.parameters.number);
}

size_t packDumpHeader(std::span<uint8_t> out, const SendPlan& plan) {
  const SendParameters& p = plan.parameters;
  const auto type = static_cast<FileType>(p.fileType);
  std::vector<uint32_t> sizes;
  sizes.reserve(plan.samples.size());
  // The sizes keep the order of plan.samples.
  for (const PlannedSample& sample : plan.samples) sizes.push_back(sample.dataSize);
  return buildDumpHeader(out, dumpHeaderAddress(plan),
                         type == FileType::Sound ? 0 : static_cast<uint16_t>(p.soundCount),
                         type == FileType::Element ? 0 : static_cast<uint16_t>(p.elementCount),
                         type == FileType::Waveform ? 0 : static_cast<uint16_t>(p.waveformCount), sizes);
}

PacketSlice packetSlice(uint32_t encodedSize, uint32_t firstPacketExtra, uint32_t packetIndex) {
  // firstPacketExtra must not exceed kMaxPacketPayload, or this subtraction wraps. With a payload
  // of 3000, 162 extra bytes and 1259229 encoded bytes, packet 0 takes 2838 bytes from offset 0,
  // packet 1 takes 3000 from 2838, and packet 419 takes the last 2391 from 1256838.
  const uint64_t firstData = kMaxPacketPayload - firstPacketExtra;
  // Computed in 64 bits so that a large packet index cannot wrap round to an offset inside the
  // data.
  const uint64_t offset = packetIndex == 0 ? 0 : firstData + uint64_t{packetIndex - 1} * kMaxPacketPayload;
  // A packet past the end gets an empty slice placed at the end of the data, not an error.
  if (offset >= encodedSize) return PacketSlice{encodedSize, 0};
  const uint64_t room = packetIndex == 0 ? firstData : kMaxPacketPayload;
  return PacketSlice{static_cast<uint32_t>(offset),
                     static_cast<uint32_t>(std::min<uint64_t>(room, encodedSize - offset))};
}

size_t packSamplePacket(std::span<uint8_t> out, const PlannedSample& sample, uint16_t packetIndex,
                        std::span<const uint8_t> chunk) {
  const size_t extra = packetIndex == 0 ? kSampleFirstPacketExtra : 0;
  const size_t total = kPacketDataOffset + extra + chunk.size() + kBulkTrailerSize;
  // Both limits apply: the message must fit the buffer, and the keybank number counts towards the
  // packet's payload, so packet 0 has less room for data.
  if (total > out.size() || extra + chunk.size() > kMaxPacketPayload) return 0;
  const std::span<uint8_t> message = out.first(total);
  if (!beginBulkMessage(message, sampleDataAddress(sample.waveformNumber))) return 0;
  writePacketFields(message, sample.packetCount, packetIndex);
  if (packetIndex == 0) encode16BitIntegerTo7BitArray(sample.keybankNumber, &message[kSampleKeybank]);
  // In packet 0 the data starts after the keybank number, in later packets directly at
  // kPacketDataOffset.
  std::copy(chunk.begin(), chunk.end(), message.begin() + static_cast<ptrdiff_t>(kPacketDataOffset + extra));
  return finishBulkMessage(message, total - kMinBulkMessageSize);
}

size_t packWaveform(std::span<uint8_t> out, const PlannedItem& waveform, std::span<const uint8_t> data) {
  // Refused rather than cut, since a waveform carries its whole file. The check also keeps the
  // narrowing of the size below lossless.
  if (data.size() > kMaxWaveformDataSize) return 0;
  return packItem(out, waveformDataAddress(waveform.number), waveform, kWaveformData, data,
                  getEncodedByteCount(static_cast<uint32_t>(data.size())), [&](std::span<uint8_t> m) {
                    // The flag bytes differ in order between the kinds, and the matching unpack
                    // function reads them back by position. Categories are stored as they are,
                    // without seven-bit encoding.
                    m[kFlags] = waveform.mainCategory;
                    m[kFlags + 1] = waveform.subCategory;
                    m[kFlags + 2] = waveform.commercial ? 1 : 0;
                  });
}

size_t packElement(std::span<uint8_t> out, const PlannedItem& element, std::span<const uint8_t> data) {
  // The capacity is fixed whatever the file's length, so every element message is equally long.
  return packItem(out, elementDataAddress(element.number), element, kElementData,
                  data.first(std::min<size_t>(data.size(), kElementDataSize)), kElementDataEncodedSize,
                  [&](std::span<uint8_t> m) {
                    m[kFlags] = element.subCategory;
                    m[kFlags + 1] = element.commercial ? 1 : 0;
                    m[kFlags + 2] = element.favorite ? 1 : 0;
                  });
}

size_t packSound(std::span<uint8_t> out, const PlannedItem& sound, std::span<const uint8_t> data) {
  // 1792 bytes are 256 groups of seven, which become 2048 seven-bit bytes.
  return packItem(out, soundDataAddress(sound.number), sound, kSoundData,
                  data.first(std::min<size_t>(data.size(), kSoundDataSize)), kSoundDataEncodedSize,
                  [&](std::span<uint8_t> m) {
                    m[kFlags] = sound.commercial ? 1 : 0;
                    m[kFlags + 1] = sound.favorite ? 1 : 0;
                  });
}

size_t packProjectPacket(std::span<uint8_t> out, const PlannedProject& project, uint16_t projectNumber,
                         uint16_t packetIndex, std::span<const uint8_t> chunk) {
  // Only packet 0 gives up payload to the description, so the caller must slice the data with the
  // same extra.
  const size_t extra = packetIndex == 0 ? kProjectFirstPacketExtra : 0;
  const size_t total = kPacketDataOffset + extra + chunk.size() + kBulkTrailerSize;
  if (total > out.size() || extra + chunk.size() > kMaxPacketPayload) return 0;
  const std::span<uint8_t> message = out.first(total);
  if (!beginBulkMessage(message, projectDataAddress(projectNumber))) return 0;
  writePacketFields(message, kProjectPacketCount, packetIndex);
  if (packetIndex == 0) {
    // The UUID field travels as zeros: the project's UUID names the
    // receiver's directory and is not the instrument's business.
    writeCommonFields(message, UuidBytes{}, project.order, project.tag1, project.tag2);
    message[kFlags] = project.commercial ? 1 : 0;
    for (size_t i = 0; i < project.soundNumbers.size(); ++i) {
      // Each number takes two bytes, hence the step of 2 * i.
      encode16BitIntegerTo7BitArray(project.soundNumbers[i], &message[kProjectSoundNumbers + 2 * i]);
    }
    for (size_t i = 0; i < project.sampleNumbers.size(); ++i) {
      encode16BitIntegerTo7BitArray(project.sampleNumbers[i], &message[kProjectSampleNumbers + 2 * i]);
    }
  }
  std::copy(chunk.begin(), chunk.end(), message.begin() + static_cast<ptrdiff_t>(kPacketDataOffset + extra));
  return finishBulkMessage(message, total - kMinBulkMessageSize);
}

}  // namespace carrow

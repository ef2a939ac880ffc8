/*
 * Checks message framing at byte level, then the addresses and file names that go with it.
 * Builders write into a caller's buffer and return the length used; the result is compared with
 * literal bytes or handed to the matching reader. Bulk messages share a layout the offsets below
 * rely on: byte count at 5 and 6 (length minus 9), 0x0C at 7, address at 8 to 10, payload from 11,
 * then checksum and 0xF7. Numbers travel as 7-bit groups, high group first. A builder refuses with
 * length 0, a reader with an empty result. The tests share no state.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "transfer/framing/address.h"
#include "transfer/framing/checksum.h"
#include "transfer/framing/file_names.h"
#include "transfer/framing/messages.h"
#include "transfer/framing/protocol.h"

namespace carrow {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs a builder on an oversized buffer and cuts the result to the length it returned. A builder
// that refuses returns 0, so the result is then empty.
Bytes built(size_t capacity, auto build) {
  // The 0xEE fill makes a byte that the builder counts but does not write show up in the
  // comparison, where a zero fill could hide it.
  Bytes out(capacity, 0xEE);
  const size_t length = build(std::span<uint8_t>(out));
  out.resize(length);
  return out;
}

TEST(Acknowledge, SoundHeaderAcknowledgeMatchesTheKnownBytes) {
  const Bytes message = built(64, [](std::span<uint8_t> out) {
    return buildAcknowledge(out, {0, Address{3, 0, 5}, 0, 0});
  });
  // 21 bytes, so the byte count is 21 - 9 = 0x0C. The covered bytes, offsets 7 to 18, sum to 12 +
  // 1 + 33 + 3 + 5 = 54, and 128 - 54 = 74 = 0x4A.
  const Bytes expected = {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x0C, 0x0C, 0x01, 0x21, 0x00,
                          0x00, 0x03, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x4A, 0xF7};
  EXPECT_EQ(message, expected);
  EXPECT_TRUE(hasValidChecksum(message));
}

TEST(Acknowledge, ReadsBackWhatWasBuilt) {
  // 300 and 133 exceed 127, so both halves of their two-byte fields are in use: 300 is 2 * 128 +
  // 44 and 133 is 1 * 128 + 5. A reader that swapped or dropped a half would fail here.
  const Acknowledge sent{0x45, Address{10, 0x40, 0x05}, 300, 133};
  const Bytes message = built(kAcknowledgeSize, [&](std::span<uint8_t> out) { return buildAcknowledge(out, sent); });
  ASSERT_EQ(message.size(), kAcknowledgeSize);
  const std::optional<Acknowledge> read = readAcknowledge(message);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->result, 0x45);
  EXPECT_EQ(read->acknowledgedAddress, sent.acknowledgedAddress);
  EXPECT_EQ(read->packetIndex, 300);
  EXPECT_EQ(read->contentNumber, 133);
}

TEST(Acknowledge, AcceptedOnlyWithExactLengthAndFromDeviceZeroOrOne) {
  Bytes message(kAcknowledgeSize);
  ASSERT_EQ(buildAcknowledge(message, {0, Address{3, 0, 5}, 0, 0}), kAcknowledgeSize);

  // Byte 2 lies before the checksummed range, so it can be changed without a new checksum; a
  // refusal below is due to the device byte itself.
  Bytes fromDeviceOne = message;
  fromDeviceOne[2] = 0x01;
  EXPECT_TRUE(readAcknowledge(fromDeviceOne));

  for (uint8_t third : {0x02, 0x11, 0x20}) {
    Bytes other = message;
    other[2] = third;
    EXPECT_FALSE(readAcknowledge(other)) << int(third);
  }

  // The extra 0xF7 keeps the end byte right, which leaves the length as what is wrong.
  Bytes longer = message;
  longer.push_back(0xF7);
  EXPECT_FALSE(readAcknowledge(longer));
  for (size_t size = 0; size < kAcknowledgeSize; ++size) {
    EXPECT_FALSE(readAcknowledge(std::span(message).first(size))) << size;
  }
}

TEST(Acknowledge, AnswersAMessageWithItsAddressAndPacketIndex) {
  Bytes packet(64);
  // The payload opens with the packet fields: count 3, index 2. The answer takes over the index
  // and the address, while the result comes from the caller.
  const std::array<uint8_t, 6> payload = {0x00, 0x03, 0x00, 0x02, 0x11, 0x22};
  packet.resize(buildBulkMessage(packet, Address{10, 0x40, 5}, payload));
  const std::optional<Acknowledge> answer = acknowledgeFor(packet, 7);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, 7);
  EXPECT_EQ(answer->acknowledgedAddress, (Address{10, 0x40, 5}));
  EXPECT_EQ(answer->packetIndex, 2);
  EXPECT_EQ(answer->contentNumber, 0);
  // The packet index ends at offset 14, so 15 bytes are enough for an answer even though checksum
  // and end byte are cut off.
  EXPECT_TRUE(acknowledgeFor(std::span(packet).first(15), 0));
  EXPECT_FALSE(acknowledgeFor(std::span(packet).first(14), 0));
}

TEST(Checksum, CoveredBytesSummingToAMultipleOf128GiveZero) {
  // 0x0C + 0x70 + 0x01 + 0x03 = 0x80.
  const Bytes message = built(32, [](std::span<uint8_t> out) {
    const std::array<uint8_t, 0> none{};
    return buildBulkMessage(out, Address{0x70, 0x01, 0x03}, none);
  });
  ASSERT_EQ(message.size(), kMinBulkMessageSize);
  // The sum is reduced modulo 128 once more after the subtraction. Without that the checksum would
  // be 0x80, which does not fit in a 7-bit data byte.
  EXPECT_EQ(message[11], 0x00);
  EXPECT_EQ(bulkChecksum(message), 0);
  EXPECT_TRUE(hasValidChecksum(message));
}

TEST(Checksum, LeavesOutTheByteCountAndCoversThePayload) {
  Bytes message = built(32, [](std::span<uint8_t> out) {
    const std::array<uint8_t, 3> payload = {0x10, 0x20, 0x30};
    return buildBulkMessage(out, Address{3, 0, 5}, payload);
  });
  const uint8_t checksum = message[message.size() - 2];
  message[5] ^= 0x7F;  // byte count: not covered
  EXPECT_EQ(bulkChecksum(message), checksum);
  // Offset 12 is the second payload byte: 0x20 becomes 0x21, the sum grows by one and the stored
  // checksum no longer matches.
  message[12] ^= 0x01;  // payload: covered
  EXPECT_FALSE(hasValidChecksum(message));
}

// The word-at-a-time sum against a byte-at-a-time one, for every length
// from the shortest message past several 128-word rounds, on bytes with
// bit 7 set anywhere (the sum must not carry between lanes).
TEST(Checksum, MatchesAByteAtATimeSumForEveryLength) {
  // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 rng(5);
  Bytes message;
  for (size_t length = kMinChecksumMessageSize; length <= 2100; ++length) {
    message.resize(length);
    // For lengths divisible by three the byte becomes 0xFF whatever the generator returns, the
    // largest load on the lanes; other lengths get mixed values.
    for (auto& b : message) b = static_cast<uint8_t>(rng() | (length % 3 == 0 ? 0xFF : 0));
    unsigned sum = 0;
    for (size_t i = kChecksumStartOffset; i + kBulkTrailerSize < length; ++i) sum += message[i];
    // A sum of 54 gives 74. The outer modulo turns the 128 of an evenly divisible sum into 0.
    const uint8_t expected = static_cast<uint8_t>((128 - sum % 128) % 128);
    ASSERT_EQ(bulkChecksum(message), expected) << "length " << length;
  }
}

TEST(Checksum, MessagesTooShortToCoverAnythingHaveNone) {
  // Seven bytes before the covered range plus the two of the trailer make nine, so nothing is left
  // to sum.
  const Bytes nine(9, 0x0C);
  EXPECT_FALSE(bulkChecksum(nine));
  EXPECT_FALSE(hasValidChecksum(nine));
  EXPECT_FALSE(hasValidChecksum({}));
  // Ten bytes cover offset 7 only.
  const Bytes ten = {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x01, 0x0C, 0x74, 0xF7};
  // The single covered byte is 0x0C, and 128 - 12 = 116 = 0x74.
  EXPECT_EQ(bulkChecksum(ten), 0x74);
}

TEST(DumpHeader, ProjectWithThreeSamplesIs39BytesWithByteCount30) {
  // The 27 bytes of a header without samples plus 4 for each size give 39, and 39 - 9 = 30 = 0x1E.
  // The zero size in the middle must keep its place in the list.
  const std::array<uint32_t, 3> sizes = {2624, 0, 300000};
  const Bytes message = built(4000, [&](std::span<uint8_t> out) {
    return buildDumpHeader(out, *headerAddress(0, 7), 2, 1, 3, sizes);
  });
  ASSERT_EQ(message.size(), 39u);
  const Bytes start = {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x1E, 0x0C, 0x02, 0x00, 0x07,
                       0x00, 0x01, 0x00, 0x00,  // packet count 1, index 0
                       0x00, 0x02, 0x00, 0x01, 0x00, 0x03,  // sounds, elements, waveforms
                       0x00, 0x00, 0x00, 0x03,  // samples
                       0x00, 0x00, 0x14, 0x40};  // 2624
  // Compares up to the first size: 2624 = 20 * 128 + 64, hence 0x14 0x40. The other two sizes are
  // checked by reading them back. The length assertion above keeps this range inside the message.
  EXPECT_EQ(Bytes(message.begin(), message.begin() + start.size()), start);
  EXPECT_EQ(message.back(), 0xF7);
  EXPECT_TRUE(hasValidChecksum(message));

  const std::optional<DumpHeader> header = readDumpHeader(message);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->address, (Address{2, 0, 7}));
  EXPECT_FALSE(header->nothingToSend());
  EXPECT_EQ(header->soundCount, 2);
  EXPECT_EQ(header->elementCount, 1);
  EXPECT_EQ(header->waveformCount, 3);
  EXPECT_EQ(header->sampleCount, 3u);
  EXPECT_EQ(header->sampleSizes, (std::vector<uint32_t>{2624, 0, 300000}));
}

TEST(DumpHeader, WithoutSamplesIs27Bytes) {
  const Bytes message = built(4000, [](std::span<uint8_t> out) {
    return buildDumpHeader(out, *headerAddress(1, 300), 0, 0, 2, {});
  });
  ASSERT_EQ(message.size(), kDumpHeaderBaseSize);
  EXPECT_EQ(message[5], 0x00);
  // 27 - 9 = 18, which fits the low byte and leaves the high byte 0.
  EXPECT_EQ(message[6], 18);
  EXPECT_TRUE(readDumpHeader(message)->sampleSizes.empty());
}

TEST(DumpHeader, NothingToSendIsRecognisedEvenWhenShort) {
  const Bytes full = built(64, [](std::span<uint8_t> out) { return buildNothingToSendHeader(out, Address{3, 0, 5}); });
  ASSERT_TRUE(hasValidChecksum(full));
  ASSERT_TRUE(readDumpHeader(full));
  EXPECT_TRUE(readDumpHeader(full)->nothingToSend());

  // Only the packet fields and the trailer: 17 bytes.
  const Bytes shortHeader = {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x08, 0x0C, 0x03, 0x00,
                             0x05, 0x00, 0x00, 0x00, 0x00, 0x6C, 0xF7};
  const std::optional<DumpHeader> header = readDumpHeader(shortHeader);
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->nothingToSend());
  EXPECT_EQ(header->sampleCount, 0u);
}

TEST(DumpHeader, ShortMessagesAndTruncatedSampleFieldsAreNotRead) {
  const std::array<uint32_t, 2> sizes = {10, 20};
  Bytes message(4000);
  message.resize(buildDumpHeader(message, Address{5, 0, 1}, 0, 0, 0, sizes));
  ASSERT_EQ(message.size(), 35u);

  // A header that announces something needs all its count fields.
  for (size_t size : {0u, 16u, 17u, 26u}) {
    EXPECT_FALSE(readDumpHeader(std::span(message).first(size))) << size;
  }
  // Cut two bytes into the second size field: that field is not read from
  // the checksum and end byte.
  Bytes cut(message.begin(), message.begin() + 31);
  cut.push_back(0x00);
  cut.push_back(0xF7);
  const std::optional<DumpHeader> header = readDumpHeader(cut);
  ASSERT_TRUE(header);
  // The announced count stays 2 while the list holds one size, so code that uses both must not
  // index the list by the count. The 0x00 put in as checksum does not match (97 would), so reading
  // does not verify it.
  EXPECT_EQ(header->sampleCount, 2u);
  EXPECT_EQ(header->sampleSizes, (std::vector<uint32_t>{10}));
}

TEST(Readers, RefuseMessagesShorterThanTheirFields) {
  Bytes packet(64);
  const std::array<uint8_t, 4> payload = {0x00, 0x03, 0x00, 0x02};
  packet.resize(buildBulkMessage(packet, Address{10, 0x40, 5}, payload));
  ASSERT_EQ(packet.size(), 17u);
  ASSERT_TRUE(readPacketHeader(packet));
  EXPECT_EQ(readPacketHeader(packet)->packetCount, 3);
  EXPECT_EQ(readPacketHeader(packet)->packetIndex, 2);
  // The fields themselves end at offset 14, but this reader also wants room for the trailer: 15 +
  // 2 = 17 bytes. acknowledgeFor is content with 15.
  EXPECT_FALSE(readPacketHeader(std::span(packet).first(16)));

  // The 13th byte here is 0x03, not 0xF7: the reader goes by length and does not insist on the end
  // byte. Integrity is left to hasValidChecksum.
  EXPECT_TRUE(readBulkMessage(std::span(packet).first(13)));
  EXPECT_FALSE(readBulkMessage(std::span(packet).first(12)));
  EXPECT_EQ(readBulkMessage(packet)->payload.size(), 4u);

  // A field must end before the checksum.
  EXPECT_EQ(readField14(packet, 13), 2);
  // The checksum sits at offset 15. Two bytes from 14, or four from 12, would run into it.
  EXPECT_FALSE(readField14(packet, 14));
  EXPECT_FALSE(readField28(packet, 12));
  // The four bytes 00 03 00 02 read as one number: 3 * 16384 + 2.
  EXPECT_EQ(readField28(packet, 11), (3u << 14) + 2);
  // One byte is less than the trailer alone, so the bounds test must cope with a length that would
  // go below zero when the trailer is subtracted.
  EXPECT_FALSE(readField14(std::span(packet).first(1), 0));

  Bytes notice(64);
  notice.resize(buildCancelNotice(notice, kCancelNoticeReasonSender));
  ASSERT_EQ(notice.size(), kMinCancelNoticeSize);
  EXPECT_TRUE(hasValidChecksum(notice));
  EXPECT_EQ(readCancelNoticeReason(notice), kCancelNoticeReasonSender);
  EXPECT_FALSE(readCancelNoticeReason(std::span(notice).first(15)));
  notice[10] = 0x01;  // another control address
  EXPECT_FALSE(readCancelNoticeReason(notice));
}

TEST(Requests, SoundRequestAndCancelRequestBytes) {
  const Bytes request = built(16, [](std::span<uint8_t> out) { return buildRequest(out, *headerAddress(1, 300)); });
  // Requests carry neither byte count nor checksum, so 0x0C comes at offset 5 and the address at 6
  // to 8. 300 becomes 0x02 0x2C.
  EXPECT_EQ(request, (Bytes{0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x02, 0x2C, 0xF7}));
  EXPECT_EQ(readRequest(request), (Address{3, 2, 0x2C}));
  EXPECT_FALSE(readRequest(std::span(request).first(9)));
  Bytes fromDeviceOne = request;
  // Unlike an acknowledge, a request from device one is refused.
  fromDeviceOne[2] = 0x21;
  EXPECT_FALSE(readRequest(fromDeviceOne));

  const Bytes cancel = built(16, [](std::span<uint8_t> out) { return buildCancelRequest(out); });
  EXPECT_EQ(cancel, (Bytes{0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x01, 0x10, 0x01, 0x01, 0xF7}));
  EXPECT_TRUE(isCancelRequest(cancel));
  EXPECT_FALSE(isCancelRequest(std::span(cancel).first(10)));
}

TEST(Builders, RefuseBuffersTooSmallAndByteCountsBeyond14Bits) {
  // One byte short of the 21 an acknowledge takes; the calls after it narrow the buffer below what
  // each builder needs.
  std::array<uint8_t, 20> small{};
  EXPECT_EQ(buildAcknowledge(small, {}), 0u);
  EXPECT_EQ(buildRequest(std::span(small).first(9), Address{}), 0u);
  EXPECT_EQ(buildCancelRequest(std::span(small).first(10)), 0u);
  EXPECT_EQ(buildCancelNotice(std::span(small).first(15), 1), 0u);
  const std::array<uint32_t, 1> one = {5};
  EXPECT_EQ(buildDumpHeader(std::span(small).first(20), Address{}, 0, 0, 0, {}), 0u);
  // One size needs 27 + 4 = 31 bytes, so 30 are one too few.
  std::array<uint8_t, 30> thirty{};
  EXPECT_EQ(buildDumpHeader(thirty, Address{}, 0, 0, 0, one), 0u);

  std::vector<uint8_t> payload(3000, 0x11);
  // 3000 payload bytes plus 13 of framing need 3013, one more than this.
  std::vector<uint8_t> out(3012);
  EXPECT_EQ(buildBulkMessage(out, Address{6, 0, 1}, payload), 0u);
  out.resize(3013);
  EXPECT_EQ(buildBulkMessage(out, Address{6, 0, 1}, payload), 3013u);

  // Byte count is total - 9 in 14 bits: 16383 at most.
  std::vector<uint8_t> wide(16392 + 1);
  EXPECT_EQ(finishBulkMessage(wide, 16392 - kMinBulkMessageSize), 16392u);
  EXPECT_EQ(finishBulkMessage(wide, 16393 - kMinBulkMessageSize), 0u);
}

TEST(Builders, BulkMessageClearsTheBufferAndEndsWithChecksumAndF7) {
  std::vector<uint8_t> out(100, 0xEE);
  ASSERT_TRUE(beginBulkMessage(out, Address{7, 1, 5}));
  EXPECT_EQ(out[50], 0x00);
  out[11] = 0x00;
  out[12] = 0x01;
  // The payload length is 129, and 129 + 13 = 142. After this refusal the same buffer can still be
  // finished with a shorter payload, as the next call shows.
  const size_t length = finishBulkMessage(out, 140 - 11);
  EXPECT_EQ(length, 0u);  // 142 bytes do not fit 100
  // 4 + 13 = 17 bytes: byte count 8, checksum at 15, end byte at 16.
  const size_t fits = finishBulkMessage(out, 4);
  ASSERT_EQ(fits, 17u);
  EXPECT_EQ(out[5], 0x00);
  EXPECT_EQ(out[6], 8);
  EXPECT_EQ(out[16], 0xF7);
  EXPECT_TRUE(hasValidChecksum(std::span(out).first(fits)));
}

TEST(Addresses, FollowTheKindAndNumberRules) {
  struct Case {
    Address address;
    Address expected;
  };
  // Waveform and sample numbers keep 13 bits, with 0x40 set in the middle byte: 9000 - 8192 = 808
  // = 6 * 128 + 40, giving 0x46 0x28. Sample 8192 leaves nothing in those bits, so numbers 8192
  // apart share an address. Project headers and project data keep seven bits: 200 becomes 72.
  const Case cases[] = {
      {*headerAddress(1, 300), {3, 0x02, 0x2C}},
      {*headerAddress(2, 0x3FFF), {4, 0x7F, 0x7F}},
      {*headerAddress(3, 5), {5, 0x00, 0x05}},
      {*headerAddress(0, 200), {2, 0x00, 200 & 0x7F}},
      {soundDataAddress(133), {7, 0x01, 0x05}},
      {elementDataAddress(16384 + 3), {8, 0x00, 0x03}},  // low 14 bits
      {waveformDataAddress(5), {9, 0x40, 0x05}},
      {waveformDataAddress(9000), {9, 0x46, 0x28}},
      {sampleDataAddress(5), {10, 0x40, 0x05}},
      {sampleDataAddress(8192), {10, 0x40, 0x00}},
      // Project data: the number's low seven bits, so that every address
      // byte is a valid data byte.
      {projectDataAddress(200), {6, 0x00, 0x48}},
      {projectDataAddress(127), {6, 0x00, 0x7F}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.address, c.expected) << int(c.expected.high) << " " << int(c.expected.middle) << " "
                                     << int(c.expected.low);
    // Address bytes travel inside a message framed by 0xF0 and 0xF7, where a byte with bit 7 set
    // is not data.
    EXPECT_LT(c.address.middle, 0x80);
    EXPECT_LT(c.address.low, 0x80);
  }
  // Types 0 to 3 have a header address; the result for others is empty and must be tested before
  // it is dereferenced.
  EXPECT_FALSE(headerAddress(4, 1));
  EXPECT_EQ((Address{9, 0x40, 0x05}).value(), (9u << 14) + (0x40u << 7) + 5);
}

TEST(Addresses, HeaderKindsMapBackToFileTypesAndNumbers) {
  for (uint8_t type = 0; type < kFileTypeCount; ++type) {
    const Address address = *headerAddress(type, 133);
    EXPECT_EQ(fileTypeOfHeaderKind(address.high), static_cast<FileType>(type));
    // A project address has lost the upper bits, so 133 comes back as 5; the other types return
    // the full number.
    EXPECT_EQ(contentNumberOfHeaderAddress(address), type == 0 ? 133 & 0x7F : 133);
  }
  // 1 and 6 lie just outside the header kinds 2 to 5.
  EXPECT_FALSE(fileTypeOfHeaderKind(1));
  EXPECT_FALSE(fileTypeOfHeaderKind(6));
}

TEST(FitChecks, Boundaries) {
  EXPECT_TRUE(fits14Bits(16383));
  EXPECT_FALSE(fits14Bits(16384));
  // A negative number must be refused, not wrapped into a value that fits.
  EXPECT_FALSE(fits14Bits(-1));
  EXPECT_TRUE(fits28Bits((1 << 28) - 1));
  EXPECT_FALSE(fits28Bits(1 << 28));
  EXPECT_TRUE(fits7Bits(127));
  EXPECT_FALSE(fits7Bits(128));
}

TEST(FileNames, SingleItemNameOnlyForTheTransfersOwnType) {
  struct Case {
    uint8_t transferType, type;
    int index;
    const char* expected;
  };
  // The index is dropped when the item is of the transfer's own type, so {1, 1, 4} gives sound.xml
  // but {0, 1, 4} gives sound4.xml. A project has no number in either kind of transfer.
  const Case cases[] = {
      {0, 1, 4, "sound4.xml"}, {1, 1, 4, "sound.xml"},   {1, 2, 0, "element0.xml"},
      {2, 2, 3, "element.xml"}, {0, 3, 12, "waveform12.xml"}, {3, 3, 0, "waveform.xml"},
      {0, 0, 5, "project.xml"}, {1, 0, 5, "project.xml"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contentFileName(c.transferType, c.type, c.index, kDescriptionExtension), c.expected);
  }
  EXPECT_EQ(contentFileName(0, 1, 2, kDataExtension), "sound2.bin");
  EXPECT_FALSE(contentFileName(0, 4, 0, kDescriptionExtension));
  EXPECT_EQ(sampleFileName(0, kDescriptionExtension), "sample0.xml");
  EXPECT_EQ(sampleFileName(10, kDataExtension), "sample10.bin");
  EXPECT_EQ(joinPath("/a/b", "x.xml"), "/a/b/x.xml");
  EXPECT_EQ(joinPath("/a/b/", "x.xml"), "/a/b/x.xml");
  // An empty folder adds no separator; otherwise the relative name would become a path from the
  // root.
  EXPECT_EQ(joinPath("", "x.xml"), "x.xml");
}

// What a request may remove from a receive folder left behind: only the
// names a receive writes, and of those not the data file of the item that
// ends a receive (its content is complete).
TEST(FileNames, NamesAReceiveWritesAndTheLastPiece) {
  struct Case {
    const char* name;
    bool received, last;
  };
  // Numbers have no leading zero or sign. Samples need a number and projects take none. Working
  // names need the leading dot, and a .tmp- name also needs something after the dash. The last
  // piece is the unnumbered .bin: sound.bin counts, while sound12.bin and .project.bin.part do
  // not.
  const Case cases[] = {
      {"sound0.xml", true, false},          {"sound12.bin", true, false},       {"sample3.xml", true, false},
      {"element0.bin", true, false},        {"waveform7.xml", true, false},     {"project.xml", true, false},
      {"sound.xml", true, false},           {".project.bin.part", true, false}, {".sample0.bin.part", true, false},
      {".sound0.xml.tmp-0a1b2c3d4e5f", true, false},
      {"project.bin", true, true},          {"sound.bin", true, true},          {"element.bin", true, true},
      {"waveform.bin", true, true},
      {"sample.xml", false, false},         {"sound01.xml", false, false},      {"sound-1.xml", false, false},
      {"sound0.txt", false, false},         {"project0.xml", false, false},     {"mine.txt", false, false},
      {".project.bin", false, false},       {".mine.part", false, false},       {".sound0.xml.tmp-", false, false},
      {"sound0.xml.part", false, false},    {"", false, false},                 {".bin", false, false},
      {"xml", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isReceivedFileName(c.name), c.received) << c.name;
    EXPECT_EQ(isLastPieceName(c.name), c.last) << c.name;
  }
}

}  // namespace
}  // namespace carrow

/*
 * Pins the block codec's output byte for byte, where a group is one byte of high bits followed by
 * up to seven data bytes. The encoding table runs through encodeWithCapacity, which also guards
 * the bytes behind the output; the decoding table calls the decoder directly and does the same
 * check itself. The remaining tests tie the two size formulas to each other and take both
 * directions to the limit of the 16-bit counts.
 */
#include "sevenbit/sevenbit.h"
#include <gtest/gtest.h>

#include "tests/sevenbit/untouched_byte.h"

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes into a buffer with room to spare and returns what was written;
// checks the return value and that nothing past it was touched.
Bytes encodeWithCapacity(const Bytes& source, uint16_t capacity) {
    Bytes out(capacity + 16u, kUntouched);
    const uint16_t written = encodeBinaryTo7BitArray(source.data(),
                                                     static_cast<uint32_t>(source.size()),
                                                     out.data(), capacity);
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and does not
    // compile in a function that returns Bytes.
    EXPECT_LE(written, capacity);
    // Starts at the written count, not at the capacity, so unused room must stay untouched too:
    // three source bytes with capacity 9 write 4 bytes, and bytes 4 to 24 must still hold the fill
    // value.
    for (std::size_t i = written; i < out.size(); ++i) {
        EXPECT_EQ(out[i], kUntouched) << "byte " << i << " touched, " << written << " written";
    }
    out.resize(written);
    return out;
}

// The size of expected doubles as the expected return value, since encodeWithCapacity trims its
// buffer to the count the encoder answered.
struct EncodeCase {
    const char* name;
    Bytes source;
    uint16_t capacity;
    Bytes expected;
};

TEST(SevenBitBlock, EncodesGroupsAndCutsThemAtTheCapacity) {
    const Bytes three{0x80, 0x01, 0xFF};
    const Bytes eight{0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};
    // Source byte k of a group puts its high bit at bit 6 - k, so 0x80, 0x01, 0xFF give 0x40 +
    // 0x10 = 0x50. A cut leaves out the bits of bytes that no longer fit: with capacity 2 only the
    // first byte goes in and the high-bit byte is 0x40.
    const EncodeCase cases[] = {
        {"short group", three, 4, {0x50, 0x00, 0x01, 0x7F}},
        {"room to spare", three, 9, {0x50, 0x00, 0x01, 0x7F}},
        {"two groups", eight, 10, {0x7F, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x40, 0x07}},
        {"capacity 0", three, 0, {}},
        {"empty source", {}, 10, {}},
        {"one byte left is a zero high-bit byte", three, 1, {0x00}},
        {"cut after one data byte", three, 2, {0x40, 0x00}},
        {"cut after two data bytes", three, 3, {0x40, 0x00, 0x01}},
        {"cut at the group boundary", eight, 8, {0x7F, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
        {"lone high-bit byte opens the second group", eight, 9,
         {0x7F, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00}},
        {"cut inside the first group", eight, 5, {0x78, 0x00, 0x01, 0x02, 0x03}},
        {"no high bits", {0x01, 0x7F, 0x00}, 4, {0x00, 0x01, 0x7F, 0x00}},
        {"high bit of the seventh byte", {0, 0, 0, 0, 0, 0, 0x80}, 8,
         {0x01, 0, 0, 0, 0, 0, 0, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeWithCapacity(c.source, c.capacity), c.expected) << c.name;
    }
}

struct DecodeCase {
    const char* name;
    Bytes encoded;
    Bytes expected;
};

TEST(SevenBitBlock, DecodesGroupsWithoutMaskingDataBytes) {
    // The decoder adds 128 for a carried bit and keeps the low eight bits of the sum. That is why
    // 0x80 with its carried bit set becomes 0x00, while 0x80 without it stays 0x80.
    const DecodeCase cases[] = {
        {"empty", {}, {}},
        {"lone high-bit byte yields nothing", {0x7F}, {}},
        {"short group", {0x50, 0x00, 0x01, 0x7F}, {0x80, 0x01, 0xFF}},
        {"two groups", {0x7F, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x40, 0x07},
         {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87}},
        {"trailing lone high-bit byte yields nothing",
         {0x7F, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x40},
         {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86}},
        {"bit 7 of the high-bit byte is ignored", {0x80, 0x01}, {0x01}},
        {"data byte with bit 7 set keeps it", {0x00, 0x80}, {0x80}},
        {"carried bit added to a set bit 7 wraps", {0x40, 0x80}, {0x00}},
        {"full value of unmasked data bytes", {0x00, 0xFF, 0xC3, 0x9A}, {0xFF, 0xC3, 0x9A}},
    };
    for (const auto& c : cases) {
        Bytes out(c.expected.size() + 16, kUntouched);
        const uint16_t produced = decode7BitArrayToBinary(
            c.encoded.data(), static_cast<uint16_t>(c.encoded.size()), out.data());
        // Must stop the test on a wrong count: the next line builds a range of produced bytes,
        // which could run past the end of out.
        ASSERT_EQ(produced, c.expected.size()) << c.name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + produced), c.expected) << c.name;
        for (std::size_t i = produced; i < out.size(); ++i) {
            EXPECT_EQ(out[i], kUntouched) << c.name << ": byte " << i << " touched";
        }
    }
}

TEST(SevenBitBlock, ByteCountFormulas) {
    struct Count {
        uint32_t decoded;
        uint32_t encoded;
    };
    // Pairs that convert both ways.
    const Count both[] = {{0, 0}, {1, 2}, {6, 7}, {7, 8}, {8, 10}, {16, 19}, {132, 151},
                          {1792, 2048}, {57343, 65535}};
    for (const auto& c : both) {
        EXPECT_EQ(getEncodedByteCount(c.decoded), c.encoded) << c.decoded;
        EXPECT_EQ(getDecodedByteCount(c.encoded), c.decoded) << c.encoded;
    }
    EXPECT_EQ(getDecodedByteCount(3000), 2625u);
    // One or nine encoded bytes end on a high-bit byte without data, which adds nothing to the
    // decoded size. No source length encodes to these sizes, so they cannot stand in the table
    // above.
    EXPECT_EQ(getDecodedByteCount(1), 0u);
    EXPECT_EQ(getDecodedByteCount(9), 7u);
    // Runs past 65535 on purpose, so the formulas have to hold beyond the 16-bit block sizes:
    // 99999 encodes to 114285 and must come back.
    for (uint32_t n = 0; n < 100000; ++n) {
        ASSERT_EQ(getDecodedByteCount(getEncodedByteCount(n)), n);
    }
}

TEST(SevenBitBlock, LargestBlocksFitTheSixteenBitCounts) {
    // The longest source whose encoding fits a 16-bit count: 8191 full groups take 65528 bytes,
    // and the last six bytes with their high-bit byte fill the other 7.
    Bytes source(57343);
    // The counter wraps at 256, so the source holds bytes with and without the high bit.
    std::iota(source.begin(), source.end(), uint8_t{3});
    Bytes encoded(65535);
    ASSERT_EQ(encodeBinaryTo7BitArray(source.data(), static_cast<uint32_t>(source.size()),
                                      encoded.data(), 65535),
              65535);
    Bytes decoded(source.size());
    ASSERT_EQ(decode7BitArrayToBinary(encoded.data(), 65535, decoded.data()), source.size());
    EXPECT_EQ(decoded, source);

    // A source far longer than the capacity stops at the capacity.
    Bytes longSource(100000, 0xA5);
    EXPECT_EQ(encodeBinaryTo7BitArray(longSource.data(), static_cast<uint32_t>(longSource.size()),
                                      encoded.data(), 65535),
              65535);
    // decoded is reused at the same size. It still holds the counting pattern, so the comparison
    // below cannot pass on leftovers.
    ASSERT_EQ(decode7BitArrayToBinary(encoded.data(), 65535, decoded.data()), 57343);
    EXPECT_EQ(decoded, Bytes(57343, 0xA5));
}

}  // namespace

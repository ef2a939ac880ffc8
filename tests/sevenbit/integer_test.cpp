/*
 * Checks the splitting of 16- and 32-bit integers into 7-bit digits, most significant first, and
 * their reassembly, then the answers to null pointers and the encoded byte count near the top of
 * 32 bits. The encoders drop bits that don't fit, while the decoders add their input bytes
 * unmasked, so a round trip holds only for values below 2^14 or 2^28.
 */
#include "sevenbit/sevenbit.h"
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

struct Int16Case {
    uint16_t value;
    std::array<uint8_t, 2> digits;
};

// The first digit takes bits 7 to 13 and the second bits 0 to 6, so 0x1234 gives 0x24 and 0x34.
// 16384 is bit 14 alone and encodes like 0.
TEST(SevenBitInteger, Encodes16BitValuesAsTwoDigitsDroppingBits14And15) {
    const Int16Case cases[] = {
        {0, {0x00, 0x00}},     {0x7F, {0x00, 0x7F}},   {0x80, {0x01, 0x00}},
        {0x3FFF, {0x7F, 0x7F}}, {16384, {0x00, 0x00}}, {0xFFFF, {0x7F, 0x7F}},
        {0x1234, {0x24, 0x34}},
    };
    for (const auto& c : cases) {
        // 0xEE has bit 7 set, so no digit can equal it and a write past the second byte shows.
        std::array<uint8_t, 4> out{0xEE, 0xEE, 0xEE, 0xEE};
        encode16BitIntegerTo7BitArray(c.value, out.data());
        EXPECT_EQ(out[0], c.digits[0]) << c.value;
        EXPECT_EQ(out[1], c.digits[1]) << c.value;
        EXPECT_EQ(out[2], 0xEE) << "wrote past two bytes for " << c.value;
    }
}

struct Int32Case {
    uint32_t value;
    std::array<uint8_t, 4> digits;
};

// The digits start at bits 21, 14, 7 and 0: 0x01234567 splits into 0x09, 0x0D, 0x0A and 0x67.
// 0x10000000 is bit 28 alone, which is dropped.
TEST(SevenBitInteger, Encodes32BitValuesAsFourDigitsKeeping28Bits) {
    const Int32Case cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},
        {0x0FFFFFFF, {0x7F, 0x7F, 0x7F, 0x7F}},
        {0x10000000, {0x00, 0x00, 0x00, 0x00}},
        {0xFFFFFFFF, {0x7F, 0x7F, 0x7F, 0x7F}},
        {0x00200000, {0x01, 0x00, 0x00, 0x00}},
        {0x01234567, {0x09, 0x0D, 0x0A, 0x67}},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 5> out{0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        encode32BitIntegerTo7BitArray(c.value, out.data());
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[i], c.digits[i]) << std::hex << c.value << " digit " << i;
        }
        EXPECT_EQ(out[4], 0xEE);
    }
}

TEST(SevenBitInteger, RoundTripsEveryValueThatFits) {
    std::array<uint8_t, 4> out{};
    for (uint32_t v = 0; v < (1u << 14); ++v) {
        encode16BitIntegerTo7BitArray(static_cast<uint16_t>(v), out.data());
        ASSERT_EQ(decode7BitArrayTo16BitInteger(out.data()), v);
    }
    // The 28-bit range is sampled, about 65,000 values, where the 14-bit one is covered in full.
    // The stride misses the largest value, hence the separate check after the loop.
    for (uint32_t v = 0; v < (1u << 28); v += 4099) {
        encode32BitIntegerTo7BitArray(v, out.data());
        ASSERT_EQ(decode7BitArrayTo32BitInteger(out.data()), v);
    }
    encode32BitIntegerTo7BitArray(0x0FFFFFFF, out.data());
    EXPECT_EQ(decode7BitArrayTo32BitInteger(out.data()), 0x0FFFFFFFu);
}

TEST(SevenBitInteger, DecodersAddDigitsWithBit7SetAtFullValue) {
    const uint8_t two[] = {0xFF, 0xFF};
    // The digits overlap at bit 7, so adding differs from OR: 0x7F80 + 0xFF is 0x807F, while OR
    // would give 0x7FFF.
    EXPECT_EQ(decode7BitArrayTo16BitInteger(two), (0xFFu << 7) + 0xFFu);
    const uint8_t lowHigh[] = {0x00, 0x80};
    EXPECT_EQ(decode7BitArrayTo16BitInteger(lowHigh), 0x80u);

    const uint8_t four[] = {0x80, 0x80, 0x80, 0x80};
    // These terms share no bits, so this case shows only that bit 7 isn't masked off; the all-ones
    // case below also needs the carries.
    EXPECT_EQ(decode7BitArrayTo32BitInteger(four),
              (0x80u << 21) + (0x80u << 14) + (0x80u << 7) + 0x80u);
    const uint8_t allOnes[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(decode7BitArrayTo32BitInteger(allOnes),
              (0xFFu << 21) + (0xFFu << 14) + (0xFFu << 7) + 0xFFu);
}

}  // namespace

namespace {

// NULL where bytes are read or written: nothing is touched, 0 comes back.
TEST(SevenBitNullPointers, EveryExportedFunctionRefusesThem) {
    // Filled with 1 to 16 so that the loop further down can tell whether a refused call wrote to
    // it.
    uint8_t buffer[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The two integer encoders are called without a result to compare; the check is that they
    // return at all.
    encode16BitIntegerTo7BitArray(0x1234, nullptr);
    encode32BitIntegerTo7BitArray(0x12345678, nullptr);
    EXPECT_EQ(decode7BitArrayTo16BitInteger(nullptr), 0);
    EXPECT_EQ(decode7BitArrayTo32BitInteger(nullptr), 0u);
    EXPECT_EQ(encodeBinaryTo7BitArray(nullptr, 7, buffer, sizeof buffer), 0);
    EXPECT_EQ(encodeBinaryTo7BitArray(buffer, 7, nullptr, 16), 0);
    EXPECT_EQ(encodeStringTo7BitArray("text", nullptr, 16), 0);
    EXPECT_EQ(decode7BitArrayToBinary(nullptr, 8, buffer), 0);
    EXPECT_EQ(decode7BitArrayToBinary(buffer, 8, nullptr), 0);
    EXPECT_EQ(decode7BitArrayToString(nullptr, 8, reinterpret_cast<char*>(buffer)), 0);
    EXPECT_EQ(decode7BitArrayToString(buffer, 8, nullptr), 0);
    EXPECT_FALSE(checkDeviceNumber(nullptr));
    EXPECT_EQ(maskDeviceNumber(nullptr), nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], i + 1);
    // With nothing to read or write, NULL is no error.
    EXPECT_EQ(encodeBinaryTo7BitArray(nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(decode7BitArrayToBinary(nullptr, 0, nullptr), 0);
}

TEST(SevenBitCounts, EncodedCountStopsAtTheTopInsteadOfWrapping) {
    // Every started group of seven bytes adds one. 0xDFFFFFFB has 0x20000000 groups, giving
    // 0xFFFFFFFB; 0xE0000000 has as many, but its sum is 2^32, one more than the result can hold.
    EXPECT_EQ(getEncodedByteCount(0xDFFFFFFBu), 0xFFFFFFFBu);  // still fits
    EXPECT_EQ(getEncodedByteCount(0xE0000000u), UINT32_MAX);
    EXPECT_EQ(getEncodedByteCount(UINT32_MAX), UINT32_MAX);
}

}  // namespace

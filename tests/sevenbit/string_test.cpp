/*
 * Checks text stored in fixed-size fields, which use the block codec's groups. encodeField makes a
 * field and verifies its bounds; the tests then cover padding, cutting, bytes above 0x7F and the
 * decoder's missing terminator.
 */
#include "sevenbit/sevenbit.h"
#include <gtest/gtest.h>

#include "tests/sevenbit/untouched_byte.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encodeField(const char* text, uint16_t size) {
    Bytes out(size + 8u, kUntouched);
    // The encoder answers the field size, not the text length, even for null or empty text.
    EXPECT_EQ(encodeStringTo7BitArray(text, out.data(), size), size);
    for (std::size_t i = size; i < out.size(); ++i) {
        EXPECT_EQ(out[i], kUntouched) << "wrote past the field at " << i;
    }
    out.resize(size);
    return out;
}

TEST(SevenBitString, FillsTheWholeFieldZeroPadded) {
    Bytes expected(50, 0);
    // Index 0 is the group's high-bit byte, zero for ASCII, so the text starts at 1.
    expected[1] = 'a';
    expected[2] = 'b';
    expected[3] = 'c';
    EXPECT_EQ(encodeField("abc", 50), expected);

    EXPECT_EQ(encodeField(nullptr, 20), Bytes(20, 0));
    EXPECT_EQ(encodeField("", 20), Bytes(20, 0));
    EXPECT_EQ(encodeField("abc", 0), Bytes{});
}

TEST(SevenBitString, CutsTextThatDoesNotFitAtTheField) {
    // Six full groups hold 42 characters in 48 bytes; the last two bytes are a high-bit byte and
    // the 43rd character.
    const std::string fits(43, 'x');
    const std::string tooLong(44, 'x');

    const Bytes full = encodeField(fits.c_str(), 50);
    EXPECT_EQ(full[48], 0x00);  // the seventh group's high-bit byte
    EXPECT_EQ(full[49], 'x');

    // The 44th character has no room: same field as 43 characters.
    EXPECT_EQ(encodeField(tooLong.c_str(), 50), full);

    // Zero-filled because the decoder adds no terminator and the string below needs one.
    char decoded[64] = {};
    EXPECT_EQ(decode7BitArrayToString(full.data(), 50, decoded), 43);
    EXPECT_EQ(std::string(decoded), fits);

    // A field of 9 bytes ends on a lone high-bit byte.
    const Bytes nine = encodeField("ABCDEFGHIJ", 9);
    EXPECT_EQ(nine, (Bytes{0x00, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 0x00}));
}

TEST(SevenBitString, KeepsUtf8BytesWithBit7Set) {
    // The literal is split before the e, which would otherwise be read as another digit of the hex
    // escape.
    const char* text = "gr\xC3\xBC\xC3\x9F" "e";  // "grüße"
    const Bytes field = encodeField(text, 16);
    for (uint8_t b : field) {
        EXPECT_EQ(b & 0x80, 0);
    }
    char decoded[32] = {};
    // The seven text bytes fill the first group; the second is padding, whose decoded zeros end
    // the string.
    decode7BitArrayToString(field.data(), 16, decoded);
    EXPECT_STREQ(decoded, text);
}

TEST(SevenBitString, DecodeAddsNoTerminator) {
    const uint8_t encoded[] = {0x00, 'h', 'i'};
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(decode7BitArrayToString(encoded, 3, out), 2);
    EXPECT_EQ(out[0], 'h');
    EXPECT_EQ(out[1], 'i');
    EXPECT_EQ(out[2], '#');

    uint8_t binary[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(decode7BitArrayToBinary(encoded, 3, binary), 2);
    // Compares all four bytes, so the '#' bytes after the text must have survived in both buffers.
    EXPECT_EQ(0, std::memcmp(binary, out, sizeof out));
}

}  // namespace

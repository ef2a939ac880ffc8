/*
 * Checks the two helpers that work on the third byte of a message: one accepts or refuses it by
 * its low nibble, the other clears that nibble and leaves the rest of the message alone.
 */
#include "sevenbit/sevenbit.h"
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(SevenBitDeviceNumber, AcceptsDeviceNumbersZeroAndOne) {
    struct Case {
        uint8_t third;
        bool accepted;
    };
    // The high nibble plays no part: 0x71 passes because its low nibble is 1, 0x12 fails because
    // it is 2.
    const Case cases[] = {{0x00, true},  {0x01, true},  {0x10, true},  {0x11, true},
                          {0x71, true},  {0x02, false}, {0x0F, false}, {0x12, false},
                          {0x1E, false}, {0x08, false}};
    for (const auto& c : cases) {
        const uint8_t message[] = {0xF0, 0x00, c.third, 0x55};
        EXPECT_EQ(checkDeviceNumber(message), c.accepted) << std::hex << int{c.third};
    }
}

TEST(SevenBitDeviceNumber, MaskClearsTheLowNibbleOfTheThirdByteInPlace) {
    struct Case {
        uint8_t third;
        uint8_t masked;
    };
    const Case cases[] = {{0x01, 0x00}, {0x11, 0x10}, {0x20, 0x20}, {0x3F, 0x30}, {0xFF, 0xF0}};
    for (const auto& c : cases) {
        uint8_t message[] = {0xF0, 0x7E, c.third, 0x55};
        // The returned pointer must be the argument itself, so callers may use either.
        EXPECT_EQ(maskDeviceNumber(message), message);
        EXPECT_EQ(message[0], 0xF0);
        EXPECT_EQ(message[1], 0x7E);
        EXPECT_EQ(message[2], c.masked) << std::hex << int{c.third};
        EXPECT_EQ(message[3], 0x55);
    }
}

}  // namespace

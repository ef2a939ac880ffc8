// Exhaustive comparisons of the three block codec paths (word-at-a-time,
// AVX2 vector and AVX-512 VBMI) with the plain reference codec, and of the
// paths with each other: every length, every capacity, random data.
#include "sevenbit/block_paths.h"
#include "sevenbit/sevenbit.h"
#include <gtest/gtest.h>

#include "tests/sevenbit/untouched_byte.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tests/sevenbit/reference_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr std::size_t kGuard = 16;

Bytes randomBytes(std::mt19937& rng, std::size_t length) {
    Bytes bytes(length);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(rng());
    }
    return bytes;
}

bool guardUntouched(const Bytes& buffer, std::size_t from) {
    for (std::size_t i = from; i < buffer.size(); ++i) {
        if (buffer[i] != kUntouched) {
            return false;
        }
    }
    return true;
}

using sevenbit_paths::BlockPath;

class SevenBitBlockSweep : public testing::TestWithParam<BlockPath> {
 protected:
    void SetUp() override {
        if (GetParam() == BlockPath::Vector && !sevenbit_paths::hasVectorPath()) {
            GTEST_SKIP() << "this processor has no vector path";
        }
        if (GetParam() == BlockPath::Vbmi && !sevenbit_paths::hasVbmiPath()) {
            GTEST_SKIP() << "this processor has no VBMI path";
        }
    }
    uint16_t encode(const uint8_t* source, uint32_t length, uint8_t* out, uint16_t capacity) const {
        return sevenbit_paths::encodeBlock(GetParam(), source, length, out, capacity);
    }
    uint16_t decode(const uint8_t* encoded, uint16_t length, uint8_t* out) const {
        return sevenbit_paths::decodeBlock(GetParam(), encoded, length, out);
    }
};

TEST_P(SevenBitBlockSweep, RoundTripsEveryLength) {
    std::mt19937 rng(7);
    for (uint32_t length = 0; length <= 3000; ++length) {
        const Bytes source = randomBytes(rng, length);
        const uint32_t encodedLength = getEncodedByteCount(length);
        Bytes encoded(encodedLength);
        ASSERT_EQ(encode(source.data(), length, encoded.data(), static_cast<uint16_t>(encodedLength)),
                  encodedLength);
        Bytes decoded(length);
        ASSERT_EQ(decode(encoded.data(), static_cast<uint16_t>(encodedLength), decoded.data()), length);
        ASSERT_EQ(decoded, source) << "length " << length;
    }
}

// The reference encoding of source[0, length) cut at `capacity`, given the
// reference encoding without a cut. While at least seven source bytes and
// eight bytes of room are left every group is full, so the first
// min(length / 7, capacity / 8) groups are those of the uncut encoding; the
// reference codec encodes what follows. Keeps the reference cheap enough to
// run for every capacity.
uint16_t referenceEncodeCut(const Bytes& source, uint32_t length, const Bytes& uncut,
                            uint32_t capacity, uint8_t* out) {
    const uint32_t groups = std::min(length / 7, capacity / 8);
    if (groups != 0) {
        std::memcpy(out, uncut.data(), groups * 8);
    }
    return static_cast<uint16_t>(
        groups * 8 + sevenbit_reference::encode(source.data() + groups * 7, length - groups * 7,
                                                out + groups * 8,
                                                static_cast<uint16_t>(capacity - groups * 8)));
}

// Every length up to 3000 and every capacity from 0 to a few bytes beyond
// the encoded length. The cost grows with the cube of the longest length,
// so above kAllCapacitiesUpTo a length takes every capacity from 0 to 64,
// every capacity in the last three groups and beyond, and a stride through
// the rest.
TEST_P(SevenBitBlockSweep, EncodeMatchesReferenceForEveryCapacityCut) {
    std::mt19937 rng(11);
    constexpr uint32_t kMaxLength = 3000;
    constexpr uint32_t kAllCapacitiesUpTo = 500;
    Bytes fast;
    Bytes expected;
    Bytes uncut;
    for (uint32_t length = 0; length <= kMaxLength; ++length) {
        const Bytes source = randomBytes(rng, length);
        const uint32_t encodedLength = getEncodedByteCount(length);
        uncut.assign(encodedLength, 0);
        ASSERT_EQ(sevenbit_reference::encode(source.data(), length, uncut.data(),
                                             static_cast<uint16_t>(encodedLength)),
                  encodedLength);
        const uint32_t maxCapacity = encodedLength + 9;
        for (uint32_t capacity = 0; capacity <= maxCapacity; ++capacity) {
            const bool tested = length <= kAllCapacitiesUpTo || capacity <= 64 ||
                                capacity + 24 >= encodedLength || capacity % 331 == length % 331;
            if (!tested) {
                continue;
            }
            fast.assign(capacity + kGuard, kUntouched);
            expected.resize(capacity);
            const uint16_t cap = static_cast<uint16_t>(capacity);
            const uint16_t written = encode(source.data(), length, fast.data(), cap);
            const uint16_t expectedWritten =
                referenceEncodeCut(source, length, uncut, capacity, expected.data());
            ASSERT_EQ(written, expectedWritten) << "length " << length << " capacity " << capacity;
            ASSERT_EQ(written, std::min(capacity, encodedLength));
            ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + written, fast.begin()))
                << "length " << length << " capacity " << capacity;
            ASSERT_TRUE(guardUntouched(fast, written)) << "length " << length << " capacity " << capacity;
        }
    }
}

// Arbitrary bytes (bit 7 set anywhere) decode as the reference decodes
// them, into a buffer of exactly the decoded size.
TEST_P(SevenBitBlockSweep, DecodeMatchesReferenceOnArbitraryBytes) {
    std::mt19937 rng(13);
    for (uint32_t length = 0; length <= 3500; ++length) {
        const Bytes encoded = randomBytes(rng, length);
        const uint32_t decodedLength = getDecodedByteCount(length);
        Bytes fast(decodedLength + kGuard, kUntouched);
        Bytes reference(decodedLength + kGuard, kUntouched);
        const uint16_t len = static_cast<uint16_t>(length);
        ASSERT_EQ(decode(encoded.data(), len, fast.data()), decodedLength);
        ASSERT_EQ(sevenbit_reference::decode(encoded.data(), len, reference.data()), decodedLength);
        ASSERT_TRUE(guardUntouched(fast, decodedLength)) << "length " << length;
        ASSERT_EQ(fast, reference) << "length " << length;
    }
}

// The wider paths against the word path on blocks as long as the public
// functions take, where they run many steps.
TEST_P(SevenBitBlockSweep, AgreesWithTheWordPathOnLongBlocks) {
    std::mt19937 rng(17);
    for (const uint32_t length : {56000u, 57337u, 57344u}) {
        const Bytes source = randomBytes(rng, length);
        const uint16_t capacity = static_cast<uint16_t>(std::min<uint32_t>(getEncodedByteCount(length), 65535));
        Bytes scalar(capacity + kGuard, kUntouched);
        Bytes vector(capacity + kGuard, kUntouched);  // the path under test
        const uint16_t written =
            sevenbit_paths::encodeBlock(BlockPath::Scalar, source.data(), length, scalar.data(), capacity);
        ASSERT_EQ(encode(source.data(), length, vector.data(), capacity), written);
        ASSERT_EQ(vector, scalar) << "length " << length;
        Bytes scalarOut(length + kGuard, kUntouched);
        Bytes vectorOut(length + kGuard, kUntouched);
        const uint16_t produced = sevenbit_paths::decodeBlock(BlockPath::Scalar, vector.data(), written, scalarOut.data());
        ASSERT_EQ(decode(vector.data(), written, vectorOut.data()), produced);
        ASSERT_EQ(vectorOut, scalarOut) << "length " << length;
    }
}

TEST(SevenBitBlockPaths, ThePublicFunctionsUseTheWidestPath) {
    const BlockPath widest = sevenbit_paths::widestPath();
    EXPECT_EQ(widest == BlockPath::Vbmi, sevenbit_paths::hasVbmiPath());
    EXPECT_EQ(widest != BlockPath::Scalar, sevenbit_paths::hasVectorPath());
}

INSTANTIATE_TEST_SUITE_P(Paths, SevenBitBlockSweep,
                         testing::Values(BlockPath::Scalar, BlockPath::Vector, BlockPath::Vbmi),
                         [](const testing::TestParamInfo<BlockPath>& info) {
                             switch (info.param) {
                                 case BlockPath::Vector:
                                     return "Vector";
                                 case BlockPath::Vbmi:
                                     return "Vbmi";
                                 case BlockPath::Scalar:
                                     break;
                             }
                             return "Scalar";
                         });

}  // namespace

#include "transfer/engine/data_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <vector>

#include "sevenbit/sevenbit.h"
#include "tests/support/scratch_dir.h"
#include "transfer/engine/content_packer.h"
#include "transfer/engine/content_unpacker.h"

namespace carrow {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

Bytes encodeWhole(const Bytes& bytes) {
  Bytes encoded(getEncodedByteCount(static_cast<uint32_t>(bytes.size())));
  for (std::size_t in = 0, out = 0; in < bytes.size(); in += 7 * 4096) {
    const std::size_t n = std::min<std::size_t>(7 * 4096, bytes.size() - in);
    out += encodeBinaryTo7BitArray(bytes.data() + in, static_cast<uint32_t>(n), encoded.data() + out, 65535);
  }
  return encoded;
}

// Every packet's slice, for the sample and the project layouts and sizes
// that end on and off a group, equals that part of the whole encoding.
TEST(EncodedDataFile, EveryPacketSliceMatchesTheWholeEncoding) {
  testsupport::ScratchDir dir("data-file-test");
  struct Case {
    std::size_t decodedSize;
    uint32_t firstPacketExtra;
  };
  for (const Case c : {Case{0, 2}, Case{1, 2}, Case{2624, 2}, Case{10000, 2}, Case{70001, 2}, Case{30000, 162}}) {
    const Bytes data = randomBytes(c.decodedSize + 5, static_cast<unsigned>(c.decodedSize));  // longer than announced
    const auto path = dir.path() / "data";
    writeFile(path, data);
    const Bytes whole = encodeWhole(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.decodedSize)));
    EncodedDataFile file;
    ASSERT_TRUE(file.open(path.string(), static_cast<uint32_t>(c.decodedSize)));
    uint32_t covered = 0;
    for (uint32_t packet = 0;; ++packet) {
      const PacketSlice s = packetSlice(static_cast<uint32_t>(whole.size()), c.firstPacketExtra, packet);
      if (s.dataSize == 0) break;
      const auto chunk = file.slice(s.dataOffset, s.dataSize);
      ASSERT_TRUE(chunk) << chunk.message();
      ASSERT_TRUE(std::equal(chunk->begin(), chunk->end(), whole.begin() + s.dataOffset))
          << "size " << c.decodedSize << " packet " << packet;
      covered += s.dataSize;
    }
    EXPECT_EQ(covered, whole.size());
  }
}

TEST(EncodedDataFile, ShortMissingAndShrinkingFiles) {
  testsupport::ScratchDir dir("data-file-test");
  const auto path = dir.path() / "data";
  EncodedDataFile file;
  // Missing: empty, so only a piece of no data opens.
  EXPECT_TRUE(file.open((dir.path() / "none").string(), 0));
  EXPECT_FALSE(file.open((dir.path() / "none").string(), 1));
  // Shorter than announced.
  writeFile(path, randomBytes(100, 1));
  const Status shortOpen = file.open(path.string(), 101);
  EXPECT_FALSE(shortOpen);
  EXPECT_NE(shortOpen.message().find("shorter"), std::string::npos);
  // A directory is no data file.
  EXPECT_FALSE(file.open(dir.path().string(), 0));
  // Shrinks after opening: the next slice past the new end fails.
  writeFile(path, randomBytes(7000, 2));
  ASSERT_TRUE(file.open(path.string(), 7000));
  ASSERT_TRUE(file.slice(0, 800));
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  const auto late = file.slice(4000, 800);
  EXPECT_FALSE(late);
  EXPECT_NE(late.message().find("shrank"), std::string::npos);
}

// Encoded data fed in slices cut anywhere (inside a group, at its end,
// one byte at a time, slices of a packet's size) decodes to exactly the
// bytes of the whole encoding decoded at once, the short last group too.
TEST(SevenBitStreamDecoder, SlicesCutAnywhereDecodeLikeTheWhole) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{6}, std::size_t{7}, std::size_t{8},
                                 std::size_t{2624}, std::size_t{40000}}) {
    const Bytes data = randomBytes(size, static_cast<unsigned>(size) + 3);
    Bytes encoded(getEncodedByteCount(static_cast<uint32_t>(size)));
    size_t at = 0;
    for (size_t in = 0; in < size; in += 7 * 4096) {
      const size_t n = std::min<size_t>(7 * 4096, size - in);
      at += encodeBinaryTo7BitArray(data.data() + in, static_cast<uint32_t>(n), encoded.data() + at,
                                    static_cast<uint16_t>(std::min<size_t>(encoded.size() - at, 8 * 4096)));
    }
    ASSERT_EQ(at, encoded.size());
    ASSERT_EQ(decodeSevenBit(encoded), data);
    for (const std::size_t slice : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{13},
                                    std::size_t{2998}, std::size_t{70000}}) {
      SCOPED_TRACE(testing::Message() << size << " bytes in slices of " << slice);
      SevenBitStreamDecoder decoder;
      Bytes decoded;
      for (size_t in = 0; in < encoded.size(); in += slice) {
        const auto out = decoder.push(std::span(encoded).subspan(in, std::min(slice, encoded.size() - in)));
        decoded.insert(decoded.end(), out.begin(), out.end());
      }
      const auto rest = decoder.finish();
      decoded.insert(decoded.end(), rest.begin(), rest.end());
      EXPECT_EQ(decoded, data);
      // Ready for the next stream at once.
      const auto again = decoder.push(std::span(encoded).first(std::min<size_t>(16, encoded.size())));
      EXPECT_EQ(again.size(), std::min<size_t>(16, encoded.size()) / 8 * 7);
    }
  }
}

}  // namespace
}  // namespace carrow

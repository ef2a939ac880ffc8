// The libsndfile WAVE writer, read back by Python's wave module.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/audio_file/sndfile/audio_files.h"
#include "platform/audio_file/wave/wave_writer.h"
#include "tests/support/scratch_dir.h"
#include "tests/wifi/recording/stream_fixtures.h"
#include "tests/wifi/recording/wave_reader.h"

namespace {

using plat::audio_file::PcmFormat;
using plat::audio_file::SndfileAudioFiles;

// Checks WAVE output in two ways. The fixture's tests write real files through the libsndfile
// backend into a scratch directory and compare the format and bytes that a separate reader finds
// there. The last test gives the wave writer a sink in memory that keeps only the start of the
// file and its length, so the change from RIFF to RF64 can be read from the header without
// gigabytes on disk.
class SndfileWaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, which would otherwise build its
    // paths from an empty directory name.
    ASSERT_FALSE(dir_.empty());
  }
  testsupport::ScratchDir scratch_{"audio_file"};
  std::string dir_ = scratch_.str();
  SndfileAudioFiles files_;
};

TEST_F(SndfileWaveTest, WritesTheBytesUnchangedAndCompletesTheHeaderOnClose) {
  const std::string path = dir_ + "/take.wav";
  // The temporary stream closes at the end of this statement, so the old text is in the file
  // before createWave has to replace it.
  std::ofstream(path) << "an older file at the same path";
  std::string error;
  auto writer = files_.createWave(path, PcmFormat{44100, 2, 16}, &error);
  ASSERT_TRUE(writer) << error;
  recordingtest::Bytes all;
  for (unsigned i = 0; i < 5; ++i) {
    const recordingtest::Bytes body = recordingtest::pcmBody(4096, i);
    ASSERT_TRUE(writer->write(body.data(), body.size()));
    all.insert(all.end(), body.begin(), body.end());
  }
  // A frame is 2 channels of 2 bytes, so 6 bytes are one and a half frames; the refused write must
  // not change bytesWritten.
  EXPECT_FALSE(writer->write(all.data(), 6)) << "not a whole number of frames";
  EXPECT_EQ(writer->bytesWritten(), all.size());
  EXPECT_TRUE(writer->close());
  EXPECT_TRUE(writer->close());

  const auto wave = recordingtest::readWaveIndependently(path);
  recordingtest::expectRecordingFormat(wave);
  EXPECT_EQ(wave.data, all);
}

TEST_F(SndfileWaveTest, AFileThatCannotBeCreatedAnswersNullWithAReason) {
  std::string error;
  EXPECT_FALSE(files_.createWave(dir_ + "/no/such/dir/take.wav", PcmFormat{}, &error));
  EXPECT_FALSE(error.empty());
  // The directory exists this time, so the refusal has to come from the 12-bit format.
  EXPECT_FALSE(files_.createWave(dir_ + "/odd.wav", PcmFormat{44100, 2, 12}, &error));
}

}  // namespace

namespace {

// Keeps the first bytes written (the header) and counts the rest: a file of
// any size without the disk.
struct CountingSink final : plat::audio_file::ByteSink {
  std::vector<unsigned char> head = std::vector<unsigned char>(4096);
  std::uint64_t length = 0;
  bool closed = false;
  bool writeAt(std::uint64_t offset, const unsigned char* data, std::size_t n) override {
    for (std::size_t i = 0; i < n && offset + i < head.size(); ++i) head[offset + i] = data[i];
    // Takes the maximum because rewriting the header at a low offset must not shrink the length.
    length = std::max<std::uint64_t>(length, offset + n);
    return true;
  }
  void truncate(std::uint64_t to) override { length = to; }
  bool close() override { return closed = true; }
};

// The top byte is widened before its shift; as an int, 0x80 or more would reach the sign bit.
std::uint32_t le32(const unsigned char* at) { return at[0] | at[1] << 8 | at[2] << 16 | std::uint32_t(at[3]) << 24; }
std::uint64_t le64(const unsigned char* at) { return le32(at) | std::uint64_t(le32(at + 4)) << 32; }

TEST(WaveWriterTest, AFileBelow4GiBIsPlainPcmWaveAndOneAboveIsCompletedAsRf64) {
  struct Case {
    const char* name;
    std::uint64_t dataBytes;
    bool rf64;
  };
  // 0xFFFFFFFF - 72: the most data whose RIFF size still fits in 32 bits.
  const Case cases[] = {
      {"a normal take", 40960, false},
      {"just below the limit", 0xFFFFFFFFull - 72 - 3, false},
      {"past 4 GiB (6 h 46 min)", 0x100000000ull + 4096, true},
  };
  const std::vector<unsigned char> chunk(1 << 20, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_unique<CountingSink>();
    CountingSink& counted = *sink;
    std::string error;
    auto writer = plat::audio_file::makeWaveWriter(std::move(sink), PcmFormat{44100, 2, 16}, &error);
    ASSERT_TRUE(writer) << error;
    // Rounds down to whole 4-byte frames. The limit of 4294967223 bytes leaves 4294967220, exactly
    // the second case, whose RIFF size is then 4294967292.
    for (std::uint64_t left = c.dataBytes - c.dataBytes % 4; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      ASSERT_TRUE(writer->write(chunk.data(), n));
      left -= n;
    }
    ASSERT_TRUE(writer->close());
    const std::uint64_t data = c.dataBytes - c.dataBytes % 4;
    const unsigned char* h = counted.head.data();
    EXPECT_TRUE(counted.closed);
    EXPECT_EQ(counted.length, 80 + data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 8), 4), "WAVE");
    // The format tag has only 16 bits; unmasked, the channel count behind it would make this
    // 0x00020001.
    EXPECT_EQ(le32(h + 56) & 0xFFFF, 1u) << "WAVE_FORMAT_PCM";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 72), 4), "data");
    if (c.rf64) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "RF64");
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 12), 4), "ds64");
      // In RF64, all ones in a 32-bit size field send the reader to the 64-bit value in ds64.
      EXPECT_EQ(le32(h + 4), 0xFFFFFFFFu);
      EXPECT_EQ(le64(h + 20), 72 + data) << "the RIFF size";
      EXPECT_EQ(le64(h + 28), data) << "the data size";
      EXPECT_EQ(le64(h + 36), data / 4) << "the frames";
      EXPECT_EQ(le32(h + 76), 0xFFFFFFFFu);
    } else {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "RIFF");
      // JUNK holds the place that ds64 takes in a long file, so the audio starts at byte 80 either
      // way.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 12), 4), "JUNK");
      EXPECT_EQ(le32(h + 4), 72 + data);
      EXPECT_EQ(le32(h + 76), data);
    }
  }
}

}  // namespace

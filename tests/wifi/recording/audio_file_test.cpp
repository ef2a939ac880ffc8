// The libsndfile WAVE writer, read back by Python's wave module.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/audio_file/sndfile/audio_files.h"
#include "tests/support/scratch_dir.h"
#include "tests/wifi/recording/stream_fixtures.h"
#include "tests/wifi/recording/wave_reader.h"

namespace {

using plat::audio_file::PcmFormat;
using plat::audio_file::SndfileAudioFiles;

class SndfileWaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
  }
  testsupport::ScratchDir scratch_{"audio_file"};
  // Initialised from scratch_, so it must stay declared after it.
  std::string dir_ = scratch_.str();
  SndfileAudioFiles files_;
};

TEST_F(SndfileWaveTest, WritesTheBytesUnchangedAndCompletesTheHeaderOnClose) {
  const std::string path = dir_ + "/take.wav";
  // createWave must replace this file completely; text left over from it would spoil the header or
  // the data read back below.
  std::ofstream(path) << "an older file at the same path";
  std::string error;
  auto writer = files_.createWave(path, PcmFormat{44100, 2, 16}, &error);
  ASSERT_TRUE(writer) << error;
  recordingtest::Bytes all;
  // Five bodies of 4096 bytes make 20480 bytes, or 5120 frames of 4 bytes.
  for (unsigned i = 0; i < 5; ++i) {
    const recordingtest::Bytes body = recordingtest::pcmBody(4096, i);
    ASSERT_TRUE(writer->write(body.data(), body.size()));
    all.insert(all.end(), body.begin(), body.end());
  }
  // Two 16-bit channels make a frame of 4 bytes, so 6 bytes are one and a half frames. The write
  // is refused whole, and the count below stays at 20480.
  EXPECT_FALSE(writer->write(all.data(), 6)) << "not a whole number of frames";
  EXPECT_EQ(writer->bytesWritten(), all.size());
  EXPECT_TRUE(writer->close());
  // Closing again must also answer true.
  EXPECT_TRUE(writer->close());

  const auto wave = recordingtest::readWaveIndependently(path);
  recordingtest::expectRecordingFormat(wave);
  EXPECT_EQ(wave.data, all);
}

TEST_F(SndfileWaveTest, AFileThatCannotBeCreatedAnswersNullWithAReason) {
  std::string error;
  EXPECT_FALSE(files_.createWave(dir_ + "/no/such/dir/take.wav", PcmFormat{}, &error));
  EXPECT_FALSE(error.empty());
  // The directory exists this time, so it is the 12-bit sample size that is refused.
  EXPECT_FALSE(files_.createWave(dir_ + "/odd.wav", PcmFormat{44100, 2, 12}, &error));
}

}  // namespace

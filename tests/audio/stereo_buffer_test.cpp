// The stereo buffer in which a captured block travels.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "audio/stereo_audio_buffer.h"

namespace {

using whistan::StereoAudioBuffer;
using whistan::StereoChannel;

// Drives the stereo buffer through both of its conversions, its in-place writes and its fatal
// checks. A ramp of distinct samples goes in as interleaved left/right frames, is read channel by
// channel and is joined again, so a swapped or shifted sample shows up.
std::vector<float> counting(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

TEST(StereoAudioBufferTest, SplitsInterleavedFramesAndJoinsThemAgain) {
  struct Case {
    std::size_t bytes;
    std::size_t frames;
  };
  for (const Case c : {Case{32768, 4096}, Case{8, 1}, Case{0, 0}}) {
    SCOPED_TRACE(c.bytes);
    // A sample takes 4 bytes and a frame two samples: 32768 bytes give 8192 floats and 4096
    // frames.
    const std::vector<float> interleaved = counting(c.bytes / 4);
    StereoAudioBuffer buffer(interleaved.data(), c.bytes);
    ASSERT_EQ(buffer.sampleSize(), c.frames);
    for (std::size_t i = 0; i < c.frames; ++i) {
      ASSERT_EQ(buffer(StereoChannel::left, i), interleaved[2 * i]);
      ASSERT_EQ(buffer(StereoChannel::right, i), interleaved[2 * i + 1]);
    }
    // Prefilled with -1, which the ramp never contains, so a sample left unwritten fails the
    // comparison.
    std::vector<float> back(c.frames * 2, -1.0f);
    buffer.copyAsInterleavedFloatLR(back.data());
    EXPECT_EQ(back, interleaved);
  }
}

TEST(StereoAudioBufferTest, ChannelsAreWrittenInPlaceAndThroughTheLentCopies) {
  StereoAudioBuffer buffer(3);
  for (StereoChannel channel : whistan::kStereoChannels) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(buffer(channel, i), 0.0f);
  }
  buffer(StereoChannel::right, 2) = 5.0f;
  buffer.nonInterleavedLR([](float* left, float* right) {
    left[0] = 1.0f;
    right[2] += 1.0f;
  });
  auto frames = [](const StereoAudioBuffer& b) {
    std::vector<float> v(2 * b.sampleSize());
    b.copyAsInterleavedFloatLR(v.data());
    return v;
  };
  EXPECT_EQ(frames(buffer), (std::vector<float>{1, 0, 0, 0, 0, 6}));
  // Copied before the original is cleared: the last check fails if the two share storage.
  const StereoAudioBuffer copy = buffer;
  buffer.initializeWithZero();
  EXPECT_EQ(frames(buffer), (std::vector<float>(6, 0.0f)));
  EXPECT_EQ(frames(copy), (std::vector<float>{1, 0, 0, 0, 0, 6}));
}

TEST(StereoAudioBufferDeathTest, MisuseStopsTheProgramWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<float> samples = counting(4);
  // 12 bytes are three floats, one and a half stereo frames.
  EXPECT_DEATH(StereoAudioBuffer(samples.data(), 12), "Float, Stereo");
  StereoAudioBuffer buffer(2);
  EXPECT_DEATH(buffer(StereoChannel::left, 2), "領域外へのアクセスです");
}

}  // namespace

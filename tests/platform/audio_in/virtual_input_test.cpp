// The virtual audio input on its own: files of any channel count played as
// stereo, speeds on the runtime's clock, the end of an input, and devices
// replaced by id.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/audio_in/virtual/audio_input.h"
#include "platform/runtime/clock.h"
#include "tests/support/scratch_dir.h"

namespace {

using plat::audio_in::VirtualAudioInput;

// At the 44100 Hz that writeFile sets, one block lasts 4096 / 44100 s, about 92.9 ms.
constexpr std::size_t kBlock = 4096;

// What a stream delivered.
struct Blocks {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<float> samples;
  std::vector<std::size_t> frames;

  // The handler captures this, so a Blocks has to outlive the stream it is handed to; the tests
  // declare it before the stream for that reason.
  plat::audio_in::BlockHandler handler() {
    return [this](const float* s, std::size_t n, double) {
      std::lock_guard lock(mutex);
      // n counts frames and the samples are interleaved stereo, so a block holds 2 * n floats.
      samples.insert(samples.end(), s, s + 2 * n);
      frames.push_back(n);
      changed.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

// A failed ASSERT_NE leaves only this function, not the test that called it.
void writeFile(const std::string& path, int channels, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = channels;
  // Float samples are stored without rounding to integers, so the test can compare them with
  // ASSERT_FLOAT_EQ.
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(file);
}

TEST(VirtualInputTest, AFileOfAnyChannelCountIsPlayedAsStereoToItsEnd) {
  testsupport::ScratchDir dir{"virtual-input"};
  // One full block and a short one: 4106 frames have to arrive as 4096 and then 10.
  const std::size_t frames = kBlock + 10;
  struct Case {
    int channels;
    float (*left)(std::size_t);
    float (*right)(std::size_t);
  };
  // Mono is expected on both sides, and of three channels only the first two are expected: the
  // third, offset by 0.2, must not be mixed in.
  const Case cases[] = {
      {1, [](std::size_t i) { return i * 1e-5f; }, [](std::size_t i) { return i * 1e-5f; }},
      {2, [](std::size_t i) { return i * 1e-5f; }, [](std::size_t i) { return i * 1e-5f + 0.1f; }},
      {3, [](std::size_t i) { return i * 1e-5f; }, [](std::size_t i) { return i * 1e-5f + 0.1f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    std::vector<float> file(frames * c.channels);
    for (std::size_t i = 0; i < frames; ++i) {
      // The ramp reaches only 4105 * 1e-5, about 0.041, which is less than the 0.1 between
      // channels, so swapped channels or shifted frames both show up as wrong values.
      for (int ch = 0; ch < c.channels; ++ch) file[i * c.channels + ch] = i * 1e-5f + 0.1f * ch;
    }
    const std::string path = dir.str("in" + std::to_string(c.channels) + ".wav");
    writeFile(path, c.channels, file);

    auto input = std::make_shared<VirtualAudioInput>();
    std::string error;
    ASSERT_TRUE(input->addFile({.name = "File", .id = "file"}, path, 0, &error)) << error;
    Blocks blocks;
    auto stream = input->open("file", {}, blocks.handler(), {}, &error);
    ASSERT_TRUE(stream) << error;
    ASSERT_TRUE(stream->start(&error));
    ASSERT_TRUE(input->waitForEndedInputs(1, std::chrono::seconds(10)));
    EXPECT_TRUE(stream->stop());
    // Read without the mutex, which relies on no handler running once stop() has returned.
    EXPECT_EQ(blocks.frames, (std::vector<std::size_t>{kBlock, 10}));
    ASSERT_EQ(blocks.samples.size(), 2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
      ASSERT_FLOAT_EQ(blocks.samples[2 * i], c.left(i)) << i;
      ASSERT_FLOAT_EQ(blocks.samples[2 * i + 1], c.right(i)) << i;
    }
  }
  auto input = std::make_shared<VirtualAudioInput>();
  std::string error;
  EXPECT_FALSE(input->addFile({}, dir.str("missing.wav"), 0, &error));
  EXPECT_FALSE(error.empty());
}

TEST(VirtualInputTest, SpeedDividesTheTimeBetweenBlocks) {
  auto clock = std::make_shared<plat::ManualClock>();
  plat::setClockForTesting(clock);
  auto input = std::make_shared<VirtualAudioInput>();
  // Ten blocks, far more than the test plays, so that the stop below comes before the end of the
  // input.
  input->addSignal({}, std::vector<float>(2 * 10 * kBlock, 0.5f), 2.0);
  Blocks blocks;
  std::string error;
  auto stream = input->open("", {}, blocks.handler(), {}, &error);
  ASSERT_TRUE(stream && stream->start(&error)) << error;
  // At twice real time a block of 92.9 ms comes every 46.4 ms.
  while (clock->pendingAlarms() == 0) std::this_thread::yield();
  // The loop above waits until an alarm is pending, since time moved on before that would not
  // count towards the first block. 46 ms is just short of the 46.4 ms due.
  clock->advance(std::chrono::milliseconds(46));
  EXPECT_EQ(blocks.count(), 0u);
  // Now 46.5 ms in all, just past the due time of the first block and far from the second at 92.9
  // ms.
  clock->advance(std::chrono::microseconds(500));
  {
    std::unique_lock lock(blocks.mutex);
    // The block comes from another thread, hence the wait in real time. The predicate reads frames
    // directly because count() would lock the mutex already held here.
    EXPECT_TRUE(blocks.changed.wait_for(lock, std::chrono::seconds(10), [&] { return blocks.frames.size() == 1; }));
  }
  EXPECT_TRUE(stream->stop());
  // Only the stop that ends a running stream answers true.
  EXPECT_FALSE(stream->stop());
  EXPECT_EQ(input->runningStreams(), 0u);
  EXPECT_EQ(input->endedInputs(), 0u) << "stopped before its end";
  // A stopped stream still counts as open until it is destroyed.
  stream.reset();
  EXPECT_EQ(input->openStreams(), 0u);
  // Takes the manual clock out again, so that later tests do not wait on a time nobody advances.
  plat::setClockForTesting(nullptr);
}

TEST(VirtualInputTest, DevicesAreListedInOrderAndReplacedById) {
  auto input = std::make_shared<VirtualAudioInput>();
  input->addSignal({.name = "A", .id = "a"}, {}, 0);
  input->addSignal({.name = "Out", .id = "out", .captures = false}, {}, 0);
  input->addSignal({.name = "B", .id = "b"}, {}, 0);
  // The same id as the first device: the new entry takes over its place at the front instead of
  // going to the end.
  input->addSignal({.name = "A again", .id = "a"}, {}, 0);
  std::vector<std::string> names;
  for (const auto& d : input->inputDevices()) names.push_back(d.name + "=" + d.id);
  EXPECT_EQ(names, (std::vector<std::string>{"A again=a", "B=b"}));
  EXPECT_EQ(input->defaultInputName(), "A again");
  std::string error;
  // A device that does not capture is neither listed nor can it be opened as an input.
  EXPECT_FALSE(input->open("out", {}, [](const float*, std::size_t, double) {}, {}, &error));
  input->setDefaultDevice("b");
  EXPECT_EQ(input->defaultInputName(), "B");
  EXPECT_TRUE(input->removeDevice("b"));
  // Removing the chosen default does not fall back to the device still listed, "A again".
  EXPECT_EQ(input->defaultInputName(), "");
  EXPECT_FALSE(input->removeDevice("b"));
}

}  // namespace

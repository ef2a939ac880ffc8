// libwhistan's exported functions on the virtual input: recording files
// read back with libsndfile, sampling, device choice, and the faults that
// the recorder and the input must not have.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/audio/audio_test_support.h"
#include "tests/support/scratch_dir.h"
#include "platform/audio_file/audio_file.h"
#include "platform/audio_file/sndfile/audio_files.h"
#include "platform/audio_file/virtual/audio_files.h"
#include "platform/audio_in/virtual/audio_input.h"
#include "platform/runtime/clock.h"
#include <whistan.h>

namespace {

using audiotest::Flag;
using audiotest::knownSignal;
using audiotest::LogLines;
using audiotest::readBack;
using audiotest::Sampled;
using plat::audio_in::VirtualAudioInput;
using plat::audio_in::VirtualDevice;

// Frames the virtual input gives per block. A full block is 2 * 4096 = 8192 interleaved floats and
// lasts 92.9 ms at 44100 Hz, so sizes compared with sample counts are written as 2 * kBlock.
constexpr std::size_t kBlock = 4096;

// A finite signal on a device of the virtual input; ended is set once the
// input has given its last frame.
void addFinite(VirtualAudioInput& input, const VirtualDevice& device, std::vector<float> samples, double speed,
               std::shared_ptr<Flag> ended) {
  // The generator is called long after this function has returned, so it shares ownership of the
  // samples and of the flag.
  auto data = std::make_shared<std::vector<float>>(std::move(samples));
  input.addGenerator(
      device,
      [data, ended](std::uint64_t first, float* out, std::size_t frames) {
        const std::size_t total = data->size() / 2;
        // The test against total keeps the unsigned subtraction from wrapping. With 14336 frames,
        // the call at 12288 gets min(4096, 2048) = 2048, a short block.
        const std::size_t n = first >= total ? 0 : std::min(frames, total - first);
        std::copy(data->begin() + first * 2, data->begin() + (first + n) * 2, out);
        // A signal of whole blocks ends one call later: with five blocks the fifth call is still
        // full, and the sixth, at frame 20480, gives 0 and sets the flag. The flag rises before
        // the count is returned, so a waiter may wake while the last block is still on its way;
        // the tests count on the stop to deliver it.
        if (n < frames) ended->set();
        return n;
      },
      speed);
}

// Endless silence at full speed on the default device.
void addEndless(VirtualAudioInput& input) {
  // A full count every time means the signal has no end, so only a stop ends an input that plays
  // it. The last argument is the speed: 0 does not wait for the clock, 1.0 plays in real time.
  input.addGenerator({}, [](std::uint64_t, float* out, std::size_t frames) {
    std::fill(out, out + 2 * frames, 0.0f);
    return frames;
  }, 0);
}

// Runs each test against its own virtual input, installed for the whole process. The library's
// device, callback and recording outlive a test as well, so they are reset through the exported
// functions.
class WhistanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::audio_in::setAudioInputForTesting(input_);
    // The sampled data belongs to the process, so blocks from an earlier test would otherwise
    // count in this one.
    Sampled::instance().clear();
  }
  // Some tests end with an input still running. The library has to let go of it first, through the
  // three calls below; then the stream count is checked, and only then is the test's input taken
  // out.
  void TearDown() override {
    WhistanStopRecording();
    WhistanSetSamplingCallback(nullptr);
    WhistanStartWithDevice(nullptr);
    EXPECT_EQ(input_->runningStreams(), 0u);
    plat::audio_in::setAudioInputForTesting(nullptr);
    plat::audio_file::setAudioFilesForTesting(nullptr);
  }

  // The default device plays signal at full speed; answers its end.
  std::shared_ptr<Flag> playFinite(std::vector<float> signal, const VirtualDevice& device = {}) {
    // Calling this again for the same device gives the next input the new signal, which tests that
    // record more than once rely on.
    auto ended = std::make_shared<Flag>();
    addFinite(*input_, device, std::move(signal), 0, ended);
    return ended;
  }

  std::shared_ptr<VirtualAudioInput> input_ = std::make_shared<VirtualAudioInput>();
  testsupport::ScratchDir dir_{"whistan"};
};

TEST_F(WhistanTest, ARecordingHoldsTheInputFromItsFirstFrameToItsLast) {
  // Three and a half blocks: the first block comes at once, so a file opened
  // only after the input started would miss it; the last one is short.
  const std::vector<float> signal = knownSignal(3 * kBlock + kBlock / 2);
  auto ended = playFinite(signal);
  const std::string path = dir_.str("take.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  ASSERT_TRUE(ended->wait());
  WhistanStopRecording();
  EXPECT_FALSE(WhistanRecordingFailed());

  // The file is read only after the stop, which is what completes it.
  const auto file = readBack(path);
  ASSERT_TRUE(file.read);
  // Written as RF64 and kept as a plain RIFF WAVE file below 4 GiB
  // (WAVE_FORMAT_EXTENSIBLE, which libsndfile reads back as WAVEX).
  EXPECT_EQ(file.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  EXPECT_EQ(audiotest::fileStart(path), "RIFF");
  EXPECT_EQ(file.channels, 2);
  EXPECT_EQ(file.sampleRate, 44100);
  // Float samples in a float file lose nothing, so the comparison is exact: 14336 frames, 28672
  // values.
  EXPECT_EQ(file.samples, signal);
}

// Records the same signal once per extension and compares what libsndfile finds. The upper-case
// WAV shows that case does not matter. One full block and one of 100 frames go into each file.
TEST_F(WhistanTest, TheContainerFollowsTheExtension) {
  struct Case {
    const char* name;
    int format;
    bool exact;
  };
  // FLAC holds integers, so its samples come back rounded to 24 bits, a step of about 1.2e-7, and
  // are compared within 1e-6. The signal stays within 0.75 of zero, so nothing is clipped.
  const Case cases[] = {
      {"take.WAV", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, true},   {"take.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, true},
      {"take.aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, true},  {"take.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, true},
      {"take.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, true},   {"take.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, false},
  };
  const std::vector<float> signal = knownSignal(kBlock + 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ended = playFinite(signal);
    const std::string path = dir_.str(c.name);
    ASSERT_TRUE(WhistanStartRecording(path.c_str()));
    ASSERT_TRUE(ended->wait());
    WhistanStopRecording();
    const auto file = readBack(path);
    ASSERT_TRUE(file.read);
    EXPECT_EQ(file.format, c.format);
    // Asserted, not just expected, because the loop below indexes both vectors by the signal's
    // size.
    ASSERT_EQ(file.samples.size(), signal.size());
    if (c.exact) {
      EXPECT_EQ(file.samples, signal);
    } else {
      for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(file.samples[i], signal[i], 1e-6) << i;
    }
  }
}

TEST_F(WhistanTest, PathsThatNameNoFileAreRefusedWithALine) {
  // With a device ready to play, a refusal can only come from the path.
  playFinite(knownSignal(kBlock));
  LogLines log;
  EXPECT_FALSE(WhistanStartRecording(nullptr));
  EXPECT_TRUE(log.contains("### filePath is nil : (null)"));
  // These bytes are not valid UTF-8, and such a path is reported like a null one. The empty path
  // below is valid text and gets a different line.
  EXPECT_FALSE(WhistanStartRecording("\xff\xfe.wav"));
  EXPECT_TRUE(log.contains("### filePath is nil : "));
  EXPECT_FALSE(WhistanStartRecording(""));
  EXPECT_TRUE(log.contains("### fileURL is nil : "));

  // Three separate reasons: an unknown extension, no extension, and a known type that cannot hold
  // this format. None may leave a file behind.
  for (const char* name : {"take.xyz", "take", "take.htk"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.str(name);
    EXPECT_FALSE(WhistanStartRecording(path.c_str()));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_TRUE(log.contains("knows no file type for the extension \"xyz\""));
  EXPECT_TRUE(log.contains("has no extension"));
  EXPECT_TRUE(log.contains("cannot hold 2 channels at 44100 Hz"));
  EXPECT_FALSE(WhistanStartRecording(dir_.str("no/such/dir/take.wav").c_str()));
  EXPECT_EQ(input_->openStreams(), 0u) << "no input is started for a file that cannot be made";
}

TEST_F(WhistanTest, StopWritesEveryBlockQueuedBeforeItThenCloses) {
  // Every write waits until the stop is on its way, and then takes a while
  // (a slow disk), so at the stop the blocks still wait in the write queue.
  struct GatedFiles final : plat::audio_file::AudioFiles {
    plat::audio_file::SndfileAudioFiles real;
    // Shared by the factory and the writers it makes, so the test can open the gate for a writer
    // that the recorder owns.
    std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<plat::audio_file::AudioFileWriter> createWave(const std::string&,
                                                                  const plat::audio_file::PcmFormat&,
                                                                  std::string*) override {
      return nullptr;
    }
    std::unique_ptr<plat::audio_file::FloatFileWriter> createFloat(const std::string& path,
                                                                   const plat::audio_file::FloatFormat& format,
                                                                   std::string* error) override {
      struct Gated final : plat::audio_file::FloatFileWriter {
        std::unique_ptr<plat::audio_file::FloatFileWriter> inner;
        std::shared_ptr<std::atomic<bool>> open;
        bool write(const float* samples, std::size_t frames) override {
          // Blocks while the value is false and returns at once when it is already true, so only
          // writes begun before the gate opens wait here.
          open->wait(false);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return inner->write(samples, frames);
        }
        bool close() override { return inner->close(); }
        std::size_t framesWritten() const override { return inner->framesWritten(); }
        const plat::audio_file::Container& container() const override { return inner->container(); }
      };
      auto gated = std::make_unique<Gated>();
      // The real writer is made first, so a path that cannot be created still gives null and the
      // real error text.
      gated->inner = real.createFloat(path, format, error);
      gated->open = open;
      if (!gated->inner) return nullptr;
      return gated;
    }
    std::unique_ptr<plat::audio_file::FloatFileReader> openForReading(const std::string& path,
                                                                      std::string* error) override {
      return real.openForReading(path, error);
    }
    bool remove(const std::string& path, std::string* error) override { return real.remove(path, error); }
    bool rename(const std::string& from, const std::string& to, std::string* error) override {
      return real.rename(from, to, error);
    }
  };
  auto files = std::make_shared<GatedFiles>();
  plat::audio_file::setAudioFilesForTesting(files);

  // Twelve blocks are played while the first write is held. The end can only be reached if writing
  // does not hold up the capture; otherwise the wait below would time out.
  const std::vector<float> signal = knownSignal(12 * kBlock);
  auto ended = playFinite(signal);
  const std::string path = dir_.str("queued.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  ASSERT_TRUE(ended->wait());
  // The gate must open before the stop: the stop waits for the queued writes, and with the gate
  // shut they would never finish. The notify wakes a write already waiting.
  files->open->store(true);
  files->open->notify_all();
  WhistanStopRecording();
  EXPECT_EQ(readBack(path).samples, signal);
}

TEST_F(WhistanTest, AFailedWriteEndsTheRecordingAndIsReported) {
  auto files = std::make_shared<plat::audio_file::VirtualAudioFiles>();
  plat::audio_file::setAudioFilesForTesting(files);
  // Two writes of one block each succeed and the third fails, hence the 8192 frames in the log
  // line and the two blocks in the file.
  files->failWritesAfter(2);
  auto ended = playFinite(knownSignal(10 * kBlock));
  LogLines log;
  ASSERT_TRUE(WhistanStartRecording("/virtual/take.wav"));
  // The input still plays to its end after the failed write; the failure is read after the stop.
  ASSERT_TRUE(ended->wait());
  WhistanStopRecording();
  EXPECT_TRUE(WhistanRecordingFailed());
  EXPECT_TRUE(log.contains("### Recorder: writing /virtual/take.wav failed after 8192 frames"));
  const auto file = files->file("/virtual/take.wav");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->closed) << "the file is completed with what was written";
  EXPECT_EQ(file->samples, knownSignal(2 * kBlock));

  // The next recording starts clean.
  playFinite(knownSignal(kBlock));
  // Lets the next recording's writes through, so the check below sees only whether the start
  // cleared the earlier failure.
  files->failWritesAfter(1000);
  ASSERT_TRUE(WhistanStartRecording("/virtual/next.wav"));
  EXPECT_FALSE(WhistanRecordingFailed());
}

TEST_F(WhistanTest, StartAndImmediateStopLeavesNoFile) {
  // In real time on a clock that does not move, no block is captured.
  auto clock = std::make_shared<plat::ManualClock>();
  plat::setClockForTesting(clock);
  auto ended = std::make_shared<Flag>();
  addFinite(*input_, {}, knownSignal(4 * kBlock), 1.0, ended);
  const std::string path = dir_.str("empty.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  EXPECT_TRUE(std::filesystem::exists(path)) << "the file is there once the start has returned";
  // Nothing was captured, so the stop removes the file, and this does not count as a failure.
  WhistanStopRecording();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(WhistanRecordingFailed());
  // TearDown does not touch the clock, so a test that installs one takes it out itself, after its
  // input has stopped.
  plat::setClockForTesting(nullptr);
}

TEST_F(WhistanTest, InRealTimeABlockArrivesWhenItsLastFrameWouldHaveBeenCaptured) {
  auto clock = std::make_shared<plat::ManualClock>();
  plat::setClockForTesting(clock);
  auto ended = std::make_shared<Flag>();
  addFinite(*input_, {}, knownSignal(3 * kBlock), 1.0, ended);
  WhistanSetSamplingCallback(&Sampled::callback);
  WhistanStartSamplingRecording();
  // 4096 frames at 44100 Hz take 92.9 ms.
  while (clock->pendingAlarms() == 0) std::this_thread::yield();
  // The loop above waits until the capture has set its alarm; moving the clock earlier could shift
  // the block's due time. At 92 ms the block is not yet due, at 93 ms it is.
  clock->advance(std::chrono::milliseconds(92));
  EXPECT_EQ(Sampled::instance().size(), 0u);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Sampled::instance().waitForSamples(2 * kBlock));
  WhistanStopSamplingRecording();
  // Exactly one block: the second would be due at 185.8 ms and the clock stands at 93.
  EXPECT_EQ(Sampled::instance().size(), 2 * kBlock);
  plat::setClockForTesting(nullptr);
}

TEST_F(WhistanTest, SamplingHandsEveryBlockOnInOrderAsInterleavedFloats) {
  const std::vector<float> signal = knownSignal(5 * kBlock);
  auto ended = playFinite(signal);
  WhistanSetSamplingCallback(&Sampled::callback);
  WhistanStartSamplingRecording();
  ASSERT_TRUE(ended->wait());
  WhistanStopSamplingRecording();
  // Once the stop has returned, no callback is still running.
  Sampled& s = Sampled::instance();
  // The vectors are read directly, so the lock is held to the end of the test. size() and
  // waitForSamples() take the same mutex and would deadlock here.
  std::lock_guard lock(s.mutex);
  // Counts are in floats, sample times in frames: each block has 8192 values but moves the time on
  // by 4096. The empty read that ends the signal causes no callback.
  EXPECT_EQ(s.counts, std::vector<int>(5, 8192));
  EXPECT_EQ(s.sampleTimes, (std::vector<double>{0, 4096, 8192, 12288, 16384}));
  EXPECT_EQ(s.samples, signal);
}

TEST_F(WhistanTest, AStartOfARunningInputIsRefused) {
  addEndless(*input_);
  WhistanSetSamplingCallback(&Sampled::callback);
  WhistanStartSamplingRecording();
  // Installed after the first start, so the line looked for can only come from the second.
  LogLines log;
  WhistanStartSamplingRecording();
  EXPECT_TRUE(log.contains("### SystemAudioIn::startInput failed"));
  EXPECT_EQ(input_->openStreams(), 1u) << "the second start opened nothing";
  WhistanStopSamplingRecording();
  EXPECT_EQ(input_->openStreams(), 0u);
  // A stopped input starts again.
  WhistanStartSamplingRecording();
  EXPECT_EQ(input_->runningStreams(), 1u);
}

TEST_F(WhistanTest, AFailedStartReleasesWhatItCreated) {
  struct Case {
    const char* name;
    void (VirtualAudioInput::*fail)(const std::string&);
  };
  for (const Case& c : {Case{"open", &VirtualAudioInput::failOpening}, Case{"start", &VirtualAudioInput::failStarting}}) {
    SCOPED_TRACE(c.name);
    // A new input for each case, so a failure set for one does not carry over. The fixture's input
    // is never started here, so the stream count is checked on this one.
    auto input = std::make_shared<VirtualAudioInput>();
    plat::audio_in::setAudioInputForTesting(input);
    input->addSignal({}, knownSignal(kBlock), 0);
    (input.get()->*c.fail)("virtual");
    LogLines log;
    const std::string path = dir_.str(std::string("failed-") + c.name + ".wav");
    EXPECT_FALSE(WhistanStartRecording(path.c_str()));
    EXPECT_TRUE(log.contains("### SystemAudioIn::startInput failed"));
    // In the start case a stream had already been opened and has to be closed again.
    EXPECT_EQ(input->openStreams(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the file made for it is removed";
    WhistanStopRecording();  // nothing to stop
  }
}

TEST_F(WhistanTest, ReplacingAnInputStopsAndReleasesIt) {
  addEndless(*input_);
  WhistanSetSamplingCallback(&Sampled::callback);
  WhistanStartSamplingRecording();
  ASSERT_EQ(input_->runningStreams(), 1u);
  // Setting even the same callback releases the sampling input, and it does not restart by itself.
  // Choosing a device does the same.
  WhistanSetSamplingCallback(&Sampled::callback);
  EXPECT_EQ(input_->openStreams(), 0u);
  WhistanStartSamplingRecording();
  ASSERT_EQ(input_->runningStreams(), 1u);
  WhistanStartWithDevice("Virtual Input");
  EXPECT_EQ(input_->openStreams(), 0u);
  WhistanStartSamplingRecording();
  const std::string path = dir_.str("replaced.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  EXPECT_EQ(input_->runningStreams(), 1u) << "only the recording's input runs";
}

TEST_F(WhistanTest, TheDeviceIsChosenByItsExactNameAmongThoseThatCapture) {
  // Each signal begins at a different frame, so the samples received show which device was opened.
  input_->addSignal({.name = "Mic", .id = "mic"}, knownSignal(kBlock, 0), 0);
  input_->addSignal({.name = "Line In", .id = "line"}, knownSignal(kBlock, 50000), 0);
  input_->addSignal({.name = "Speakers", .id = "speakers", .captures = false}, knownSignal(kBlock, 90000), 0);

  struct Case {
    const char* name;
    bool found;
    std::size_t from;  // the signal later inputs play
  };
  // A name that is not found selects the default device, here Mic, whose signal starts at 0. The
  // second case shows that a failed choice does not keep Line In from the first.
  const Case cases[] = {
      {"Line In", true, 50000}, {"line in", false, 0}, {"Speakers", false, 0},
      {"Line", false, 0},       {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(WhistanStartWithDevice(c.name), c.found);
    Sampled::instance().clear();
    // Set before the start, since setting a callback would release an input already running.
    WhistanSetSamplingCallback(&Sampled::callback);
    WhistanStartSamplingRecording();
    ASSERT_TRUE(Sampled::instance().waitForSamples(2 * kBlock));
    WhistanStopSamplingRecording();
    // Released at the end of each pass, before clear() locks the same mutex in the next.
    std::lock_guard lock(Sampled::instance().mutex);
    EXPECT_EQ(Sampled::instance().samples, knownSignal(kBlock, c.from));
  }
}

TEST_F(WhistanTest, TheDeviceListHoldsTheDevicesThatCapture) {
  EXPECT_EQ(WhistanInputDeviceCount(), 0);
  input_->addSignal({.name = "Mic", .id = "mic"}, {}, 0);
  input_->addSignal({.name = "Speakers", .id = "speakers", .captures = false}, {}, 0);
  input_->addSignal({.name = "Line In", .id = "line"}, {}, 0);
  ASSERT_EQ(WhistanInputDeviceCount(), 2);
  EXPECT_STREQ(WhistanInputDeviceName(0), "Mic");
  // The index counts capturing devices only: Line In was added third but is number 1. An index
  // outside the list gives null.
  EXPECT_STREQ(WhistanInputDeviceName(1), "Line In");
  EXPECT_EQ(WhistanInputDeviceName(2), nullptr);
  EXPECT_EQ(WhistanInputDeviceName(-1), nullptr);
}

TEST_F(WhistanTest, TheDefaultDeviceNameIsEmptyWithoutOne) {
  // Without a capturing device the name is an empty string, not null, and a device that only plays
  // does not count.
  EXPECT_STREQ(WhistanDeviceName(), "");
  input_->addSignal({.name = "Output", .id = "out", .captures = false}, {}, 0);
  EXPECT_STREQ(WhistanDeviceName(), "");
  input_->addSignal({.name = "Mic", .id = "mic"}, {}, 0);
  EXPECT_STREQ(WhistanDeviceName(), "Mic");
  EXPECT_TRUE(WhistanDeviceConnected());
  EXPECT_FALSE(isHeadsetConnected());
}

TEST_F(WhistanTest, StopRecordingLeavesASamplingInputAlone) {
  input_->addGenerator({}, [](std::uint64_t first, float* out, std::size_t frames) {
    for (std::size_t i = 0; i < 2 * frames; ++i) out[i] = static_cast<float>(first);
    return frames;
  }, 0);
  WhistanSetSamplingCallback(&Sampled::callback);
  WhistanStartSamplingRecording();
  WhistanStopRecording();
  EXPECT_EQ(input_->runningStreams(), 1u);
  // Read after the stop, so the wait can only be met by blocks that came later: 4 * kBlock floats
  // are two of them.
  const std::size_t seen = Sampled::instance().size();
  EXPECT_TRUE(Sampled::instance().waitForSamples(seen + 4 * kBlock)) << "the sampling goes on";
}

TEST_F(WhistanTest, ASamplingCallbackSetDuringARecordingSeesTheBlocksAndTheRecordingGoesOn) {
  auto clock = std::make_shared<plat::ManualClock>();
  plat::setClockForTesting(clock);
  auto ended = std::make_shared<Flag>();
  const std::vector<float> signal = knownSignal(4 * kBlock);
  addFinite(*input_, {}, signal, 1.0, ended);
  const std::string path = dir_.str("watched.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  // The clock has not moved yet, so no block has been captured and the callback sees the signal
  // from its first frame. Unlike a sampling input, the recording's input is not replaced by this.
  WhistanSetSamplingCallback(&Sampled::callback);
  // Neither of these touches the recording's input.
  WhistanStopSamplingRecording();
  WhistanStartWithDevice("Virtual Input");
  EXPECT_EQ(input_->runningStreams(), 1u);
  // Four blocks in real time, then the end of the input.
  for (int block = 0; block < 5; ++block) {
    while (clock->pendingAlarms() == 0) std::this_thread::yield();
    // Each 100 ms step covers one block of 92.9 ms. Four steps bring the blocks; the fifth, at 500
    // ms, passes 464.4 ms, where the empty read sets the flag.
    clock->advance(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ended->wait());
  WhistanStopRecording();
  plat::setClockForTesting(nullptr);
  EXPECT_EQ(readBack(path).samples, signal);
  std::lock_guard lock(Sampled::instance().mutex);
  EXPECT_EQ(Sampled::instance().samples, signal);
}

TEST_F(WhistanTest, ANewRecordingCompletesTheOneInProgress) {
  const std::vector<float> first = knownSignal(2 * kBlock);
  auto ended = playFinite(first);
  const std::string a = dir_.str("a.wav");
  ASSERT_TRUE(WhistanStartRecording(a.c_str()));
  ASSERT_TRUE(ended->wait());
  const std::vector<float> second = knownSignal(kBlock, 7);
  // The first input has already reached its end, so a new signal cannot get into the first file.
  // Starting at frame 7 makes the two signals differ.
  ended = playFinite(second);
  const std::string b = dir_.str("b.caf");
  // No stop comes before this start, so the start itself has to finish and close the first file.
  ASSERT_TRUE(WhistanStartRecording(b.c_str()));
  ASSERT_TRUE(ended->wait());
  WhistanStopRecording();
  EXPECT_EQ(readBack(a).samples, first);
  EXPECT_EQ(readBack(b).samples, second);
}

}  // namespace

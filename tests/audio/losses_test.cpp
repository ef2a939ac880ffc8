// libwhistan's exported functions where audio could be lost: an input that
// ends or goes away, gaps in the device's frames, a disk or a sampling
// callback that falls behind, a failed start with a file already at the
// path, callbacks replaced while blocks flow, the process exiting during
// a recording. A scripted input lets the test thread act as the capture
// thread, so each block and each end comes exactly when the test says.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/recorder.h"
#include "platform/audio_file/audio_file.h"
#include "platform/audio_file/sndfile/audio_files.h"
#include "platform/audio_file/virtual/audio_files.h"
#include "platform/audio_in/virtual/audio_input.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/scratch_dir.h"
#include <whistan.h>

namespace losstest {

using audiotest::knownSignal;
using audiotest::LogLines;
using audiotest::readBack;
using audiotest::Sampled;
using plat::audio_in::VirtualAudioInput;

// This counts frames, not samples. The signals are stereo and interleaved, so a whole block is
// 8192 floats, which is also the count the sampling callback receives.
constexpr std::size_t kBlock = 4096;

// An input whose one device delivers what the test hands it, on the test's
// thread.
class ScriptedInput final : public plat::audio_in::AudioInput {
 public:
  const char* name() const override { return "scripted"; }
  std::vector<plat::audio_in::InputDevice> inputDevices() override { return {{"Scripted", "scripted"}}; }
  std::string defaultInputName() override { return "Scripted"; }
  // The stream keeps a reference to this input and takes over both handlers. The input must
  // therefore outlive the streams it hands out.
  std::unique_ptr<plat::audio_in::CaptureStream> open(const std::string&, const plat::audio_in::StreamConfig&,
                                                      plat::audio_in::BlockHandler handler,
                                                      plat::audio_in::EndHandler ended, std::string*) override {
    return std::make_unique<Stream>(*this, std::move(handler), std::move(ended));
  }

  // One block of frames at the device position sampleTime; false when no
  // stream runs.
  bool deliver(std::uint64_t sampleTime, std::size_t frames = kBlock) {
    // The lock is held while the handler runs, so a stop from another thread waits until the block
    // is through, and no block is handed over once stop() has returned. A handler that stopped the
    // stream on this same thread would lock the mutex twice and hang.
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    // The signal is taken at the device position itself, so a skipped position also skips that
    // part of the signal, and a misplaced block shows up when the samples are compared.
    const std::vector<float> samples = knownSignal(frames, sampleTime);
    running_->handler(samples.data(), frames, static_cast<double>(sampleTime));
    return true;
  }
  // Ending leaves running_ set: the stream counts as running until it is stopped or another one
  // starts, so deliver() would still return true after an end.
  void end(bool failed, const std::string& cause) {
    std::lock_guard lock(mutex_);
    if (running_ && running_->ended) running_->ended({failed, cause});
  }

 private:
  struct Stream final : plat::audio_in::CaptureStream {
    Stream(ScriptedInput& o, plat::audio_in::BlockHandler h, plat::audio_in::EndHandler e)
        : owner(o), handler(std::move(h)), ended(std::move(e)) {}
    ~Stream() override { stop(); }
    bool start(std::string*) override {
      std::lock_guard lock(owner.mutex_);
      // The latest start wins: a stream started while another runs takes its place as the target
      // of deliver() and end().
      owner.running_ = this;
      return true;
    }
    bool stop() override {
      std::lock_guard lock(owner.mutex_);
      // A stream that has been replaced, or was stopped before, must not clear the running one.
      // This also makes the stop in the destructor harmless after an explicit stop.
      if (owner.running_ != this) return false;
      owner.running_ = nullptr;
      return true;
    }
    ScriptedInput& owner;
    plat::audio_in::BlockHandler handler;
    plat::audio_in::EndHandler ended;
  };
  std::mutex mutex_;
  Stream* running_ = nullptr;
};

// Float files whose writes wait while the gate is shut.
struct GatedFiles final : plat::audio_file::AudioFiles {
  plat::audio_file::SndfileAudioFiles real;
  // The gate starts out shut. Each writer shares the flag, so a writer that still waits keeps it
  // alive even if the GatedFiles object is gone.
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
  void release() {
    // The store has to come before the notify: a woken waiter compares the value again and would
    // go back to sleep if it still read false. Nothing shuts the gate again, so later writes pass
    // straight through.
    open->store(true);
    open->notify_all();
  }
  std::unique_ptr<plat::audio_file::AudioFileWriter> createWave(const std::string&, const plat::audio_file::PcmFormat&,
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
        // Blocks as long as the flag is false and returns at once when it is true. Only write() is
        // gated; closing and counting go directly to the real file.
        open->wait(false);
        return inner->write(samples, frames);
      }
      bool close() override { return inner->close(); }
      std::size_t framesWritten() const override { return inner->framesWritten(); }
      const plat::audio_file::Container& container() const override { return inner->container(); }
    };
    auto gated = std::make_unique<Gated>();
    gated->inner = real.createFloat(path, format, error);
    gated->open = open;
    // A file that could not be made must be reported as nullptr, with the cause already in error,
    // and not as a wrapper around nothing.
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

// Float files that take every frame and keep none: a recording at full
// speed without the disk.
struct DiscardingFiles final : plat::audio_file::AudioFiles {
  std::unique_ptr<plat::audio_file::AudioFileWriter> createWave(const std::string&, const plat::audio_file::PcmFormat&,
                                                                std::string*) override {
    return nullptr;
  }
  std::unique_ptr<plat::audio_file::FloatFileWriter> createFloat(const std::string&,
                                                                 const plat::audio_file::FloatFormat&,
                                                                 std::string*) override {
    struct Discarding final : plat::audio_file::FloatFileWriter {
      std::size_t frames = 0;
      plat::audio_file::Container kind{"discarded", "32-bit float", true};
      bool write(const float*, std::size_t n) override {
        // The count has to grow as it would for a real file, since it is all that remains of the
        // frames.
        frames += n;
        return true;
      }
      bool close() override { return true; }
      std::size_t framesWritten() const override { return frames; }
      const plat::audio_file::Container& container() const override { return kind; }
    };
    return std::make_unique<Discarding>();
  }
  std::unique_ptr<plat::audio_file::FloatFileReader> openForReading(const std::string&, std::string*) override {
    return nullptr;
  }
  bool remove(const std::string&, std::string*) override { return true; }
  bool rename(const std::string&, const std::string&, std::string*) override { return true; }
};

// Builds the samples a file should hold when whole blocks were delivered at these positions. The
// blocks are simply joined and a gap between positions is not filled: {0, 4096} gives 16384
// floats.
std::vector<float> signalOfBlocks(std::initializer_list<std::uint64_t> sampleTimes) {
  std::vector<float> all;
  for (std::uint64_t at : sampleTimes) {
    const std::vector<float> block = knownSignal(kBlock, at);
    all.insert(all.end(), block.begin(), block.end());
  }
  return all;
}

class LossTest : public ::testing::Test {
 protected:
  // The input and the record of sampled blocks outlive a single test, so each test starts with its
  // own scripted input and an empty record.
  void SetUp() override {
    plat::audio_in::setAudioInputForTesting(scripted_);
    Sampled::instance().clear();
  }
  void TearDown() override {
    // Runs also when an ASSERT left the test halfway. The recording is stopped first, while the
    // input and the files it uses are still installed; only then do the callback, the limit and
    // the test doubles go back to their defaults.
    WhistanStopRecording();
    WhistanSetSamplingCallback(nullptr);
    WhistanStartWithDevice(nullptr);
    WhistanSetRecordingLimit(0);
    plat::audio_in::setAudioInputForTesting(nullptr);
    plat::audio_file::setAudioFilesForTesting(nullptr);
  }

  std::shared_ptr<ScriptedInput> scripted_ = std::make_shared<ScriptedInput>();
  testsupport::ScratchDir dir_{"whistan"};
};

TEST_F(LossTest, AnInputThatFailsEndsTheRecordingWithItsFileCompleteAndSaysWhy) {
  const std::string path = dir_.str("unplugged.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  ASSERT_TRUE(scripted_->deliver(0));
  ASSERT_TRUE(scripted_->deliver(kBlock));
  EXPECT_FALSE(WhistanInputEnded());
  // The handler runs on this thread inside end(), but the file is completed elsewhere, which is
  // why the test polls for up to 5 s (1000 waits of 5 ms) before it looks.
  scripted_->end(true, "capture from \"hw:1,0\" ended: No such device");
  // The recording ends by itself: the file is complete before any stop.
  for (int i = 0; i < 1000 && !WhistanInputEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(WhistanInputEnded());
  EXPECT_TRUE(WhistanRecordingFailed());
  EXPECT_STREQ(WhistanFailureText(), "capture from \"hw:1,0\" ended: No such device");
  EXPECT_EQ(readBack(path).samples, signalOfBlocks({0, kBlock})) << "readable before the stop";
  WhistanStopRecording();
  EXPECT_TRUE(WhistanRecordingFailed()) << "still told after the stop";
  EXPECT_STREQ(WhistanFailureText(), "capture from \"hw:1,0\" ended: No such device");
}

TEST_F(LossTest, ASamplingHostLearnsOfAFailedInputAndCanStartAgain) {
  WhistanSetSamplingCallback(&Sampled::callback);
  WhistanStartSamplingRecording();
  ASSERT_TRUE(scripted_->deliver(0));
  scripted_->end(true, "gone");
  // No polling here: without a file to complete, the end must be visible as soon as end() has
  // returned.
  EXPECT_TRUE(WhistanInputEnded());
  EXPECT_STREQ(WhistanFailureText(), "gone");
  LogLines log;
  WhistanStartSamplingRecording();  // not "runs already": the dead stream is replaced
  EXPECT_FALSE(log.contains("startInput failed"));
  EXPECT_FALSE(WhistanInputEnded());
  // A new start has to clear the earlier cause, or the host would take the fresh recording for a
  // failed one.
  EXPECT_STREQ(WhistanFailureText(), "");
  EXPECT_TRUE(scripted_->deliver(0));
}

TEST_F(LossTest, TheEndOfAFiniteInputEndsTheRecordingWithoutAFailure) {
  auto input = std::make_shared<VirtualAudioInput>();
  plat::audio_in::setAudioInputForTesting(input);
  // 8202 frames are not a multiple of the block size, so a short tail that got lost at the end of
  // the input would show in the comparison.
  input->addSignal({}, knownSignal(2 * kBlock + 10), 0);
  const std::string path = dir_.str("finite.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  for (int i = 0; i < 1000 && !WhistanInputEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(WhistanInputEnded());
  WhistanStopRecording();
  EXPECT_FALSE(WhistanRecordingFailed());
  EXPECT_STREQ(WhistanFailureText(), "");
  EXPECT_EQ(readBack(path).samples, knownSignal(2 * kBlock + 10));
}

TEST_F(LossTest, AVirtualDeviceThatIsUnpluggedEndsTheRecordingAsAFailure) {
  auto input = std::make_shared<VirtualAudioInput>();
  plat::audio_in::setAudioInputForTesting(input);
  input->addSignal({.name = "USB Mic", .id = "usb"}, knownSignal(10 * kBlock), 0);
  // The signal has 40960 frames and the device goes away after 12288 of them. The recording thus
  // stops well before the signal would run out, and must be told apart from the finite input
  // above, which ends without a failure.
  input->unplugAfter("usb", 3 * kBlock);
  const std::string path = dir_.str("usb.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  for (int i = 0; i < 1000 && !WhistanInputEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  WhistanStopRecording();
  EXPECT_TRUE(WhistanRecordingFailed());
  EXPECT_STREQ(WhistanFailureText(), "\"USB Mic\": the device was unplugged");
  EXPECT_EQ(readBack(path).samples, knownSignal(3 * kBlock));
}

TEST_F(LossTest, FramesTheDeviceLostShowInTheSampleTimesAndTheLostCount) {
  WhistanSetSamplingCallback(&Sampled::callback);
  WhistanStartSamplingRecording();
  LogLines log;
  // An overrun lost 10000 frames after the second block; the block before
  // the gap was a short one.
  ASSERT_TRUE(scripted_->deliver(0));
  ASSERT_TRUE(scripted_->deliver(kBlock, 100));
  // The block before covers 4096 to 4196, so 4196 is the next position due and this one starts at
  // 14196: 10000 frames are missing. Reckoning with a full block instead of the 100 frames
  // delivered would give 14196 - 8192 = 6004.
  ASSERT_TRUE(scripted_->deliver(kBlock + 100 + 10000));
  WhistanStopSamplingRecording();
  EXPECT_EQ(WhistanLostFrames(), 10000u);
  // The log gives the gap in seconds as well: 10000 / 44100 is 0.227.
  EXPECT_TRUE(log.contains("10000 frames (0.227 s)"));
  // The callback fills these lists from another thread, so they are read under their mutex even
  // after the stop.
  std::lock_guard lock(Sampled::instance().mutex);
  EXPECT_EQ(Sampled::instance().sampleTimes, (std::vector<double>{0, 4096, 14196}));
  // Counts are floats, two for each frame: the short block of 100 frames arrives as 200.
  EXPECT_EQ(Sampled::instance().counts, (std::vector<int>{8192, 200, 8192}));
}

TEST_F(LossTest, TheCaptureThreadNeverWaitsForTheDiskBeyondTheQueueBlocksAreDroppedAndCounted) {
  auto files = std::make_shared<GatedFiles>();
  plat::audio_file::setAudioFilesForTesting(files);
  const std::string path = dir_.str("stalled.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  // 40 blocks more than the queue can hold, so some have to be dropped while the gate is shut.
  constexpr std::size_t kBlocks = whistan::Recorder::kMaxQueuedBlocks + 40;
  // The disk stalls for all of them; the capture thread must not wait.
  auto delivered = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < kBlocks; ++i) scripted_->deliver(i * kBlock);
  });
  // The result is taken before the gate opens; afterwards even a capture thread that had waited
  // for the disk would finish.
  const bool returned = delivered.wait_for(audiotest::kWait) == std::future_status::ready;
  // The gate opens before anything is asserted. The destructor of a future from std::async waits
  // for its task, so leaving the test with the gate shut could hang it instead of failing it.
  files->release();
  delivered.wait();
  ASSERT_TRUE(returned) << "the capture thread waited for the disk";
  // The first write task took its block before the gate: up to one block
  // more than the queue holds is kept.
  EXPECT_GE(WhistanLostFrames(), 39 * kBlock);
  EXPECT_LE(WhistanLostFrames(), 40 * kBlock);
  const std::uint64_t lost = WhistanLostFrames();
  WhistanStopRecording();
  // The stop has to write what is queued, not drop it, so the count must not change.
  EXPECT_EQ(WhistanLostFrames(), lost);
  // Each frame is either in the file or in the lost count. The reader returns two floats a frame,
  // hence the division.
  EXPECT_EQ(readBack(path).samples.size() / 2, kBlocks * kBlock - lost);
}

TEST_F(LossTest, ASlowSamplingCallbackHasABoundedQueueAndTheRestIsCounted) {
  // These are static because the exported function takes a plain function pointer: the lambda can
  // capture nothing and reaches only objects of static duration.
  static std::atomic<bool> gate{false};
  static std::atomic<int> calls{0};
  // The statics keep their values if the test is repeated in the same process, so they are set
  // back here.
  gate = false;
  calls = 0;
  WhistanSetSamplingCallback([](const float*, int, double) {
    gate.wait(false);
    ++calls;
  });
  WhistanStartSamplingRecording();
  // The first call waits at the gate, so the blocks behind it pile up. Each delivery must still
  // return, or this loop would not end.
  for (std::size_t i = 0; i < 40; ++i) ASSERT_TRUE(scripted_->deliver(i * kBlock));
  // Opened before the stop, since a stop that waits for a running callback could not return while
  // the gate is shut.
  gate = true;
  gate.notify_all();
  WhistanStopSamplingRecording();
  EXPECT_LE(calls.load(), static_cast<int>(whistan::SystemAudioIn::kMaxSamplingBlocks));
  // A block is either passed to the callback or counted as lost. If 30 of the 40 calls ran, for
  // example, 10 * 4096 = 40960 frames would have to be reported.
  EXPECT_EQ(WhistanLostFrames(), static_cast<std::uint64_t>(40 - calls.load()) * kBlock);
}

TEST_F(LossTest, AFailedStartLeavesAFileAlreadyAtThePathAsItWas) {
  struct Case {
    const char* name;
    const char* file;
    // The way to make the input fail, as a pointer to a member function. It is null where the path
    // alone must make the start fail.
    void (VirtualAudioInput::*fail)(const std::string&);
  };
  const Case cases[] = {
      {"the input does not open", "take.wav", &VirtualAudioInput::failOpening},
      {"the input does not start", "take.wav", &VirtualAudioInput::failStarting},
      {"no container for the extension", "take.xyz", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = std::make_shared<VirtualAudioInput>();
    plat::audio_in::setAudioInputForTesting(input);
    input->addSignal({}, knownSignal(kBlock), 0);
    if (c.fail) (input.get()->*c.fail)("virtual");
    const std::string path = dir_.str(c.file);
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before the recording tries the path.
    std::ofstream(path) << "the earlier take";
    EXPECT_FALSE(WhistanStartRecording(path.c_str()));
    EXPECT_STRNE(WhistanFailureText(), "");
    std::ifstream in(path);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "the earlier take");
    // A start that fails halfway must also give back the stream it may have opened.
    EXPECT_EQ(input->openStreams(), 0u);
  }
}

// Three paths that fail for different reasons: an unknown extension, a folder that does not exist,
// and a folder where the file should go. Each must give its own text rather than a general
// failure.
TEST_F(LossTest, TheCauseOfAFileThatCannotBeMadeIsNamed) {
  EXPECT_FALSE(WhistanStartRecording(dir_.str("take.xyz").c_str()));
  EXPECT_NE(std::string(WhistanFailureText()).find("knows no file type for the extension \"xyz\""), std::string::npos)
      << WhistanFailureText();
  const std::string missing = dir_.str("no/such/dir/take.wav");
  EXPECT_FALSE(WhistanStartRecording(missing.c_str()));
  EXPECT_NE(std::string(WhistanFailureText()).find("the folder " + dir_.str("no/such/dir") + " does not exist"),
            std::string::npos)
      << WhistanFailureText();
  const std::string folder = dir_.str("folder.wav");
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(WhistanStartRecording(folder.c_str()));
  EXPECT_NE(std::string(WhistanFailureText()).find("is a folder"), std::string::npos) << WhistanFailureText();
}

TEST_F(LossTest, ARecordingLimitEndsTheRecordingAtExactlyThatManyFrames) {
  // The limit is 8315 frames and falls inside the third block, of which only the first 123 frames
  // may be kept.
  WhistanSetRecordingLimit(2 * kBlock + 123);
  const std::string path = dir_.str("limited.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  // The result of deliver() is not checked: once the limit is reached the stream may already be
  // stopped, and false is then the right answer.
  for (std::size_t i = 0; i < 5; ++i) scripted_->deliver(i * kBlock);
  for (int i = 0; i < 1000 && !WhistanInputEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(WhistanInputEnded());
  EXPECT_EQ(WhistanRecordedFrames(), 2 * kBlock + 123);
  WhistanStopRecording();
  EXPECT_FALSE(WhistanRecordingFailed());
  const std::vector<float> all = signalOfBlocks({0, kBlock, 2 * kBlock});
  // The file must hold 2 * 8315 = 16630 floats, the beginning of the 24576 in the first three
  // blocks.
  EXPECT_EQ(readBack(path).samples, std::vector<float>(all.begin(), all.begin() + 2 * (2 * kBlock + 123)));
}

// The callback that the host replaces must not run once the replacement
// has returned: the host may free what it used.
std::atomic<bool> oldCallbackRetired{false};
std::atomic<int> lateCalls{0};
void oldCallback(const float*, int, double) {
  // Only a call that begins after the flag was set counts as late; calls while the callback is
  // installed are expected.
  if (oldCallbackRetired.load()) ++lateCalls;
}

TEST_F(LossTest, NoReplacedSamplingCallbackRunsAfterTheReplacementReturned) {
  auto input = std::make_shared<VirtualAudioInput>();
  plat::audio_in::setAudioInputForTesting(input);
  // The generator delivers every frame it is asked for, so the input does not end and blocks keep
  // coming through all the replacements.
  input->addGenerator({}, [](std::uint64_t, float* out, std::size_t frames) {
    std::fill(out, out + 2 * frames, 0.0f);
    return frames;
  }, 0);
  plat::audio_file::setAudioFilesForTesting(std::make_shared<DiscardingFiles>());
  ASSERT_TRUE(WhistanStartRecording("/discarded/switched.wav"));
  for (int i = 0; i < 3000; ++i) {
    // The order matters: the flag is cleared before the callback is installed and set only after
    // its replacement has returned. Any call that sees it set came too late.
    oldCallbackRetired = false;
    WhistanSetSamplingCallback(&oldCallback);
    WhistanSetSamplingCallback(nullptr);
    oldCallbackRetired = true;
    // Gives a late call the chance to run while the flag is still set; the next round clears it
    // and would hide the call.
    std::this_thread::yield();
  }
  WhistanStopRecording();
  EXPECT_EQ(lateCalls.load(), 0);
}

// libsndfile's virtual I/O over a stand-in that keeps the header and
// counts the rest: a take of any length without the disk.
struct CountingIo {
  // Only the first 64 KiB are stored, enough for the header fields the test looks at. Reads beyond
  // them yield zeros, which is what the silence written by the test consists of.
  std::vector<unsigned char> head = std::vector<unsigned char>(65536);
  sf_count_t length = 0;
  sf_count_t at = 0;

  // libsndfile takes plain function pointers, so the lambdas capture nothing and find their object
  // through the user pointer passed with each call.
  static SF_VIRTUAL_IO io() {
    SF_VIRTUAL_IO v{};
    v.get_filelen = [](void* u) { return self(u).length; };
    v.seek = [](sf_count_t offset, int whence, void* u) {
      CountingIo& c = self(u);
      c.at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? c.at + offset : c.length + offset;
      return c.at;
    };
    // Stops at the length written so far and returns the shorter count, as a real file does at its
    // end.
    v.read = [](void* out, sf_count_t n, void* u) {
      CountingIo& c = self(u);
      sf_count_t got = 0;
      for (; got < n && c.at + got < c.length; ++got)
        static_cast<unsigned char*>(out)[got] = c.at + got < 65536 ? c.head[static_cast<std::size_t>(c.at + got)] : 0;
      c.at += got;
      return got;
    };
    v.write = [](const void* data, sf_count_t n, void* u) {
      CountingIo& c = self(u);
      for (sf_count_t i = 0; i < n && c.at + i < 65536; ++i)
        c.head[static_cast<std::size_t>(c.at + i)] = static_cast<const unsigned char*>(data)[i];
      c.at += n;
      // The length only grows. Going back to the start to rewrite a header moves the position but
      // must not shorten the take.
      c.length = std::max(c.length, c.at);
      return n;
    };
    v.tell = [](void* u) { return self(u).at; };
    return v;
  }
  static CountingIo& self(void* u) { return *static_cast<CountingIo*>(u); }
  std::string start() const { return std::string(head.begin(), head.begin() + 4); }
};

TEST(LongTakeTest, AWavTakePast4GiBIsCompletedAsRf64AndAShortOneStaysRiff) {
  struct Case {
    const char* name;
    std::uint64_t frames;
    const char* start;
  };
  const Case cases[] = {
      {"a normal take", 10 * kBlock, "RIFF"},
      // 8 bytes a frame: 4 GiB after 536,870,912 frames (3 h 22 min).
      {"3 h 23 min", 537'000'000, "RF64"},
  };
  const std::vector<float> silence(2 * 65536, 0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingIo counted;
    // The table and the counter are declared before the writer, so they are destroyed after it and
    // its calls into them stay valid.
    SF_VIRTUAL_IO io = CountingIo::io();
    std::string error;
    auto writer = plat::audio_file::createFloatThrough("take.wav", {44100, 2}, &io, &counted, &error);
    ASSERT_TRUE(writer) << error;
    for (std::uint64_t left = c.frames; left > 0;) {
      // Writes full chunks and then the rest: 537,000,000 frames make 8193 chunks of 65536 and a
      // last one of 63,552.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536));
      ASSERT_TRUE(writer->write(silence.data(), n));
      left -= n;
    }
    ASSERT_TRUE(writer->close());
    // Looked at after the close, when the header has its final form. The long take has
    // 4,296,000,000 bytes of audio, more than the 4,294,967,295 that a 32-bit RIFF size can
    // express.
    EXPECT_EQ(counted.start(), c.start);
    EXPECT_GT(static_cast<std::uint64_t>(counted.length), c.frames * 8);
    if (std::string(c.start) == "RF64") {
      // ds64: the RIFF size, the data size, the frames.
      std::uint64_t data = 0;
      // The data size is a little-endian 64-bit number at bytes 28 to 35. It follows the 12-byte
      // file header, the 8-byte head of the ds64 chunk and the 8-byte RIFF size. Reading from the
      // highest byte down puts it together on any machine.
      for (int i = 7; i >= 0; --i) data = data << 8 | counted.head[28 + i];
      EXPECT_EQ(data, c.frames * 8);
    }
  }
}

TEST(FullDiskTest, AFlacTakeOnAFullDiskIsReadableWithItsLength) {
  // A file size limit stands for the full disk.
  testsupport::ScratchDir dir{"whistan"};
  const std::string path = dir.str("full.flac");
  auto input = std::make_shared<ScriptedInput>();
  plat::audio_in::setAudioInputForTesting(input);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write past the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write fails with an error, much as on a full disk.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
  // without privileges.
  limited.rlim_cur = 150000;
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  for (std::uint64_t i = 0; i < 100 && !WhistanRecordingFailed(); ++i) {
    input->deliver(i * kBlock);
    // Waits up to 200 ms for each block to be written, so the recording fails because of the disk
    // and not because its queue overflowed.
    for (int wait = 0; wait < 200 && WhistanRecordedFrames() < (i + 1) * kBlock && !WhistanRecordingFailed(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool failed = WhistanRecordingFailed();
  // The stop comes while the limit still holds, so the file has to be completed without further
  // room.
  WhistanStopRecording();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  plat::audio_in::setAudioInputForTesting(nullptr);
  ASSERT_TRUE(failed) << "the disk never filled";
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_TRUE(file);
  std::vector<float> scratch(2 * kBlock);
  sf_count_t decoded = 0;
  // sf_readf_float counts frames, not floats, so a buffer of two floats for each of the kBlock
  // frames is enough. The sum is what can really be decoded, against which the header's count is
  // checked.
  for (sf_count_t got; (got = sf_readf_float(file, scratch.data(), kBlock)) > 0;) decoded += got;
  sf_close(file);
  EXPECT_GT(decoded, 0);
  EXPECT_EQ(info.frames, decoded) << "the header counts the frames that are there";
}

TEST(RecorderDrainTest, EveryQueuedBlockIsInTheFileHoweverLateTheWriterTakesItsLock) {
  // The write tasks are held before they take the recorder's lock until the
  // stop is under way (and, when a stop does not wait for them, until it has
  // returned): every block queued before the stop must be in the file.
  testsupport::ScratchDir dir{"whistan"};
  auto recorder = std::make_shared<whistan::Recorder>();
  std::mutex mutex;
  std::condition_variable changed;
  bool stopReturned = false;
  recorder->setWriteHookForTesting([&] {
    std::unique_lock lock(mutex);
    while (recorder->isRecording()) changed.wait_for(lock, std::chrono::milliseconds(1));
    // A stop that waits for the writes cannot set the flag while they are held here, so this wait
    // ends after 100 ms and lets the write go on. A stop that does not wait sets the flag, and the
    // write then comes after it has returned.
    changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopReturned; });
  });
  const std::string path = dir.str("drained.wav");
  std::string error;
  ASSERT_TRUE(recorder->startRecord(path, &error)) << error;
  for (std::uint64_t i = 0; i < 8; ++i) {
    const std::vector<float> block = knownSignal(kBlock, i * kBlock);
    recorder->input(block.data(), block.size() / 2);
  }
  recorder->stopRecord();
  {
    std::lock_guard lock(mutex);
    stopReturned = true;
  }
  changed.notify_all();
  EXPECT_EQ(readBack(path).samples, knownSignal(8 * kBlock));
}

// Polls until done() holds (a guard against a hang only).
template <typename Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + audiotest::kWait;
  // The condition is tested before the clock, so one that already holds returns true without
  // sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(RecorderPoolTest, AnInputWithoutAClockIsHeldAtAFewBlocksThatItsBuffersCycleThroughInOrder) {
  testsupport::ScratchDir dir{"whistan"};
  constexpr std::size_t kHeld = whistan::Recorder::kHeldBlocks;
  auto recorder = std::make_shared<whistan::Recorder>();
  // Without a clock the input can be made to wait, so input() holds the caller back instead of
  // dropping blocks; the dropped count must stay 0.
  recorder->inputPaced(false);
  // The first write waits until kHeld blocks wait: the input is then held,
  // and its later blocks go into the buffers the writer gives back.
  std::atomic<std::size_t> handed{0};
  std::atomic<bool> first{true};
  recorder->setWriteHookForTesting([&] {
    // exchange() returns true for one call only, so the first write waits and the later ones run
    // freely.
    if (first.exchange(false)) eventually([&] { return handed.load() >= kHeld; });
  });
  const std::string path = dir.str("pooled.wav");
  std::string error;
  ASSERT_TRUE(recorder->startRecord(path, &error)) << error;
  // More than ten times as many blocks as buffers, and not a multiple, so each buffer has to be
  // reused many times. One reused too early or out of order would spoil the samples.
  constexpr std::size_t kBlocks = 10 * kHeld + 17;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    const std::vector<float> block = knownSignal(kBlock, i * kBlock);
    recorder->input(block.data(), kBlock);
    ++handed;
  }
  recorder->stopRecord();
  EXPECT_EQ(recorder->blockBuffersMade(), kHeld);
  EXPECT_EQ(recorder->droppedFrames(), 0u);
  EXPECT_EQ(readBack(path).samples, knownSignal(kBlocks * kBlock));
}

TEST(RecorderPoolTest, ADeviceTheDiskKeepsUpWithReusesOneBufferAndAStallsBuffersGoOnceTheWriterCaughtUp) {
  testsupport::ScratchDir dir{"whistan"};
  auto recorder = std::make_shared<whistan::Recorder>();
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = false;
  recorder->setWriteHookForTesting([&] {
    std::unique_lock lock(mutex);
    // Holds the write only while a stall is on; otherwise the predicate is true at once. The time
    // limit keeps a failed test from hanging.
    changed.wait_for(lock, audiotest::kWait, [&] { return !stalled; });
  });
  const std::string path = dir.str("device.wav");
  std::string error;
  ASSERT_TRUE(recorder->startRecord(path, &error)) << error;
  std::size_t next = 0;
  // One block at a time, each written before the next comes.
  auto paced = [&](std::size_t blocks) {
    // next is shared with the stalled part, so the signal runs on across all phases and the file
    // can be compared as one piece.
    for (std::size_t i = 0; i < blocks; ++i, ++next) {
      const std::vector<float> block = knownSignal(kBlock, next * kBlock);
      recorder->input(block.data(), kBlock);
      ASSERT_TRUE(eventually([&] { return recorder->queuedBlocks() == 0; }));
    }
  };
  paced(50);
  EXPECT_EQ(recorder->blockBuffersMade(), 1u);
  {
    std::lock_guard lock(mutex);
    stalled = true;
  }
  constexpr std::size_t kStalled = 40;
  for (std::size_t i = 0; i < kStalled; ++i, ++next) {
    const std::vector<float> block = knownSignal(kBlock, next * kBlock);
    recorder->input(block.data(), kBlock);
  }
  // The one spare buffer is used first and 39 more are made, which gives 40 and not 41.
  EXPECT_EQ(recorder->blockBuffersMade(), kStalled);
  {
    std::lock_guard lock(mutex);
    stalled = false;
  }
  changed.notify_all();
  ASSERT_TRUE(eventually([&] { return recorder->queuedBlocks() == 0; }));
  EXPECT_EQ(recorder->framesWritten(), next * kBlock);
  // Polled, because the queue can be empty a moment before the surplus buffers are let go.
  EXPECT_TRUE(eventually([&] { return recorder->blockBuffersHeld() == whistan::Recorder::kKeptSpareBlocks; }));
  paced(50);
  // The spares that were kept are enough for a device the disk keeps up with: no buffer is made
  // for these 50 blocks.
  EXPECT_EQ(recorder->blockBuffersMade(), kStalled);
  EXPECT_EQ(recorder->blockBuffersHeld(), whistan::Recorder::kKeptSpareBlocks);
  recorder->stopRecord();
  EXPECT_EQ(recorder->droppedFrames(), 0u);
  EXPECT_EQ(readBack(path).samples, knownSignal(next * kBlock));
}

TEST(WhistanExitTest, ARecordingRunningAtExitLeavesACompleteFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start: it finds the parent's
  // folder in its environment.
  std::optional<testsupport::ScratchDir> dir;
  // Only the parent finds the variable unset and makes the folder. The child leaves dir empty, so
  // it does not remove the folder that the parent still has to read.
  if (!std::getenv("WHISTAN_EXIT_TEST_DIR")) {
    dir.emplace("whistan");
    setenv("WHISTAN_EXIT_TEST_DIR", dir->str().c_str(), 1);
  }
  const std::string path = std::string(std::getenv("WHISTAN_EXIT_TEST_DIR")) + "/at-exit.wav";
  // std::exit does not destroy the locals of this block, so the input and the files still exist
  // while the process shuts down. Code 3 marks a recording that did not start, as distinct from a
  // clean exit with 0.
  EXPECT_EXIT(
      {
        auto files = std::make_shared<GatedFiles>();
        plat::audio_file::setAudioFilesForTesting(files);
        auto input = std::make_shared<ScriptedInput>();
        plat::audio_in::setAudioInputForTesting(input);
        if (!WhistanStartRecording(path.c_str())) std::_Exit(3);
        for (std::uint64_t i = 0; i < 20; ++i) input->deliver(i * kBlock);
        // Blocks wait for the disk when the process exits.
        std::thread([files] {
          // The gate is still shut when std::exit is called and opens about 20 ms later, so the
          // exit itself has to wait for the writes. The thread holds its own reference to files.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          files->release();
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Removed so that a repeated run makes a folder of its own instead of taking itself for the
  // child.
  unsetenv("WHISTAN_EXIT_TEST_DIR");
  const auto file = readBack(path);
  ASSERT_TRUE(file.read);
  // All 20 blocks must be there, 163,840 floats, although the disk took none of them before the
  // exit began.
  EXPECT_EQ(file.samples.size(), 20 * kBlock * 2);
}

}  // namespace losstest

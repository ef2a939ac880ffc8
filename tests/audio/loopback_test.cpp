// Capture from a real kernel PCM: the ALSA loopback card (snd-aloop) in a
// guest of the "alsa" set-up. A known signal, padded with silence, is played
// into hw:Loopback,0,0 and recorded through the exported functions from the
// loopback's capture side, hw:Loopback,1,0; the file must hold it sample for
// sample at some offset, and the blocks between start and stop must follow
// each other with none lost or doubled. An overrun is logged and recovered
// from, and the capture thread's CPU while it waits on the PCM is measured.
// Run by hand where snd-aloop is loaded; all skip where there is no
// loopback card.
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "audio/system_audio_in.h"
#include "platform/audio_in/alsa/audio_input.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/scratch_dir.h"
#include <whistan.h>

namespace {

using audiotest::knownSignal;
using audiotest::LogLines;
using audiotest::readBack;
using audiotest::Sampled;

constexpr std::size_t kRate = 44100;
// Listed by its converting twin: the hw: PCM opens through plughw: anyway.
constexpr const char* kCaptureId = "plughw:CARD=Loopback,DEV=1";

bool haveLoopback() { return access("/proc/asound/Loopback", F_OK) == 0; }

// The name libwhistan lists for the loopback's capture side.
std::string captureSideName() {
  for (const auto& device : plat::audio_in::AlsaAudioInput().inputDevices()) {
    if (device.id == kCaptureId) return device.name;
  }
  return {};
}

// Plays interleaved stereo floats (or, with s16 set, 16-bit samples at
// rate) into the loopback's playback side and waits until they have been
// played. The buffer holds a second, so a guest
// under software emulation on a busy machine cannot fall behind and cut the
// signal with an underrun.
bool play(const std::vector<float>& samples, std::string* error, unsigned rate = kRate, bool s16 = false) {
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, "hw:Loopback,0,0", SND_PCM_STREAM_PLAYBACK, 0);
  if (err >= 0)
    err = snd_pcm_set_params(pcm, s16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                             2, rate, 0, 1000000);
  std::vector<short> shorts;
  if (s16) {
    for (float f : samples) shorts.push_back(static_cast<short>(f * 32767));
  }
  for (std::size_t at = 0; err >= 0 && at < samples.size() / 2;) {
    const snd_pcm_sframes_t n =
        s16 ? snd_pcm_writei(pcm, shorts.data() + 2 * at, samples.size() / 2 - at)
            : snd_pcm_writei(pcm, samples.data() + 2 * at, samples.size() / 2 - at);
    if (n < 0) {
      err = static_cast<int>(n);
    } else {
      at += static_cast<std::size_t>(n);
    }
  }
  if (err >= 0) err = snd_pcm_drain(pcm);
  if (pcm) snd_pcm_close(pcm);
  if (err < 0) *error = snd_strerror(err);
  return err >= 0;
}

// CPU time of this process's thread named name, in nanoseconds.
std::uint64_t threadCpuNanoseconds(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  std::uint64_t total = 0;
  while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::uint64_t ns = 0;
    std::ifstream(dir + "/schedstat") >> ns;
    total += ns;
  }
  if (tasks) closedir(tasks);
  return total;
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveLoopback()) GTEST_SKIP() << "no ALSA loopback card (run in the kernel guest's alsa set-up)";
    name_ = captureSideName();
    ASSERT_FALSE(name_.empty()) << "the loopback's capture side is not listed";
    ASSERT_TRUE(WhistanStartWithDevice(name_.c_str()));
    Sampled::instance().clear();
  }
  void TearDown() override {
    WhistanStopRecording();
    WhistanSetSamplingCallback(nullptr);
    WhistanStartWithDevice(nullptr);
  }

  std::string name_;
  testsupport::ScratchDir dir_{"whistan"};
};

TEST_F(LoopbackTest, APlayedSignalIsRecordedSampleForSampleWithNoBlockLostOrDoubled) {
  const std::vector<float> signal = knownSignal(2 * kRate, 1);
  std::vector<float> played(kRate, 0.0f);  // half a second of silence on each side
  played.insert(played.end(), signal.begin(), signal.end());
  played.insert(played.end(), kRate, 0.0f);

  LogLines log;
  const std::string path = dir_.str("loopback.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  WhistanSetSamplingCallback(&Sampled::callback);
  std::string error;
  ASSERT_TRUE(play(played, &error)) << error;
  // What was played, and two blocks more, has come through.
  ASSERT_TRUE(Sampled::instance().waitForSamples(played.size() + 4 * 4096));
  WhistanStopRecording();
  EXPECT_FALSE(WhistanRecordingFailed());
  EXPECT_FALSE(log.contains("overrun"));

  const auto file = readBack(path);
  ASSERT_TRUE(file.read);
  const std::vector<float>& got = file.samples;
  std::size_t at = 0;
  while (at + 1 < got.size() && !(got[at] == signal[0] && got[at + 1] == signal[1])) at += 2;
  ASSERT_LE(at + signal.size(), got.size()) << "the signal's first frame is not in the file";
  EXPECT_TRUE(std::equal(signal.begin(), signal.end(), got.begin() + static_cast<std::ptrdiff_t>(at)))
      << "the signal is not in the file sample for sample from frame " << at / 2;

  // The blocks the host saw follow each other without a gap or a repeat,
  // and the file holds whole blocks only.
  std::lock_guard lock(Sampled::instance().mutex);
  const auto& times = Sampled::instance().sampleTimes;
  ASSERT_FALSE(times.empty());
  for (std::size_t i = 1; i < times.size(); ++i) ASSERT_EQ(times[i], times[i - 1] + 4096) << "block " << i;
  EXPECT_EQ(got.size() % (2 * 4096), 0u);
  EXPECT_GE(got.size() / 2, static_cast<std::size_t>(times.back()) + 4096);
}

TEST_F(LoopbackTest, TheCaptureThreadSleepsWhileItWaitsForThePcm) {
  WhistanSetSamplingCallback(&Sampled::callback);
  WhistanStartSamplingRecording();
  ASSERT_TRUE(Sampled::instance().waitForSamples(2 * 4096)) << "the loopback delivers no block";
  const std::uint64_t before = threadCpuNanoseconds("audio capture");
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a measurement over real time
  const std::uint64_t after = threadCpuNanoseconds("audio capture");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  WhistanStopSamplingRecording();
  const double share = static_cast<double>(after - before) / 1e9 / seconds;
  std::printf("capture thread CPU while waiting on %s: %.3f %% of a core\n", kCaptureId, 100 * share);
  EXPECT_GT(Sampled::instance().size(), 0u);
  // Emulation inflates the figure; a capture thread that spins takes a
  // whole core.
  EXPECT_LT(share, 0.25) << "the capture thread does not sleep between periods";
}

TEST_F(LoopbackTest, AnOverrunIsLoggedAndTheCaptureGoesOn) {
  // A receiver that holds the capture thread for longer than the PCM's
  // buffer (three periods, 279 ms) once.
  struct Stalling final : whistan::AudioReceivable {
    std::mutex mutex;
    std::condition_variable changed;
    int blocks = 0;
    void input(const float*, std::size_t) override {
      if (blocks == 0) std::this_thread::sleep_for(std::chrono::milliseconds(600));
      std::lock_guard lock(mutex);
      ++blocks;
      changed.notify_all();
    }
  };
  auto receiver = std::make_shared<Stalling>();
  LogLines log;
  whistan::SystemAudioIn input(kRate, kCaptureId);
  input.setAudioReceivable(receiver);
  ASSERT_TRUE(input.startInput());
  {
    std::unique_lock lock(receiver->mutex);
    EXPECT_TRUE(receiver->changed.wait_for(lock, audiotest::kWait, [&] { return receiver->blocks >= 8; }));
  }
  EXPECT_TRUE(input.stopInput());
  EXPECT_TRUE(log.contains("### audio input: overrun on \"plughw:CARD=Loopback,DEV=1\""));
  // The stall lost what the buffer could not hold: about 600 ms less the
  // buffer's 279 ms, and the frames the buffer held when the PCM stopped.
  EXPECT_GT(input.lostFrames(), kRate / 10) << "the gap is counted";
  EXPECT_LT(input.lostFrames(), 2 * kRate);
}

TEST_F(LoopbackTest, AnOverrunShowsAsAJumpOfTheSampleTimes) {
  // A sampling callback cannot stall the capture thread; a receiver can.
  struct StallOnce final : whistan::AudioReceivable {
    std::atomic<int> blocks{0};
    void input(const float*, std::size_t) override {
      if (blocks++ == 2) std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
  };
  auto receiver = std::make_shared<StallOnce>();
  whistan::SystemAudioIn input(kRate, kCaptureId);
  input.setAudioReceivable(receiver);
  input.setSamplingCallback(&Sampled::callback);
  ASSERT_TRUE(input.startInput());
  ASSERT_TRUE(Sampled::instance().waitForSamples(12 * 2 * 4096));
  EXPECT_TRUE(input.stopInput());
  whistan::waitForSamplingCallbacks();
  std::lock_guard lock(Sampled::instance().mutex);
  const auto& times = Sampled::instance().sampleTimes;
  const auto& counts = Sampled::instance().counts;
  double jumped = 0;
  for (std::size_t i = 1; i < times.size(); ++i) jumped += times[i] - (times[i - 1] + counts[i - 1] / 2);
  EXPECT_EQ(times.front(), 0);
  EXPECT_GT(jumped, 0.1 * kRate) << "the frames lost in the overrun advance the sample time";
  EXPECT_EQ(static_cast<std::uint64_t>(jumped), input.lostFrames());
}

TEST_F(LoopbackTest, A48kHz16BitPlaybackIsRecordedThroughTheConversion) {
  // The loopback's capture side takes the playback side's format: 48 kHz,
  // 16 bit. The recording converts it to 44.1 kHz float.
  std::vector<float> tone(2 * 48000 * 2);
  for (std::size_t i = 0; i < tone.size() / 2; ++i)
    tone[2 * i] = tone[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * i / 48000.0));
  std::string error;
  std::atomic<bool> played{false};
  std::thread player([&] {
    played = play(tone, &error, 48000, true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the playback side runs first
  const std::string path = dir_.str("converted.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str())) << WhistanFailureText();
  WhistanSetSamplingCallback(&Sampled::callback);
  ASSERT_TRUE(Sampled::instance().waitForSamples(2 * kRate));  // a second of it
  WhistanStopRecording();
  player.join();
  EXPECT_TRUE(played) << error;
  EXPECT_FALSE(WhistanRecordingFailed()) << WhistanFailureText();
  const auto file = readBack(path);
  ASSERT_TRUE(file.read);
  EXPECT_EQ(file.sampleRate, 44100);
  float peak = 0;
  for (float f : file.samples) peak = std::max(peak, std::fabs(f));
  EXPECT_NEAR(peak, 0.5f, 0.02f) << "the tone came through";
}

// Last: it takes the card away.
TEST_F(LoopbackTest, ACardUnboundMidRecordingEndsTheRecordingReportedWithItsFileComplete) {
  const std::string path = dir_.str("unbound.wav");
  ASSERT_TRUE(WhistanStartRecording(path.c_str()));
  WhistanSetSamplingCallback(&Sampled::callback);
  ASSERT_TRUE(Sampled::instance().waitForSamples(4 * 2 * 4096)) << "the loopback delivers no block";
  // The kernel completes the unbind once every file of the card is closed:
  // the library closes a PCM that failed at once.
  std::atomic<bool> unbound{false};
  std::thread unbinder([&] {
    std::ofstream unbind("/sys/bus/platform/drivers/snd_aloop/unbind");
    unbind << "snd_aloop.0" << std::flush;
    unbound = unbind.good();
  });
  for (int i = 0; i < 1000 && !WhistanInputEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  unbinder.join();
  EXPECT_TRUE(unbound) << "the loopback card could not be unbound";
  EXPECT_TRUE(WhistanInputEnded());
  EXPECT_TRUE(WhistanRecordingFailed());
  const std::string failure = WhistanFailureText();
  EXPECT_NE(failure.find(kCaptureId), std::string::npos) << failure;
  std::printf("the recording ended: %s\n", failure.c_str());
  WhistanStopRecording();
  const auto file = readBack(path);
  ASSERT_TRUE(file.read);
  EXPECT_GE(file.samples.size(), 4u * 2 * 4096);
}

}  // namespace

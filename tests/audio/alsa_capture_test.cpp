// ALSA PCM capture through a private ALSA configuration (ALSA_CONFIG_PATH):
// PCMs of type "file" whose "infile" holds a known signal, a PCM that only
// plays, and the devices that their name hints give. The null slave has no
// clock, so capture runs as fast as the reader takes it; after the infile's
// end the file plugin repeats stale frames, so only the frames of the
// infile are compared.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "audio/system_audio_in.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/scratch_dir.h"
#include "platform/audio_in/alsa/audio_input.h"
#include <whistan.h>

namespace {

using audiotest::knownSignal;
using audiotest::readBack;
using audiotest::Sampled;

constexpr std::size_t kBlock = 4096;
constexpr std::size_t kInputFrames = 6 * kBlock;

std::vector<float> inputSignal() { return knownSignal(kInputFrames); }
std::vector<float> sharedNameSignal() { return knownSignal(kInputFrames, 70000); }

void writeRaw(const std::string& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
}

std::string captureFile(const std::string& name, const std::string& infile, const std::string& description) {
  return "pcm." + name + " {\n  type file\n  slave.pcm \"silence\"\n  file \"/dev/null\"\n  infile \"" + infile +
         "\"\n  format \"raw\"\n  hint { show on description \"" + description + "\" }\n}\n";
}

// The configuration and its infiles, in place before the first ALSA call.
class AlsaConfiguration : public ::testing::Environment {
 public:
  void SetUp() override {
    writeRaw(dir_.str("in.raw"), inputSignal());
    writeRaw(dir_.str("shared.raw"), sharedNameSignal());
    std::ofstream conf(dir_.str("asound.conf"));
    conf << "pcm.silence { type null }\n"
         << captureFile("default", dir_.str("in.raw"), "Test Default")
         << "pcm.speakers {\n  type null\n  hint { show on description \"Shared Name|IOIDOutput\" }\n}\n"
         << captureFile("takein", dir_.str("in.raw"), "Test Input")
         << captureFile("sharedin", dir_.str("shared.raw"), "Shared Name")
         << captureFile("twin1", dir_.str("in.raw"), "Twin") << captureFile("twin2", dir_.str("shared.raw"), "Twin")
         << "pcm.monitor {\n  type null\n  hint { show on description \"Monitor|IOIDOutput\" }\n}\n"
         // Listed by the hints, but no input: the null PCM, and a card that
         // is not there.
         << "pcm.null {\n  type null\n  hint { show on description \"Discard all samples\" }\n}\n"
         << "pcm.nocard {\n  type hw\n  card 7\n  hint { show on description \"Gone Card\" }\n}\n";
    conf.close();
    setenv("ALSA_CONFIG_PATH", dir_.str("asound.conf").c_str(), 1);
    setenv("RAV_AUDIO_INPUT", "alsa", 1);
  }

 private:
  testsupport::ScratchDir dir_{"whistan"};
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AlsaConfiguration);

TEST(AlsaDevicesTest, InputsAreTheCapturingHintsNamedByTheirDescriptions) {
  // "silence" has no hint section and this configuration does not ask for
  // every PCM to be hinted; "speakers" and "monitor" only play.
  plat::audio_in::AlsaAudioInput alsa;
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& device : alsa.inputDevices()) listed.emplace_back(device.name, device.id);
  // The default is named as the default input, by its description where
  // that speaks of capture; the null PCM and a PCM that does not open are
  // left out.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Default input (Test Default)", "default"},
      {"Test Input", "takein"},
      {"Shared Name", "sharedin"},
      {"Twin (twin1)", "twin1"},
      {"Twin (twin2)", "twin2"}};
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(alsa.defaultInputName(), "Default input (Test Default)");
  EXPECT_STREQ(WhistanDeviceName(), "Default input (Test Default)");
}

TEST(AlsaDevicesTest, AlsaLibErrorLinesGoToTheLibraryLog) {
  audiotest::LogLines log;
  whistan::SystemAudioIn missing(44100, "no_such_pcm");
  EXPECT_FALSE(missing.startInput());
  EXPECT_TRUE(log.contains("ALSA lib ")) << "alsa-lib's own line about the unknown PCM";
}

class AlsaRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override { Sampled::instance().clear(); }
  void TearDown() override {
    WhistanStopRecording();
    WhistanSetSamplingCallback(nullptr);
    WhistanStartWithDevice(nullptr);
  }

  // Records from the chosen device until the infile has been captured; the
  // sampling callback set during the recording counts the blocks.
  audiotest::FileContents recordInfile(const std::string& name) {
    const std::string path = dir_.str(name);
    EXPECT_TRUE(WhistanStartRecording(path.c_str()));
    WhistanSetSamplingCallback(&Sampled::callback);
    EXPECT_TRUE(Sampled::instance().waitForSamples(kInputFrames * 2));
    WhistanStopRecording();
    return readBack(path);
  }

  static void expectStartsWith(const std::vector<float>& recorded, const std::vector<float>& signal) {
    ASSERT_GE(recorded.size(), signal.size());
    EXPECT_TRUE(std::equal(signal.begin(), signal.end(), recorded.begin()));
  }

  testsupport::ScratchDir dir_{"whistan"};
};

TEST_F(AlsaRecordingTest, ARecordingFromADeviceChosenByNameHoldsItsInput) {
  ASSERT_TRUE(WhistanStartWithDevice("Test Input"));
  const auto file = recordInfile("take.wav");
  ASSERT_TRUE(file.read);
  EXPECT_EQ(file.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  EXPECT_EQ(file.channels, 2);
  EXPECT_EQ(file.sampleRate, 44100);
  expectStartsWith(file.samples, inputSignal());
  EXPECT_EQ(file.samples.size() % (2 * kBlock), 0u) << "whole blocks only";
  std::lock_guard lock(Sampled::instance().mutex);
  for (int count : Sampled::instance().counts) ASSERT_EQ(count, 8192);
}

TEST_F(AlsaRecordingTest, ADeviceOfTheSameNameThatOnlyPlaysIsSkipped) {
  ASSERT_TRUE(WhistanStartWithDevice("Shared Name"));
  expectStartsWith(recordInfile("shared.wav").samples, sharedNameSignal());
}

TEST_F(AlsaRecordingTest, DevicesThatShareADescriptionAreNamedApart) {
  ASSERT_TRUE(WhistanStartWithDevice("Twin (twin2)"));
  expectStartsWith(recordInfile("twin2.wav").samples, sharedNameSignal());
}

TEST_F(AlsaRecordingTest, APcmNameThatIsNotListedIsTakenAsItIs) {
  ASSERT_TRUE(WhistanStartWithDevice("sharedin"));
  expectStartsWith(recordInfile("by-pcm-name.wav").samples, sharedNameSignal());
  EXPECT_FALSE(WhistanStartWithDevice("nocard")) << "a PCM that does not open";
  EXPECT_FALSE(WhistanStartWithDevice("no_such_pcm"));
}

TEST_F(AlsaRecordingTest, SampleTimesStartAtZeroAndStepByABlock) {
  ASSERT_TRUE(WhistanStartWithDevice("Test Input"));
  WhistanSetSamplingCallback(&Sampled::callback);
  WhistanStartSamplingRecording();
  ASSERT_TRUE(Sampled::instance().waitForSamples(kInputFrames * 2));
  WhistanStopSamplingRecording();
  std::lock_guard lock(Sampled::instance().mutex);
  const auto& times = Sampled::instance().sampleTimes;
  // The first blocks: later ones of this clockless PCM may be dropped for
  // the callback, which shows as a jump.
  ASSERT_GE(times.size(), kInputFrames / kBlock);
  for (std::size_t i = 0; i < kInputFrames / kBlock; ++i)
    ASSERT_EQ(times[i], static_cast<double>(i * kBlock)) << "block " << i;
  const std::vector<float> signal = inputSignal();
  EXPECT_TRUE(std::equal(signal.begin(), signal.end(), Sampled::instance().samples.begin()));
}

TEST_F(AlsaRecordingTest, AnUnknownNameOrAnOutputLeavesTheDefaultInput) {
  for (const char* name : {"Monitor", "test input", "No Such Device", "Twin"}) {
    SCOPED_TRACE(name);
    Sampled::instance().clear();
    EXPECT_FALSE(WhistanStartWithDevice(name));
    expectStartsWith(recordInfile(std::string(name) + ".wav").samples, inputSignal());
  }
}

TEST(AlsaInputTest, AnInputStartsOnceUntilStoppedAndReleasesTheDevice) {
  whistan::SystemAudioIn input(44100, "takein");
  EXPECT_FALSE(input.stopInput());
  ASSERT_TRUE(input.startInput());
  EXPECT_FALSE(input.startInput());
  EXPECT_TRUE(input.stopInput());
  EXPECT_FALSE(input.stopInput());
  whistan::SystemAudioIn missing(44100, "no_such_pcm");
  EXPECT_FALSE(missing.startInput());
  EXPECT_FALSE(missing.isRunning());
}

}  // namespace

// A recording through libwhistan's exported functions from the virtual
// input playing 60 s of stereo float audio at full speed (blocks of 4096
// frames handed on in place as fast as the recorder takes them, each copied into a
// StereoAudioBuffer on the capture thread and written on the recorder's
// queue), next to libsndfile writing the same floats into a WAVE file of
// the same format, 4096 frames per call, in the same directory. After the
// runs the program prints the recording's throughput as a ratio to
// libsndfile's:
//   record/sndfile_write = X
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "platform/audio_in/virtual/audio_input.h"
#include "tests/support/scratch_dir.h"
#include <whistan.h>

namespace {

constexpr std::size_t kBlock = 4096;
constexpr std::size_t kFrames = 60 * 44100;

// On /dev/shm where there is one, so that the disk's write-back does not
// swamp what is compared.
std::filesystem::path scratchBase() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                        : std::filesystem::temp_directory_path();
}

struct Fixture {
  std::vector<float> samples;
  testsupport::ScratchDir scratch{"capture_bench", scratchBase()};
  std::string dir = scratch.str();

  Fixture() : samples(kFrames * 2) {
    unsigned x = 1;
    for (float& s : samples) {
      x = x * 1664525u + 1013904223u;
      s = static_cast<float>(static_cast<int>(x >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    }
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void SndfileWrite(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string path = f.dir + "/plain.wav";
  for (auto _ : state) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
      state.SkipWithError("cannot create the file");
      return;
    }
    for (std::size_t at = 0; at < kFrames; at += kBlock) {
      const std::size_t n = std::min(kBlock, kFrames - at);
      sf_writef_float(file, f.samples.data() + at * 2, static_cast<sf_count_t>(n));
    }
    sf_close(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrames * 8));
}

void Record(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string path = f.dir + "/recording.wav";
  auto input = std::make_shared<plat::audio_in::VirtualAudioInput>();
  plat::audio_in::setAudioInputForTesting(input);
  input->addSignal({}, f.samples, 0);
  for (auto _ : state) {
    const std::size_t ended = input->endedInputs();
    if (!WhistanStartRecording(path.c_str())) {
      state.SkipWithError("the recording did not start");
      break;
    }
    input->waitForEndedInputs(ended + 1, std::chrono::seconds(60));
    WhistanStopRecording();
    if (WhistanRecordingFailed()) {
      state.SkipWithError("the recording is incomplete");
      break;
    }
  }
  plat::audio_in::setAudioInputForTesting(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrames * 8));
}

BENCHMARK(SndfileWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Record)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  benchsupport::printRatio("record/sndfile_write", reporter.seconds("SndfileWrite"), reporter.seconds("Record"),
                           benchsupport::Goal::AtLeast, 0.8);
  return 0;
}

// A recording through libwhistan's exported functions from the virtual
// input playing 60 s of stereo float audio at full speed (blocks of 4096
// frames handed on in place as fast as the recorder takes them, each copied
// once into a block of the recorder's pool on the capture thread and written
// on the recorder's writer), next to libsndfile writing the same floats into
// a WAVE file of the same format, 4096 frames per call, in the same
// directory. The two run in three alternating rounds and each keeps its
// best, so that a neighbour's load on a shared machine weighs on both
// alike. After the runs the program prints where it ran, the recording's
// throughput as a ratio to libsndfile's with its goal, and the heap
// allocations per block:
//   CPU placement: 2 of 15 processors (12-13), load average ...
//   record/sndfile_write = X (goal: at least 0.95) met
//   heap allocations per block: A in steady state (...), B over whole recordings (...)
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/allocation_counter.h"
#include "bench/support/ratio_reporter.h"
#include "platform/audio_in/virtual/audio_input.h"
#include "tests/support/scratch_dir.h"
#include <whistan.h>

namespace {

constexpr std::size_t kBlock = 4096;
constexpr std::size_t kFrames = 60 * 44100;
constexpr double kGoal = 0.95;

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

// One recording of the virtual input to its end; false when it did not
// start or is incomplete.
bool recordOnce(plat::audio_in::VirtualAudioInput& input, const std::string& path) {
  const std::size_t ended = input.endedInputs();
  if (!WhistanStartRecording(path.c_str())) return false;
  input.waitForEndedInputs(ended + 1, std::chrono::seconds(60));
  WhistanStopRecording();
  return !WhistanRecordingFailed();
}

void Record(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string path = f.dir + "/recording.wav";
  auto input = std::make_shared<plat::audio_in::VirtualAudioInput>();
  plat::audio_in::setAudioInputForTesting(input);
  input->addSignal({}, f.samples, 0);
  for (auto _ : state) {
    if (!recordOnce(*input, path)) {
      state.SkipWithError("the recording did not start or is incomplete");
      break;
    }
  }
  plat::audio_in::setAudioInputForTesting(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrames * 8));
}

// Three alternating rounds; the reporter keeps each one's best.
BENCHMARK(SndfileWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Record)->Unit(benchmark::kMillisecond);
BENCHMARK(SndfileWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Record)->Unit(benchmark::kMillisecond);
BENCHMARK(SndfileWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Record)->Unit(benchmark::kMillisecond);

// Heap allocations (every operator new of the process, the writer's
// included) per block handed to the recorder: in steady state, counted by
// the virtual input's capture thread from block kFirst to block kLast of a
// recording at full speed, well after the recorder's queue first filled;
// and over whole recordings of the benchmark's signal, start and stop
// included.
constexpr std::uint64_t kFirst = 1024;
constexpr std::uint64_t kLast = 2048;
constexpr std::uint64_t kGeneratedBlocks = 2560;

struct Allocations {
  double steady = -1;
  double whole = -1;
};

Allocations countAllocations() {
  Fixture& f = fixture();
  Allocations result;
  allocation_counter::reset();
  allocation_counter::start();
  {
    auto input = std::make_shared<plat::audio_in::VirtualAudioInput>();
    plat::audio_in::setAudioInputForTesting(input);
    std::atomic<std::uint64_t> atFirst{0};
    std::atomic<std::uint64_t> atLast{0};
    std::atomic<bool> counted{false};
    input->addGenerator(
        {},
        [&](std::uint64_t firstFrame, float* samples, std::size_t frames) -> std::size_t {
          const std::uint64_t block = firstFrame / kBlock;
          if (block == kFirst) atFirst = allocation_counter::count();
          if (block == kLast) {
            atLast = allocation_counter::count();
            counted = true;
          }
          if (block >= kGeneratedBlocks) return 0;
          const std::size_t from = (block % (kFrames / kBlock)) * kBlock;
          std::memcpy(samples, f.samples.data() + from * 2, frames * 2 * sizeof(float));
          return frames;
        },
        0);
    if (recordOnce(*input, f.dir + "/counted.wav") && counted)
      result.steady = static_cast<double>(atLast - atFirst) / static_cast<double>(kLast - kFirst);
    plat::audio_in::setAudioInputForTesting(nullptr);
  }
  {
    auto input = std::make_shared<plat::audio_in::VirtualAudioInput>();
    plat::audio_in::setAudioInputForTesting(input);
    input->addSignal({}, f.samples, 0);
    constexpr int kRecordings = 3;
    const std::uint64_t before = allocation_counter::count();
    bool complete = true;
    for (int i = 0; i < kRecordings; ++i) complete = recordOnce(*input, f.dir + "/counted.wav") && complete;
    const double blocks = static_cast<double>(kRecordings) * static_cast<double>((kFrames + kBlock - 1) / kBlock);
    if (complete) result.whole = static_cast<double>(allocation_counter::count() - before) / blocks;
    plat::audio_in::setAudioInputForTesting(nullptr);
  }
  allocation_counter::stop();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("RAV_LOG", "quiet", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const Allocations allocations = countAllocations();
  benchsupport::printPlacement();
  std::printf("goal: a recording writes at least %.2f of libsndfile alone (same format, same directory, "
              "measured in this run)\n",
              kGoal);
  benchsupport::printRatio("record/sndfile_write", reporter.seconds("SndfileWrite"), reporter.seconds("Record"),
                           benchsupport::Goal::AtLeast, kGoal);
  std::printf("heap allocations per block: %.3f in steady state (blocks %llu-%llu of a recording at full speed), "
              "%.3f over whole recordings (start and stop included)\n",
              allocations.steady, static_cast<unsigned long long>(kFirst), static_cast<unsigned long long>(kLast - 1),
              allocations.whole);
  return 0;
}

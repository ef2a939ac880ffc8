// A long recording (60 s of stereo 16-bit audio in "WAVE" blocks of 4096
// bytes, arriving in reads of 1024 bytes as the link delivers them) parsed,
// converted to floats for a sampling callback and written to a WAVE file
// with libsndfile, next to a plain write() of the same audio bytes, one
// write per block, to a file in the same directory. After the runs the
// program prints the recorder's throughput as a ratio to the plain write's:
//   record/plain_write = X
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "platform/audio_file/sndfile/audio_files.h"
#include "tests/support/scratch_dir.h"
#include "wifi/recording/stream_recorder.h"

namespace {

constexpr std::size_t kBlockBytes = 4096;
constexpr std::size_t kReadBytes = 1024;
constexpr std::size_t kBlocks = 60 * 44100 * 4 / kBlockBytes;  // 60 seconds
constexpr std::size_t kAudioBytes = kBlocks * kBlockBytes;

struct Fixture {
  std::vector<unsigned char> stream;  // STTW, the blocks, ENDW
  std::vector<unsigned char> audio;   // the bodies alone
  testsupport::ScratchDir scratch{"recording_bench"};
  std::string dir = scratch.str();

  Fixture() {
    audio.resize(kAudioBytes);
    unsigned x = 1;
    for (auto& b : audio) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<unsigned char>(x >> 24);
    }
    auto header = [&](const char* tag, std::uint32_t length) {
      stream.insert(stream.end(), tag, tag + 4);
      for (int i = 0; i < 4; ++i) stream.push_back(static_cast<unsigned char>(length >> (8 * i)));
    };
    header("STTW", 0);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      header("WAVE", kBlockBytes);
      stream.insert(stream.end(), audio.begin() + i * kBlockBytes, audio.begin() + (i + 1) * kBlockBytes);
    }
    header("ENDW", 0);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

struct Listener final : recording::StreamRecorder::Host {
  double sum = 0;
  void receivedHeader(int) override {}
  void sampled(const float* samples, int count, long long) override { sum += samples[0] + samples[count - 1]; }
};

void PlainWrite(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string path = f.dir + "/plain.raw";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      state.SkipWithError("cannot create the file");
      return;
    }
    for (std::size_t i = 0; i < kBlocks; ++i) {
      if (::write(fd, f.audio.data() + i * kBlockBytes, kBlockBytes) != static_cast<ssize_t>(kBlockBytes)) {
        state.SkipWithError("write failed");
        break;
      }
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAudioBytes));
}

void Record(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string path = f.dir + "/recording.wav";
  plat::audio_file::SndfileAudioFiles files;
  Listener listener;
  for (auto _ : state) {
    recording::StreamRecorder recorder(files.createWave(path, recording::recordingFormat(), nullptr), listener);
    for (std::size_t at = 0; at < f.stream.size(); at += kReadBytes) {
      recorder.received(f.stream.data() + at, std::min(kReadBytes, f.stream.size() - at));
    }
    if (!recorder.close() || recorder.bytesWritten() != kAudioBytes) {
      state.SkipWithError("the recording is incomplete");
      break;
    }
  }
  benchmark::DoNotOptimize(listener.sum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAudioBytes));
}

BENCHMARK(PlainWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Record)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  benchsupport::printRatio("record/plain_write", reporter.seconds("PlainWrite"), reporter.seconds("Record"));
  return 0;
}

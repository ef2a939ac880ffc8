// Shared by the audio tests: float files read back with libsndfile, known signals, what the host's sampling callback saw, and
// platform log lines.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/log.h"

namespace audiotest {

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;  // guards against a hang only

// A file as libsndfile reads it back.
struct FileContents {
  bool read = false;
  int format = 0;
  int channels = 0;
  int sampleRate = 0;
  std::vector<float> samples;
};

inline FileContents readBack(const std::string& path) {
  FileContents contents;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return contents;
  contents.read = true;
  contents.format = info.format;
  contents.channels = info.channels;
  contents.sampleRate = info.samplerate;
  contents.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
  sf_readf_float(file, contents.samples.data(), info.frames);
  sf_close(file);
  return contents;
}

// The first four bytes of a file ("RIFF", "RF64", "fLaC" ...).
inline std::string fileStart(const std::string& path) {
  char head[4] = {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return {};
  const std::size_t n = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return std::string(head, n);
}

// frames of a stereo signal no two frames of which are equal: the left
// channel counts up, the right one down, with a tone on top.
inline std::vector<float> knownSignal(std::size_t frames, std::size_t from = 0) {
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double n = static_cast<double>(from + i);
    samples[2 * i] = static_cast<float>(std::fmod(n, 40000.0) / 80000.0 + 0.25 * std::sin(n * 0.01));
    samples[2 * i + 1] = static_cast<float>(-std::fmod(n, 30000.0) / 60000.0 + 0.25 * std::cos(n * 0.013));
  }
  return samples;
}

// What sampling callbacks delivered. One per process: a C callback has no
// context.
struct Sampled {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> counts;
  std::vector<double> sampleTimes;
  std::vector<float> samples;

  static Sampled& instance() {
    static Sampled s;
    return s;
  }
  static void callback(const float* samples, int count, double sampleTime) {
    Sampled& s = instance();
    std::lock_guard lock(s.mutex);
    s.counts.push_back(count);
    s.sampleTimes.push_back(sampleTime);
    s.samples.insert(s.samples.end(), samples, samples + count);
    s.changed.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex);
    counts.clear();
    sampleTimes.clear();
    samples.clear();
  }
  bool waitForSamples(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return samples.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

// Platform log lines while installed.
class LogLines {
 public:
  LogLines() {
    plat::log::setSinkForTesting([this](plat::log::Stream, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogLines() { plat::log::setSinkForTesting(nullptr); }
  bool contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Becomes true once; waiters wake.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace audiotest

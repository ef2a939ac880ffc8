// A WAVE file as an independent reader sees it: Python's wave module.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace recordingtest {

// Runs a Python script on a WAVE file and returns what that reader found, so the file is judged by
// code that shares nothing with its writer. readWaveIndependently() takes the format from the
// script's output and the samples from a side file, and expectRecordingFormat() checks the result.
// The read flag is set at the very end, so a failed run leaves it false.
struct WaveContents {
  bool read = false;  // the reader accepted the file
  int channels = 0;
  int sampleWidth = 0;  // bytes
  int frameRate = 0;
  long frames = 0;
  std::string compression;
  std::vector<unsigned char> data;
};

inline WaveContents readWaveIndependently(const std::string& path) {
  WaveContents contents;
  const std::string dataPath = path + ".data";
  const std::string command = "/usr/bin/python3 -I " RECORDING_TEST_DIR "/read_wave.py '" + path + "' '" +
                              dataPath + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  // No failure is recorded here; read stays false and the ASSERT in expectRecordingFormat()
  // reports it.
  if (!pipe) return contents;
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << "the WAVE reader refused " << path << ": " << output;
    return contents;
  }
  std::istringstream fields(output);
  fields >> contents.channels >> contents.sampleWidth >> contents.frameRate >> contents.frames >>
      contents.compression;
  std::ifstream in(dataPath, std::ios::binary);
  contents.data.assign(std::istreambuf_iterator<char>(in), {});
  std::remove(dataPath.c_str());
  contents.read = true;
  return contents;
}

// Checks the format the recording promises: 16-bit PCM, 2 channels, 44100 Hz.
inline void expectRecordingFormat(const WaveContents& wave) {
  ASSERT_TRUE(wave.read);
  EXPECT_EQ(wave.channels, 2);
  EXPECT_EQ(wave.sampleWidth, 2);
  EXPECT_EQ(wave.frameRate, 44100);
  EXPECT_EQ(wave.compression, "NONE");
  // A frame is 2 channels of 2 bytes, so the reported frame count must account for exactly the
  // data bytes.
  EXPECT_EQ(static_cast<std::size_t>(wave.frames) * 4, wave.data.size());
}

}  // namespace recordingtest

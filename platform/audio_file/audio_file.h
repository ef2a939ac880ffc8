// Writing audio files of linear PCM.
//
// A writer takes whole frames of interleaved signed little-endian PCM, in
// the order they are to be played, and completes the file's header when it
// is closed. The backend is chosen once per process: libsndfile on Linux;
// tests install the in-memory one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace plat::audio_file {

struct PcmFormat {
  int sampleRate = 44100;
  int channels = 2;
  int bitsPerSample = 16;  // signed integer samples; 16 is the one every backend takes

  std::size_t bytesPerFrame() const { return static_cast<std::size_t>(channels) * (bitsPerSample / 8); }
};

class AudioFileWriter {
 public:
  // Closes the file if close() has not been called.
  virtual ~AudioFileWriter() = default;

  // Appends length bytes, which must be a whole number of frames. Each call
  // goes to the file at once (no caching). False when the write fails or
  // length is not a whole number of frames; nothing is written then.
  virtual bool write(const unsigned char* data, std::size_t length) = 0;

  // Completes the header with the sizes written and closes the file. False
  // when that fails. Calls after the first do nothing and answer true.
  virtual bool close() = 0;

  // Bytes of audio data written so far.
  virtual std::size_t bytesWritten() const = 0;
};

class AudioFiles {
 public:
  virtual ~AudioFiles() = default;

  // Creates a WAVE file of format at path, replacing a file that is there.
  // Null, with error set to the reason, when it cannot be created.
  virtual std::unique_ptr<AudioFileWriter> createWave(const std::string& path, const PcmFormat& format,
                                                      std::string* error) = 0;
};

// The process-wide backend.
AudioFiles& audioFiles();

// Replaces the backend (tests). Pass nullptr to go back to the default.
void setAudioFilesForTesting(std::shared_ptr<AudioFiles> files);

}  // namespace plat::audio_file

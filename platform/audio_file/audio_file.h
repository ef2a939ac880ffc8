// Audio files: writing linear PCM WAVE files, writing 32-bit float audio
// into a container chosen by the path's extension, and reading any file as
// float frames.
//
// A writer takes whole frames, interleaved, in the order they are to be
// played, and completes the file's header when it is closed. The backend is
// chosen once per process: libsndfile on Linux; tests install the in-memory
// one.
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
  // length is not a whole number of frames; nothing of it is in the file
  // then (a write cut short is taken back).
  virtual bool write(const unsigned char* data, std::size_t length) = 0;

  // Completes the header with the sizes written and closes the file. False
  // when that fails. Calls after the first do nothing and answer true.
  virtual bool close() = 0;

  // Bytes of audio data written so far.
  virtual std::size_t bytesWritten() const = 0;
};

// What a float file is made of.
struct FloatFormat {
  int sampleRate = 44100;
  int channels = 2;
};

// The container a path's extension selects, and how the samples are stored
// in it: "32-bit float" where the container can hold float, else the
// closest it has (for example "24-bit PCM" in FLAC; integer samples are
// clipped at full scale).
struct Container {
  std::string name;     // for example "WAV (Microsoft)"
  std::string samples;  // for example "32-bit float"
  bool exact = false;   // the floats are stored unchanged
};

class FloatFileWriter {
 public:
  // Closes the file if close() has not been called.
  virtual ~FloatFileWriter() = default;

  // Appends frames (frames x channels interleaved floats). False when the
  // write fails; the file then holds what was written before.
  virtual bool write(const float* samples, std::size_t frames) = 0;

  // Completes the header and closes the file. False when that fails. Calls
  // after the first do nothing and answer true.
  virtual bool close() = 0;

  virtual std::size_t framesWritten() const = 0;
  virtual const Container& container() const = 0;
};

class FloatFileReader {
 public:
  virtual ~FloatFileReader() = default;

  virtual int sampleRate() const = 0;
  virtual int channels() const = 0;

  // Reads up to frames frames (frames x channels() floats) into samples;
  // answers how many were read, 0 at the end or on an error.
  virtual std::size_t read(float* samples, std::size_t frames) = 0;
};

class AudioFiles {
 public:
  virtual ~AudioFiles() = default;

  // Creates a WAVE file of format at path, replacing a file that is there.
  // Null, with error set to the reason, when it cannot be created.
  virtual std::unique_ptr<AudioFileWriter> createWave(const std::string& path, const PcmFormat& format,
                                                      std::string* error) = 0;

  // Creates a file of float samples at path in the container its extension
  // selects, replacing a file that is there. Null, with error set to the
  // reason, for an extension that selects no container that can take
  // format, and when the file cannot be created.
  virtual std::unique_ptr<FloatFileWriter> createFloat(const std::string& path, const FloatFormat& format,
                                                       std::string* error) = 0;

  // Opens an audio file of any format the backend reads. Null, with error
  // set, when it cannot.
  virtual std::unique_ptr<FloatFileReader> openForReading(const std::string& path, std::string* error) = 0;

  // Removes a file that a writer of this backend created. False, with error
  // set, when it cannot.
  virtual bool remove(const std::string& path, std::string* error) = 0;

  // Moves a file that a writer of this backend created (open or closed) to
  // to, replacing a file there; a writer still open goes on writing into it.
  // False, with error set, when it cannot.
  virtual bool rename(const std::string& from, const std::string& to, std::string* error) = 0;
};

// The process-wide backend.
AudioFiles& audioFiles();

// Replaces the backend (tests). Pass nullptr to go back to the default.
void setAudioFilesForTesting(std::shared_ptr<AudioFiles> files);

}  // namespace plat::audio_file

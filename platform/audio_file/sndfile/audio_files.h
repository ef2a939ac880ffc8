// Audio files written and read with libsndfile: WAVE files of integer PCM,
// float files in the container the extension selects (see
// containers.h), any file libsndfile reads. libsndfile completes
// the header's sizes when the file is closed.
#pragma once

#include <sndfile.h>

#include "platform/audio_file/audio_file.h"

namespace plat::audio_file {

// A float file written through libsndfile's virtual I/O (tests: a writer
// stand-in that counts bytes), its container chosen by nameForExtension as
// createFloat chooses it.
std::unique_ptr<FloatFileWriter> createFloatThrough(const std::string& nameForExtension, const FloatFormat& format,
                                                    SF_VIRTUAL_IO* io, void* user, std::string* error);

class SndfileAudioFiles final : public AudioFiles {
 public:
  std::unique_ptr<AudioFileWriter> createWave(const std::string& path, const PcmFormat& format,
                                              std::string* error) override;
  std::unique_ptr<FloatFileWriter> createFloat(const std::string& path, const FloatFormat& format,
                                               std::string* error) override;
  std::unique_ptr<FloatFileReader> openForReading(const std::string& path, std::string* error) override;
  bool remove(const std::string& path, std::string* error) override;
  bool rename(const std::string& from, const std::string& to, std::string* error) override;
};

}  // namespace plat::audio_file

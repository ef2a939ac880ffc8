// WAVE files written with libsndfile. libsndfile completes the header's
// sizes when the file is closed.
#pragma once

#include "platform/audio_file/audio_file.h"

namespace plat::audio_file {

class SndfileAudioFiles final : public AudioFiles {
 public:
  std::unique_ptr<AudioFileWriter> createWave(const std::string& path, const PcmFormat& format,
                                              std::string* error) override;
};

}  // namespace plat::audio_file

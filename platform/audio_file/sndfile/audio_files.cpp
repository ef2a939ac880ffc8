#include "platform/audio_file/sndfile/audio_files.h"

#include <sndfile.h>

#include <cerrno>

#include "platform/audio_file/sndfile/open_failure.h"
#include "platform/audio_file/wave/wave_writer.h"

namespace plat::audio_file {

// WAVE files of integer PCM are written by the project's own writer, which
// completes a file past 4 GiB as RF64 and keeps plain PCM WAVE below (as
// libsndfile's RF64 writer does not: it writes WAVE_FORMAT_EXTENSIBLE).
std::unique_ptr<AudioFileWriter> SndfileAudioFiles::createWave(const std::string& path, const PcmFormat& format,
                                                               std::string* error) {
  if (format.channels < 1 || format.sampleRate < 1 || format.bitsPerSample % 8 != 0) {
    if (error) *error = "unsupported PCM format";
    return nullptr;
  }
  std::string why;
  std::unique_ptr<ByteSink> sink = fileSink(path, &why);
  if (!sink) {
    const std::string problem = pathProblem(path, true);
    if (error) *error = problem.empty() ? why : problem;
    return nullptr;
  }
  return makeWaveWriter(std::move(sink), format, error);
}

}  // namespace plat::audio_file

#include "platform/audio_file/sndfile/audio_files.h"

#include <sndfile.h>

#include <cerrno>

#include "platform/audio_file/sndfile/open_failure.h"

namespace plat::audio_file {
namespace {

int subtypeFor(int bitsPerSample) {
  switch (bitsPerSample) {
    case 16:
      return SF_FORMAT_PCM_16;
    case 24:
      return SF_FORMAT_PCM_24;
    case 32:
      return SF_FORMAT_PCM_32;
    default:
      return 0;
  }
}

class SndfileWriter final : public AudioFileWriter {
 public:
  SndfileWriter(SNDFILE* file, std::size_t bytesPerFrame) : file_(file), bytesPerFrame_(bytesPerFrame) {}
  ~SndfileWriter() override { close(); }

  bool write(const unsigned char* data, std::size_t length) override {
    if (!file_ || length % bytesPerFrame_ != 0) return false;
    if (length == 0) return true;
    // The file's data is little-endian PCM like the bytes given, so they go
    // in unchanged.
    const sf_count_t written = sf_write_raw(file_, data, static_cast<sf_count_t>(length));
    if (written == static_cast<sf_count_t>(length)) {
      bytesWritten_ += length;
      return true;
    }
    // A write cut short (a full disk) leaves nothing of itself: the file
    // goes back to the frames written before, so that the header written
    // at close counts whole frames that are all there.
    sf_count_t frames = static_cast<sf_count_t>(bytesWritten_ / bytesPerFrame_);
    sf_command(file_, SFC_FILE_TRUNCATE, &frames, sizeof frames);
    return false;
  }

  bool close() override {
    if (!file_) return true;
    const int result = sf_close(file_);
    file_ = nullptr;
    return result == 0;
  }

  std::size_t bytesWritten() const override { return bytesWritten_; }

 private:
  SNDFILE* file_;
  std::size_t bytesPerFrame_;
  std::size_t bytesWritten_ = 0;
};

}  // namespace

std::unique_ptr<AudioFileWriter> SndfileAudioFiles::createWave(const std::string& path, const PcmFormat& format,
                                                               std::string* error) {
  const int subtype = subtypeFor(format.bitsPerSample);
  if (subtype == 0 || format.channels < 1 || format.sampleRate < 1) {
    if (error) *error = "unsupported PCM format";
    return nullptr;
  }
  SF_INFO info{};
  info.samplerate = format.sampleRate;
  info.channels = format.channels;
  info.format = SF_FORMAT_WAV | subtype;
  errno = 0;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    if (error) *error = openFailure(path, true, errno);
    return nullptr;
  }
  return std::make_unique<SndfileWriter>(file, format.bytesPerFrame());
}

}  // namespace plat::audio_file

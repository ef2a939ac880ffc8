// Float files and reading through libsndfile.
#include <sndfile.h>

#include <cerrno>
#include <filesystem>

#include "platform/audio_file/sndfile/containers.h"
#include "platform/audio_file/sndfile/audio_files.h"
#include "platform/audio_file/sndfile/open_failure.h"

namespace plat::audio_file {
namespace {


class SndfileFloatWriter final : public FloatFileWriter {
 public:
  SndfileFloatWriter(SNDFILE* file, Container container) : file_(file), container_(std::move(container)) {}
  ~SndfileFloatWriter() override { close(); }

  bool write(const float* samples, std::size_t frames) override {
    if (!file_) return false;
    if (frames == 0) return true;
    const sf_count_t written = sf_writef_float(file_, samples, static_cast<sf_count_t>(frames));
    if (written > 0) frames_ += static_cast<std::size_t>(written);
    return written == static_cast<sf_count_t>(frames);
  }

  bool close() override {
    if (!file_) return true;
    const int result = sf_close(file_);
    file_ = nullptr;
    return result == 0;
  }

  std::size_t framesWritten() const override { return frames_; }
  const Container& container() const override { return container_; }

 private:
  SNDFILE* file_;
  Container container_;
  std::size_t frames_ = 0;
};

class SndfileReader final : public FloatFileReader {
 public:
  SndfileReader(SNDFILE* file, const SF_INFO& info) : file_(file), info_(info) {}
  ~SndfileReader() override { sf_close(file_); }

  int sampleRate() const override { return info_.samplerate; }
  int channels() const override { return info_.channels; }

  std::size_t read(float* samples, std::size_t frames) override {
    const sf_count_t got = sf_readf_float(file_, samples, static_cast<sf_count_t>(frames));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
};

}  // namespace

std::unique_ptr<FloatFileWriter> SndfileAudioFiles::createFloat(const std::string& path, const FloatFormat& format,
                                                                std::string* error) {
  const std::optional<SndfileChoice> choice = sndfileChoiceFor(path, format, error);
  if (!choice) return nullptr;
  SF_INFO info{};
  info.samplerate = format.sampleRate;
  info.channels = format.channels;
  info.format = choice->format;
  errno = 0;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    if (error) *error = openFailure(path, true, errno);
    return nullptr;
  }
  // Integer encodings clip at full scale instead of wrapping round.
  if (!choice->container.exact) sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return std::make_unique<SndfileFloatWriter>(file, choice->container);
}

std::unique_ptr<FloatFileReader> SndfileAudioFiles::openForReading(const std::string& path, std::string* error) {
  SF_INFO info{};
  errno = 0;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    if (error) *error = openFailure(path, false, errno);
    return nullptr;
  }
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(file);
    if (error) *error = "the file has no audio channels";
    return nullptr;
  }
  return std::make_unique<SndfileReader>(file, info);
}

bool SndfileAudioFiles::rename(const std::string& from, const std::string& to, std::string* error) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) return true;
  if (error) *error = std::filesystem::is_directory(to) ? to + " is a folder" : ec.message();
  return false;
}

bool SndfileAudioFiles::remove(const std::string& path, std::string* error) {
  std::error_code ec;
  if (std::filesystem::remove(path, ec)) return true;
  if (error) *error = ec ? ec.message() : "no such file";
  return false;
}

}  // namespace plat::audio_file

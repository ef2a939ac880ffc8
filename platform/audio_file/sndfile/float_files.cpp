// Float files and reading through libsndfile.
#include <sndfile.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/audio_file/sndfile/containers.h"
#include "platform/audio_file/sndfile/audio_files.h"
#include "platform/audio_file/sndfile/open_failure.h"

namespace plat::audio_file {
namespace {


// A FLAC file whose encoder failed on a write (a full disk) is closed by
// libFLAC without its length: STREAMINFO says 0 samples, which readers take
// as "unknown" (libsndfile answers 2^63 - 1 frames). The frames that decode
// are counted and their number written into STREAMINFO in place (the file
// does not grow).
void repairFlacLength(const std::string& path) {
  // Zeroed because sf_open looks at the format field when reading.
  SF_INFO info{};
  SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
  if (!in) return;
  // Room for 4096 frames; each frame takes one float per channel.
  std::vector<float> scratch(4096 * static_cast<std::size_t>(std::max(info.channels, 1)));
  std::uint64_t decoded = 0;
  // The header's length can't be used here, so the file is decoded until a read yields nothing, at
  // the end or at the first error.
  for (sf_count_t got; (got = sf_readf_float(in, scratch.data(), 4096)) > 0;) decoded += static_cast<std::uint64_t>(got);
  sf_close(in);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  // Just long enough to reach the end of the count field, bytes 18 to 25.
  unsigned char head[26];
  // "fLaC", then the STREAMINFO block (type 0, 34 bytes); the total sample
  // count is the low 36 bits of the 8 big-endian bytes at 18.
  if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && std::memcmp(head, "fLaC", 4) == 0 &&
      (head[4] & 0x7F) == 0 && head[5] == 0 && head[6] == 0 && head[7] == 34) {
    std::uint64_t field = 0;
    for (int i = 18; i < 26; ++i) field = field << 8 | head[i];
    // The upper 28 bits hold the sample rate, channel count and sample width and must survive.
    // With 48000 frames decoded (0xBB80), bytes 22 to 25 become 00 00 BB 80, and of byte 21 just
    // the low half is cleared.
    field = (field & ~((std::uint64_t{1} << 36) - 1)) | (decoded & ((std::uint64_t{1} << 36) - 1));
    // Unpacks from the last byte backwards, lowest bits first, to restore big-endian order.
    for (int i = 25; i >= 18; --i, field >>= 8) head[i] = static_cast<unsigned char>(field & 0xFF);
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, head + 18, 8, 18);
  }
  ::close(fd);
}

// Owns the libsndfile handle; a null file_ means closed, after which write answers false and close
// answers true.
class SndfileFloatWriter final : public FloatFileWriter {
 public:
  SndfileFloatWriter(SNDFILE* file, Container container, std::string path, bool flac)
      : file_(file), container_(std::move(container)), path_(std::move(path)), flac_(flac) {}
  // Closes a file still open; after an explicit close() this does nothing. A failure here goes
  // unreported, so callers who need the result must call close() themselves.
  ~SndfileFloatWriter() override { close(); }

  bool write(const float* samples, std::size_t frames) override {
    if (!file_) return false;
    if (frames == 0) return true;
    const sf_count_t written = sf_writef_float(file_, samples, static_cast<sf_count_t>(frames));
    // A short write still counts what was taken: with 1000 of 4096 frames written, the count grows
    // by 1000 and the answer is false.
    if (written > 0) frames_ += static_cast<std::size_t>(written);
    // Stays set even if later writes succeed, since close() decides on the FLAC repair by it.
    if (written != static_cast<sf_count_t>(frames)) writeFailed_ = true;
    return written == static_cast<sf_count_t>(frames);
  }

  bool close() override {
    if (!file_) return true;
    const int result = sf_close(file_);
    // Cleared whatever sf_close answered, because the handle is gone either way and the destructor
    // would otherwise close it twice.
    file_ = nullptr;
    // Must follow sf_close: the repair reopens the file by its path and needs the header as the
    // encoder left it. Its outcome does not change the answer, which is that of sf_close.
    if (writeFailed_ && flac_ && !path_.empty()) repairFlacLength(path_);
    return result == 0;
  }

  std::size_t framesWritten() const override { return frames_; }
  const Container& container() const override { return container_; }

 private:
  SNDFILE* file_;
  Container container_;
  std::string path_;  // empty for a file written through virtual I/O
  bool flac_;
  bool writeFailed_ = false;
  std::size_t frames_ = 0;
};

// A file opened: clipping for integer encodings, RF64 files kept as plain
// WAVE below 4 GiB.
std::unique_ptr<FloatFileWriter> writerFor(SNDFILE* file, const SndfileChoice& choice, std::string path) {
  // Integer encodings clip at full scale instead of wrapping round.
  if (!choice.container.exact) sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // Has to be set before the first audio is written, as libsndfile ignores the command afterwards.
  if ((choice.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64 && choice.downgrade)
    sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  // The writer takes over the handle. The mask strips the encoding from the format word so that
  // the container alone decides whether the file counts as FLAC.
  return std::make_unique<SndfileFloatWriter>(file, choice.container, std::move(path),
                                              (choice.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC);
}

// Owns the handle from construction to destruction and keeps the rate and channel count that
// sf_open found.
class SndfileReader final : public FloatFileReader {
 public:
  SndfileReader(SNDFILE* file, const SF_INFO& info) : file_(file), info_(info) {}
  ~SndfileReader() override { sf_close(file_); }

  int sampleRate() const override { return info_.samplerate; }
  int channels() const override { return info_.channels; }

  std::size_t read(float* samples, std::size_t frames) override {
    const sf_count_t got = sf_readf_float(file_, samples, static_cast<sf_count_t>(frames));
    // A negative count would turn into a huge size_t, so it is answered as 0.
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
};

}  // namespace

std::unique_ptr<FloatFileWriter> SndfileAudioFiles::createFloat(const std::string& path, const FloatFormat& format,
                                                                std::string* error) {
  // Chosen before the file is opened, so an extension or format that is refused leaves a file
  // already at path untouched.
  const std::optional<SndfileChoice> choice = sndfileChoiceFor(path, format, error);
  if (!choice) return nullptr;
  SF_INFO info{};
  info.samplerate = format.sampleRate;
  info.channels = format.channels;
  info.format = choice->format;
  // Cleared so that openFailure is not handed a value left by some earlier call.
  errno = 0;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    if (error) *error = openFailure(path, true, errno);
    return nullptr;
  }
  return writerFor(file, *choice, path);
}

// The user pointer must stay valid until the writer is closed, because writing and closing both go
// through the callbacks in io.
std::unique_ptr<FloatFileWriter> createFloatThrough(const std::string& nameForExtension, const FloatFormat& format,
                                                    SF_VIRTUAL_IO* io, void* user, std::string* error) {
  const std::optional<SndfileChoice> choice = sndfileChoiceFor(nameForExtension, format, error);
  if (!choice) return nullptr;
  SF_INFO info{};
  info.samplerate = format.sampleRate;
  info.channels = format.channels;
  info.format = choice->format;
  SNDFILE* file = sf_open_virtual(io, SFM_WRITE, &info, user);
  if (!file) {
    // There is no handle to ask after a failed open; a null one gives the library's last open
    // error.
    if (error) *error = sf_error_number(sf_error(nullptr));
    return nullptr;
  }
  // The empty path turns off the FLAC repair, which needs a file it can open by name.
  return writerFor(file, *choice, {});
}

std::unique_ptr<FloatFileReader> SndfileAudioFiles::openForReading(const std::string& path, std::string* error) {
  SF_INFO info{};
  errno = 0;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    if (error) *error = openFailure(path, false, errno);
    return nullptr;
  }
  // Callers size their buffers by channels(), so a reader has at least one channel and a positive
  // rate. No reader owns the handle yet, hence the explicit close.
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
  // The target is examined after the failure, just to word the reason more clearly than the
  // system's message.
  if (error) *error = std::filesystem::is_directory(to) ? to + " is a folder" : ec.message();
  return false;
}

bool SndfileAudioFiles::remove(const std::string& path, std::string* error) {
  std::error_code ec;
  // The answer is false both for a failure and for a file that was not there; ec is set in the
  // first case alone and tells them apart.
  if (std::filesystem::remove(path, ec)) return true;
  if (error) *error = ec ? ec.message() : "no such file";
  return false;
}

}  // namespace plat::audio_file

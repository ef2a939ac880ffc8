/*
 * Writes integer PCM to a WAVE file through a sink that takes bytes at given offsets.
 * makeWaveWriter() checks the format and puts down a header with data size 0; write() then appends
 * after it, and close() writes the header again at offset 0 with the final sizes. Only written_
 * tracks the end of good data, so it moves only after a write has fully succeeded.
 */
#include "platform/audio_file/wave/wave_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace plat::audio_file {
namespace {

// Lowest byte first, as RIFF needs, whatever the host's byte order: 48000 (0xBB80) becomes 80 BB
// 00 00.
void put32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
void put64(unsigned char* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
void put16(unsigned char* at, std::uint16_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

// Owns the descriptor it is given and closes it on destruction.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { close(); }
  bool writeAt(std::uint64_t offset, const unsigned char* data, std::size_t length) override {
    while (length > 0) {
      // pwrite may take only part of the data, so the loop moves on by what was taken. A signal's
      // interruption is retried; a result of 0 counts as failure, as retrying it might never end.
      const ssize_t n = ::pwrite(fd_, data, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      length -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  }
  void truncate(std::uint64_t length) override {
    [[maybe_unused]] const int ignored = ::ftruncate(fd_, static_cast<off_t>(length));
  }
  bool close() override {
    if (fd_ < 0) return true;
    const int result = ::close(fd_);
    // Keeps the destructor from closing the number again, when it may already belong to another
    // open file.
    fd_ = -1;
    return result == 0;
  }

 private:
  int fd_;
};

class WaveWriter final : public AudioFileWriter {
 public:
  WaveWriter(std::unique_ptr<ByteSink> sink, const PcmFormat& format) : sink_(std::move(sink)), format_(format) {}
  ~WaveWriter() override { close(); }

  bool writeHeader() { return sink_->writeAt(0, header(false).data, kWaveHeaderSize); }

  bool write(const unsigned char* data, std::size_t length) override {
    if (closed_ || length % format_.bytesPerFrame() != 0) return false;
    if (length == 0) return true;
    if (!sink_->writeAt(kWaveHeaderSize + written_, data, length)) {
      // written_ has not moved, so this cuts off the part that got through, and a later write
      // starts at the same offset.
      sink_->truncate(kWaveHeaderSize + written_);
      return false;
    }
    written_ += length;
    return true;
  }

  bool close() override {
    if (closed_) return true;
    closed_ = true;
    const bool headerWritten = sink_->writeAt(0, header(true).data, kWaveHeaderSize);
    // The sink is closed first in this expression so that a failed header write cannot skip it.
    return sink_->close() && headerWritten;
  }

  std::size_t bytesWritten() const override { return static_cast<std::size_t>(written_); }

 private:
  struct Header {
    unsigned char data[kWaveHeaderSize];
  };

  // The RIFF size leaves out the first 8 bytes, so it is 72 plus the data size. RF64 is chosen
  // once that passes 32 bits, from 4294967224 data bytes on. Both forms fill the same 80 bytes, so
  // completing the header never moves the samples.
  Header header(bool complete) const {
    Header h{};
    unsigned char* b = h.data;
    const std::uint64_t dataSize = complete ? written_ : 0;
    const std::uint64_t riffSize = kWaveHeaderSize - 8 + dataSize;
    const bool rf64 = riffSize > 0xFFFFFFFFu;
    std::memcpy(b, rf64 ? "RF64" : "RIFF", 4);
    put32(b + 4, rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(riffSize));
    std::memcpy(b + 8, "WAVE", 4);
    std::memcpy(b + 12, rf64 ? "ds64" : "JUNK", 4);
    put32(b + 16, 28);
    // Otherwise these 28 bytes stay zero from h{} as the JUNK chunk's body.
    if (rf64) {
      put64(b + 20, riffSize);
      put64(b + 28, dataSize);
      // The sample count of ds64 is in frames: 400 bytes at 4 per frame give 100.
      put64(b + 36, dataSize / format_.bytesPerFrame());
      put32(b + 44, 0);  // no table
    }
    std::memcpy(b + 48, "fmt ", 4);
    put32(b + 52, 16);
    put16(b + 56, 1);  // WAVE_FORMAT_PCM
    put16(b + 58, static_cast<std::uint16_t>(format_.channels));
    put32(b + 60, static_cast<std::uint32_t>(format_.sampleRate));
    put32(b + 64, static_cast<std::uint32_t>(format_.sampleRate * format_.bytesPerFrame()));
    put16(b + 68, static_cast<std::uint16_t>(format_.bytesPerFrame()));
    put16(b + 70, static_cast<std::uint16_t>(format_.bitsPerSample));
    std::memcpy(b + 72, "data", 4);
    // In RF64, 0xFFFFFFFF sends the reader to the 64-bit size in ds64.
    put32(b + 76, rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(dataSize));
    return h;
  }

  std::unique_ptr<ByteSink> sink_;
  PcmFormat format_;
  std::uint64_t written_ = 0;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<ByteSink> fileSink(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = std::error_code(errno, std::generic_category()).message();
    return nullptr;
  }
  return std::make_unique<FileSink>(fd);
}

std::unique_ptr<AudioFileWriter> makeWaveWriter(std::unique_ptr<ByteSink> sink, const PcmFormat& format,
                                                std::string* error) {
  const int bits = format.bitsPerSample;
  // Refused before anything reaches the sink, which is taken over and destroyed even on failure.
  if (format.channels < 1 || format.sampleRate < 1 || (bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
    if (error) *error = "unsupported PCM format";
    return nullptr;
  }
  auto writer = std::make_unique<WaveWriter>(std::move(sink), format);
  if (!writer->writeHeader()) {
    if (error) *error = "the WAVE header could not be written";
    return nullptr;
  }
  return writer;
}

}  // namespace plat::audio_file

// The WAVE writer of integer PCM: a plain RIFF WAVE file (WAVE_FORMAT_PCM)
// whose header keeps room, in a "JUNK" chunk right after "WAVE", for the
// "ds64" chunk of RF64. A file that stays below 4 GiB is completed as plain
// WAVE (readers skip the JUNK chunk); one that passes it is completed as
// RF64 (EBU Tech 3306) instead of with sizes that wrapped round.
//
// Layout: "RIFF" size "WAVE", "JUNK" 28 (28 zero bytes), "fmt " 16 (PCM,
// channels, rate, byte rate, block align, bits), "data" size, then the
// samples from byte 80. The header is written when the file is made (with
// sizes 0) and completed by close(). Each write goes to the file at once;
// a write cut short (a full disk) is taken back, so the file ends on whole
// frames.
//
// The bytes go through a ByteSink: a file, or in tests a stand-in that
// counts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio_file/audio_file.h"

namespace plat::audio_file {

inline constexpr std::size_t kWaveHeaderSize = 80;

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // All of length bytes at offset, or false.
  virtual bool writeAt(std::uint64_t offset, const unsigned char* data, std::size_t length) = 0;
  // The sink's length becomes length (taking back a write cut short).
  virtual void truncate(std::uint64_t length) = 0;
  virtual bool close() = 0;
};

// A new file at path, replacing one that is there; null with error set.
std::unique_ptr<ByteSink> fileSink(const std::string& path, std::string* error);

// A writer of format into sink; null with error set for a format it cannot
// write (0 channels, a rate of 0, bits other than 8, 16, 24, 32) or a header
// that cannot be written.
std::unique_ptr<AudioFileWriter> makeWaveWriter(std::unique_ptr<ByteSink> sink, const PcmFormat& format,
                                                std::string* error);

}  // namespace plat::audio_file

// The libsndfile container a path's extension selects, and the sample
// encoding used in it for float audio.
//
// The extension (case-insensitive, without the dot) is looked up among the
// major formats libsndfile reports ("wav" and "wave" as RF64 that is kept
// as plain WAVE when it stays below 4 GiB, so a long take is not cut at
// the RIFF size limit), with a few common aliases ("aif",
// "aifc", "ogg", "snd", "wave", "mp3"). In the container the samples are
// stored as the first of 32-bit float, 24-bit PCM, 16-bit PCM, Vorbis and
// MPEG layer III that libsndfile accepts for the sample rate and channel
// count, else as the first encoding of the container it accepts.
#pragma once

#include <optional>
#include <string>

#include "platform/audio_file/audio_file.h"

namespace plat::audio_file {

struct SndfileChoice {
  int format = 0;  // libsndfile major | subtype
  Container container;
  bool downgrade = false;  // RF64 that is to stay plain WAVE below 4 GiB
};

// The choice for path, or nothing with error set to the reason (no
// extension, one libsndfile does not know, or a container that cannot take
// format).
std::optional<SndfileChoice> sndfileChoiceFor(const std::string& path, const FloatFormat& format, std::string* error);

}  // namespace plat::audio_file

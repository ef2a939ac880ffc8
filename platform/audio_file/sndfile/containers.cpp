/*
 * Picks the libsndfile format word for a float file from its path, sample rate and channel count,
 * along with the words that describe the result. The lowercased extension leads to a major format,
 * and encodings are then tried on it until libsndfile accepts one with the given rate and
 * channels. The formats are queried from the library at run time through calls without a file
 * handle, so no file is created or touched here.
 */
#include "platform/audio_file/sndfile/containers.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace plat::audio_file {
namespace {

struct Alias {
  const char* extension;
  const char* libsndfileExtension;
  int major;  // 0: the first major format with that extension
};

// Extensions in common use that libsndfile lists under another name.
constexpr Alias kAliases[] = {
    {"aif", "aiff", 0}, {"aifc", "aiff", 0}, {"ogg", "oga", 0},
    {"snd", "au", 0},   {"wave", "wav", 0},  {"mp3", "m1a", SF_FORMAT_MPEG},
};

struct Encoding {
  int subtype;
  const char* words;
};

// In order of preference: the first one accepted is taken. FLAC refuses float, so it gets 24-bit
// PCM.
constexpr Encoding kPreferred[] = {
    {SF_FORMAT_FLOAT, "32-bit float"},  {SF_FORMAT_PCM_24, "24-bit PCM"},
    {SF_FORMAT_PCM_16, "16-bit PCM"},   {SF_FORMAT_VORBIS, "Vorbis"},
    {SF_FORMAT_MPEG_LAYER_III, "MPEG layer III"},
};

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char beyond ASCII can have.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// n stays 0 when the command sets nothing, and the loops over the formats then end at once.
int count(int command) {
  int n = 0;
  sf_command(nullptr, command, &n, sizeof n);
  return n;
}

bool accepts(int format, const FloatFormat& f) {
  SF_INFO info{};
  info.samplerate = f.sampleRate;
  info.channels = f.channels;
  info.format = format;
  return sf_format_check(&info) != 0;
}

std::optional<SF_FORMAT_INFO> majorFor(const std::string& extension) {
  std::string wanted = extension;
  int major = 0;
  for (const Alias& alias : kAliases) {
    if (extension == alias.extension) {
      wanted = alias.libsndfileExtension;
      major = alias.major;
    }
  }
  for (int i = 0, n = count(SFC_GET_FORMAT_MAJOR_COUNT); i < n; ++i) {
    SF_FORMAT_INFO info{};
    // The field carries the index in and the format code out, so after the call info.format can be
    // compared with SF_FORMAT values.
    info.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || !info.extension) continue;
    // Formats can share an extension; libsndfile's order decides between them unless the alias
    // names the major.
    if (wanted == info.extension && (major == 0 || major == info.format)) return info;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SndfileChoice> sndfileChoiceFor(const std::string& path, const FloatFormat& format, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<SndfileChoice> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::string extension = std::filesystem::path(path).extension().string();
  // Catches both no extension and a lone dot: "take" gives "", "take." gives ".", while "take.WAV"
  // gives ".WAV" and goes on as "wav".
  if (extension.size() < 2) return fail("the path has no extension to choose the file type by");
  extension = lowercase(extension.substr(1));
  const std::optional<SF_FORMAT_INFO> major = majorFor(extension);
  if (!major) return fail("libsndfile knows no file type for the extension \"" + extension + "\"");

  SndfileChoice choice;
  choice.container.name = major->name;
  // A WAVE file of 32-bit float stereo passes 4 GiB after 3 h 22 min:
  // written as RF64, and downgraded to WAVE on close when it stayed below.
  if (major->format == SF_FORMAT_WAV) {
    SF_INFO rf64{};
    rf64.samplerate = format.sampleRate;
    rf64.channels = format.channels;
    rf64.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
    // When RF64 is refused, the choice falls through to the encodings of plain WAVE below. The
    // container name stays that of the WAVE major in both cases.
    if (sf_format_check(&rf64)) {
      choice.format = rf64.format;
      choice.container.samples = "32-bit float";
      choice.container.exact = true;
      choice.downgrade = true;
      return choice;
    }
  }
  for (const Encoding& encoding : kPreferred) {
    if (!accepts(major->format | encoding.subtype, format)) continue;
    choice.format = major->format | encoding.subtype;
    choice.container.samples = encoding.words;
    choice.container.exact = encoding.subtype == SF_FORMAT_FLOAT;
    return choice;
  }
  // None of the preferred encodings fits, so libsndfile's own list is walked; exact keeps its
  // default of false here.
  for (int i = 0, n = count(SFC_GET_FORMAT_SUBTYPE_COUNT); i < n; ++i) {
    SF_FORMAT_INFO subtype{};
    subtype.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &subtype, sizeof subtype) != 0) continue;
    if (!accepts(major->format | subtype.format, format)) continue;
    choice.format = major->format | subtype.format;
    choice.container.samples = subtype.name;
    return choice;
  }
  return fail(std::string(major->name) + " files cannot hold " + std::to_string(format.channels) + " channels at " +
              std::to_string(format.sampleRate) + " Hz");
}

}  // namespace plat::audio_file

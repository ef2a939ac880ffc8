// The description of each kind of content piece, with reading from and
// writing to description files.
//
// Reading takes the last child of each name and gives 0, false or empty
// text for a missing one; the root element's name is not checked. Values
// are kept as the file has them: callers that put them into 7-, 14- or
// 28-bit fields check them with fits7Bits / fits14Bits / fits28Bits.
// Writing puts the root and the children in the fixed order of each kind.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/content/description_reader.h"
#include "transfer/content/files.h"
#include "transfer/content/result.h"

namespace carrow {

namespace field {
inline constexpr std::string_view kContentNumber = "ContentNumber";
inline constexpr std::string_view kUuid = "UUID";
inline constexpr std::string_view kOrder = "Order";
inline constexpr std::string_view kTag1 = "Tag1";
inline constexpr std::string_view kTag2 = "Tag2";
inline constexpr std::string_view kCommercial = "Commercial";
inline constexpr std::string_view kFavorite = "Favorite";
inline constexpr std::string_view kMainCategory = "MainCategory";
inline constexpr std::string_view kSubCategory = "SubCategory";
inline constexpr std::string_view kWaveformNumber = "WaveformNumber";
inline constexpr std::string_view kKeybankNumber = "KeybankNumber";
inline constexpr std::string_view kDataSize = "DataSize";
}  // namespace field

inline constexpr std::string_view kSoundRoot = "SoundData";
inline constexpr std::string_view kElementRoot = "ElementData";
inline constexpr std::string_view kWaveformRoot = "WaveformData";
inline constexpr std::string_view kSampleRoot = "SampleData";
inline constexpr std::string_view kProjectRoot = "ProjectData";

inline constexpr int kProjectPartCount = 11;
inline constexpr int kProjectElementCount = 8;

// "Part01SoundNumber" ... "Part11SoundNumber" for part 1 ... 11.
std::string partSoundNumberName(int part);
// "Element1SampleNumber" ... "Element8SampleNumber" for element 1 ... 8.
std::string elementSampleNumberName(int element);

// The head that sound, element and waveform descriptions share.
struct DescriptionHead {
  int32_t contentNumber = 0;
  std::string uuid;
  int32_t order = 0;
  std::string tag1;
  std::string tag2;
  friend bool operator==(const DescriptionHead&, const DescriptionHead&) = default;
};

struct SoundDescription : DescriptionHead {
  bool commercial = false;
  bool favorite = false;
  friend bool operator==(const SoundDescription&, const SoundDescription&) = default;
};

struct ElementDescription : DescriptionHead {
  int32_t subCategory = 0;
  bool commercial = false;
  bool favorite = false;
  friend bool operator==(const ElementDescription&, const ElementDescription&) = default;
};

struct WaveformDescription : DescriptionHead {
  int32_t mainCategory = 0;
  int32_t subCategory = 0;
  bool commercial = false;
  friend bool operator==(const WaveformDescription&, const WaveformDescription&) = default;
};

struct SampleDescription {
  int32_t waveformNumber = 0;
  int32_t keybankNumber = 0;
  int32_t dataSize = 0;
  friend bool operator==(const SampleDescription&, const SampleDescription&) = default;
};

struct ProjectDescription {
  std::string uuid;
  int32_t order = 0;
  std::string tag1;
  std::string tag2;
  bool commercial = false;
  std::array<int32_t, kProjectPartCount> partSoundNumbers{};
  std::array<int32_t, kProjectElementCount> elementSampleNumbers{};
  friend bool operator==(const ProjectDescription&, const ProjectDescription&) = default;
};

SoundDescription soundDescriptionFrom(const DescriptionFields& fields);
ElementDescription elementDescriptionFrom(const DescriptionFields& fields);
WaveformDescription waveformDescriptionFrom(const DescriptionFields& fields);
SampleDescription sampleDescriptionFrom(const DescriptionFields& fields);
ProjectDescription projectDescriptionFrom(const DescriptionFields& fields);

Result<SoundDescription> readSoundDescription(const std::string& path);
Result<ElementDescription> readElementDescription(const std::string& path);
Result<WaveformDescription> readWaveformDescription(const std::string& path);
Result<SampleDescription> readSampleDescription(const std::string& path);
Result<ProjectDescription> readProjectDescription(const std::string& path);

// The document text of a description (text fields cleaned for XML), written
// directly (DescriptionText).
Result<std::string> serializeDescription(const SoundDescription& description);
Result<std::string> serializeDescription(const ElementDescription& description);
Result<std::string> serializeDescription(const WaveformDescription& description);
Result<std::string> serializeDescription(const SampleDescription& description);
Result<std::string> serializeDescription(const ProjectDescription& description);
// The same text through a libxml2 document (DescriptionBuilder): what the
// direct writing must match.
Result<std::string> serializeDescriptionAsDocument(const SoundDescription& description);
Result<std::string> serializeDescriptionAsDocument(const ElementDescription& description);
Result<std::string> serializeDescriptionAsDocument(const WaveformDescription& description);
Result<std::string> serializeDescriptionAsDocument(const SampleDescription& description);
Result<std::string> serializeDescriptionAsDocument(const ProjectDescription& description);

// Saves the description at path, replacing any file there atomically.
Status writeDescription(const std::string& path, const SoundDescription& description, Flush flush = Flush::Now);
Status writeDescription(const std::string& path, const ElementDescription& description, Flush flush = Flush::Now);
Status writeDescription(const std::string& path, const WaveformDescription& description, Flush flush = Flush::Now);
Status writeDescription(const std::string& path, const SampleDescription& description, Flush flush = Flush::Now);
Status writeDescription(const std::string& path, const ProjectDescription& description, Flush flush = Flush::Now);

}  // namespace carrow

/*
 * Builds the file names of content and sample pieces and joins a name to its directory. Both name
 * functions format the index as text and hand it to nameWith, which leaves the number out when it
 * gets a null pointer.
 */
#include "transfer/framing/file_names.h"

#include <array>

#include "transfer/framing/protocol.h"

namespace carrow {
namespace {

constexpr std::array<std::string_view, kFileTypeCount> kBaseNames = {"project", "sound", "element",
                                                                     "waveform"};
// kBaseNames is indexed by the raw type value, so its order must follow the enum.
static_assert(static_cast<size_t>(FileType::Project) == 0 && static_cast<size_t>(FileType::Sound) == 1 &&
              static_cast<size_t>(FileType::Element) == 2 && static_cast<size_t>(FileType::Waveform) == 3);

std::string nameWith(std::string_view base, const std::string* index, std::string_view extension) {
  std::string name(base);
  if (index) name += *index;
  name += '.';
  name += extension;
  return name;
}

}  // namespace

std::optional<std::string> contentFileName(uint8_t transferFileType, uint8_t type, int index,
                                           std::string_view extension) {
  if (type >= kFileTypeCount) return std::nullopt;
  // In a sound transfer, type 1 gives "sound.xml" whatever the index, while type 2 with index 4
  // gives "element4.xml".
  const bool single = type == static_cast<uint8_t>(FileType::Project) || type == transferFileType;
  const std::string number = std::to_string(index);
  return nameWith(kBaseNames[type], single ? nullptr : &number, extension);
}

std::string sampleFileName(int index, std::string_view extension) {
  const std::string number = std::to_string(index);
  return nameWith("sample", &number, extension);
}

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // The empty test must come first, because back() is undefined on an empty string.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace carrow

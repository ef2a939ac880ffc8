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

bool isDecimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isContentFileName(std::string_view name) {
  std::string_view extension;
  for (const std::string_view e : {kDescriptionExtension, kDataExtension}) {
    const size_t dot = name.size() > e.size() ? name.size() - e.size() - 1 : 0;
    if (dot > 0 && name[dot] == '.' && name.substr(dot + 1) == e) extension = e;
  }
  if (extension.empty()) return false;
  const std::string_view stem = name.substr(0, name.size() - extension.size() - 1);
  if (stem == "project") return true;
  for (const std::string_view base : {std::string_view("sound"), std::string_view("element"),
                                      std::string_view("waveform"), std::string_view("sample")}) {
    if (stem.substr(0, base.size()) != base) continue;
    const std::string_view index = stem.substr(base.size());
    if (index.empty()) return base != "sample";
    return isDecimal(index);
  }
  return false;
}

}  // namespace

bool isReceivedFileName(std::string_view name) {
  if (isContentFileName(name)) return true;
  if (name.size() < 2 || name[0] != '.') return false;
  name.remove_prefix(1);
  constexpr std::string_view kPart = ".part";
  if (name.size() > kPart.size() && name.substr(name.size() - kPart.size()) == kPart) {
    return isContentFileName(name.substr(0, name.size() - kPart.size()));
  }
  constexpr std::string_view kTemporary = ".tmp-";
  const size_t at = name.rfind(kTemporary);
  return at != std::string_view::npos && at + kTemporary.size() < name.size() && isContentFileName(name.substr(0, at));
}

bool isLastPieceName(std::string_view name) {
  for (const std::string_view base : kBaseNames) {
    if (name.size() == base.size() + 1 + kDataExtension.size() && name.substr(0, base.size()) == base &&
        name[base.size()] == '.' && name.substr(base.size() + 1) == kDataExtension) {
      return true;
    }
  }
  return false;
}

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

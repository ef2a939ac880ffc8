// Content files for transfer tests (in a testsupport::ScratchDir). Description
// files are written here as plain text, not with the library's writer.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace transfertest {

namespace fs = std::filesystem;

// Missing parent directories are created first, so a caller can write straight into a directory
// that does not exist yet. An existing file is replaced whole, so a shorter content leaves no old
// tail behind.
inline void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Going through the binary write keeps each "\n" a single byte on every platform.
inline void writeText(const fs::path& path, const std::string& text) {
  writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that cannot be opened reads as an empty vector, the same as a file of zero bytes.
inline std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A description document with the given root and children.
inline std::string describe(const std::string& root, const std::vector<std::pair<std::string, std::string>>& fields) {
  // Names and values go in unescaped, so callers must pass text free of "<" and "&". Children keep
  // the order of fields, which expectSameContent relies on when it compares them by index.
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root + ">\n";
  for (const auto& [name, value] : fields) xml += "  <" + name + ">" + value + "</" + name + ">\n";
  return xml + "</" + root + ">\n";
}

// count bytes of a recognisable pattern.
inline std::vector<uint8_t> pattern(size_t count, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(count);
  // The same count and seed give the same bytes on every run, and the examples give each data file
  // its own seed, so mixed-up files show as a difference.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    // The low bits of this generator repeat quickly: the lowest byte would cycle every 256 steps,
    // hiding a lost or doubled block of that size. Bits 16 to 23 repeat only after 2^24 bytes, far
    // beyond the largest example of 1101825.
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// The default arguments below are bound to this value, even where an including file has its own
// kUuidA.
inline const char* kUuidA = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

inline std::string soundXml(int contentNumber, const std::string& uuid = kUuidA, const std::string& tag1 = "Tag one",
                            const std::string& tag2 = "Tag two") {
  return describe("SoundData", {{"ContentNumber", std::to_string(contentNumber)},
                                {"UUID", uuid},
                                {"Order", "17"},
                                {"Tag1", tag1},
                                {"Tag2", tag2},
                                {"Commercial", "true"},
                                {"Favorite", "false"}});
}

// Tag2 is written as an empty element, so it still counts as a child.
inline std::string elementXml(int contentNumber, int subCategory = 3) {
  return describe("ElementData", {{"ContentNumber", std::to_string(contentNumber)},
                                  {"UUID", kUuidA},
                                  {"Order", "5"},
                                  {"Tag1", "el"},
                                  {"Tag2", ""},
                                  {"SubCategory", std::to_string(subCategory)},
                                  {"Commercial", "false"},
                                  {"Favorite", "true"}});
}

// A number below 8192 changes on a round trip: 5 is expected back as 8197.
inline std::string waveformXml(int contentNumber, int mainCategory = 2, int subCategory = 9) {
  return describe("WaveformData", {{"ContentNumber", std::to_string(contentNumber)},
                                   {"UUID", kUuidA},
                                   {"Order", "9"},
                                   {"Tag1", "wave"},
                                   {"Tag2", "form"},
                                   {"MainCategory", std::to_string(mainCategory)},
                                   {"SubCategory", std::to_string(subCategory)},
                                   {"Commercial", "true"}});
}

// dataSize is written as given, not measured, so the caller keeps it equal to the length of the
// matching data file.
inline std::string sampleXml(int waveformNumber, int keybank, long dataSize) {
  return describe("SampleData", {{"WaveformNumber", std::to_string(waveformNumber)},
                                 {"KeybankNumber", std::to_string(keybank)},
                                 {"DataSize", std::to_string(dataSize)}});
}

inline std::string projectXml(const std::string& uuid = kUuidA) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"UUID", uuid}, {"Order", "3"}, {"Tag1", "proj"}, {"Tag2", "ect"}, {"Commercial", "false"}};
  // Part01 to Part11 get 101 to 111 and Element1 to Element8, unpadded, get 201 to 208; as all
  // differ, a swapped field is noticed.
  for (int k = 1; k <= 11; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "Part%02dSoundNumber", k);
    fields.emplace_back(name, std::to_string(100 + k));
  }
  for (int k = 1; k <= 8; ++k) fields.emplace_back("Element" + std::to_string(k) + "SampleNumber", std::to_string(200 + k));
  return describe("ProjectData", fields);
}

// Every path below root, relative to it.
inline std::set<std::string> listTree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code error;
  // With the error code a missing root gives an empty set instead of an exception, and a failed
  // step ends the walk. Directories are listed too.
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

}  // namespace transfertest

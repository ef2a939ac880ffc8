/*
 * Reads two content directories, compares their values and then their .bin files, and gathers the
 * differences of both passes in one list, which must be empty for the check to succeed.
 */
#include "tools/groovebox-host/content_check.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "sim/content/content_directory.h"
#include "tools/groovebox-host/command.h"

namespace host {

namespace fs = std::filesystem;
namespace sc = sim::content;

int verifyDirectories(sc::FileType type, const fs::path& sent, const fs::path& fetched) {
  std::string error;
  auto a = sc::readContentDirectory(sent, type, &error);
  if (!a) return failed("cannot read " + sent.string() + ": " + error);
  auto b = sc::readContentDirectory(fetched, type, &error);
  if (!b) return failed("cannot read " + fetched.string() + ": " + error);
  auto diffs = sc::compareBundles(*a, *b);
  // Data files byte for byte, by name, as a second look beside the values.
  std::error_code ec;
  // The names come from the sent directory, and each is looked up in the fetched one.
  for (const auto& e : fs::directory_iterator(sent, ec)) {
    if (e.path().extension() != ".bin") continue;
    fs::path other = fetched / e.path().filename();
    std::ifstream x(e.path(), std::ios::binary), y(other, std::ios::binary);
    std::string dx((std::istreambuf_iterator<char>(x)), {}), dy((std::istreambuf_iterator<char>(y)), {});
    // Testing the stream tells a missing file from an empty one: both read as an empty string, so
    // an empty sent file would otherwise match a file that is not there.
    if (!y || dx != dy) diffs.push_back(e.path().filename().string() + " is not the same in " + fetched.string());
  }
  for (const std::string& d : diffs) std::printf("mismatch: %s\n", d.c_str());
  if (!diffs.empty()) return kExitFailed;
  std::printf("verified %s: %zu samples, %zu waveforms, %zu elements, %zu sounds%s; data files identical, "
              "description values equal\n",
              sc::fileTypeName(type), a->samples.size(), a->waveforms.size(), a->elements.size(), a->sounds.size(),
              a->project ? ", the project" : "");
  return kExitOk;
}

}  // namespace host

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

std::string contentProblem(sc::FileType type, const fs::path& dir) {
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (!fs::exists(status)) return "cannot send " + dir.string() + ": the directory to send from does not exist";
  if (!fs::is_directory(status)) return "cannot send " + dir.string() + ": it is not a directory";
  std::string error;
  if (!sc::readContentDirectory(dir, type, &error)) return "cannot send " + dir.string() + ": " + error;
  return {};
}

int verifyDirectories(sc::FileType type, const fs::path& sent, const fs::path& fetched) {
  std::string error;
  auto a = sc::readContentDirectory(sent, type, &error);
  if (!a) return failed("cannot read " + sent.string() + ": " + error);
  auto b = sc::readContentDirectory(fetched, type, &error);
  if (!b) return failed("cannot read " + fetched.string() + ": " + error);
  auto diffs = sc::compareBundles(*a, *b);
  // Data files byte for byte, by name, as a second look beside the values.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sent, ec)) {
    if (e.path().extension() != ".bin") continue;
    fs::path other = fetched / e.path().filename();
    std::ifstream x(e.path(), std::ios::binary), y(other, std::ios::binary);
    std::string dx((std::istreambuf_iterator<char>(x)), {}), dy((std::istreambuf_iterator<char>(y)), {});
    if (!y || dx != dy) diffs.push_back(e.path().filename().string() + " is not the same in " + fetched.string());
  }
  for (const std::string& d : diffs) std::printf("mismatch: %s\n", d.c_str());
  if (a->project && b->project && a->project->uuid != b->project->uuid)
    std::printf("hint: a project fetched without --uuid is given a new UUID; fetch it with --uuid %s (the UUID "
                "in %s) to compare it with what was sent\n",
                a->project->uuid.c_str(), (sent / "project.xml").c_str());
  if (!diffs.empty()) return kExitFailed;
  std::printf("verified %s: %zu samples, %zu waveforms, %zu elements, %zu sounds%s; data files identical, "
              "description values equal\n",
              sc::fileTypeName(type), a->samples.size(), a->waveforms.size(), a->elements.size(), a->sounds.size(),
              a->project ? ", the project" : "");
  return kExitOk;
}

}  // namespace host

// Why libsndfile could not open a path, in words that name the real cause:
// libsndfile says only "System error." for a missing folder, a folder in
// place of the file or a file that is not there.
#pragma once

#include <sndfile.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace plat::audio_file {

// What is wrong with the path itself, if anything: a folder where the file
// is to be, a missing folder, a missing file (reading); empty otherwise.
inline std::string pathProblem(const std::string& path, bool writing) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file(path);
  if (fs::is_directory(file, ec)) return path + " is a folder";
  if (writing) {
    const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (!fs::exists(parent, ec)) return "the folder " + parent.string() + " does not exist";
    if (!fs::is_directory(parent, ec)) return parent.string() + " is not a folder";
  } else if (!fs::exists(file, ec)) {
    return "there is no such file";
  }
  return {};
}

// savedErrno: errno right after the sf_open that failed.
inline std::string openFailure(const std::string& path, bool writing, int savedErrno) {
  if (std::string problem = pathProblem(path, writing); !problem.empty()) return problem;
  // sf_error_number gives a fixed text; sf_strerror(nullptr) would read a
  // buffer shared by every thread.
  const int code = sf_error(nullptr);
  if (code == SF_ERR_SYSTEM && savedErrno != 0) return std::error_code(savedErrno, std::generic_category()).message();
  return sf_error_number(code);
}

}  // namespace plat::audio_file

// A fresh scratch directory under the system's temporary directory
// (mkdtemp, so parallel tests never share one), removed with everything in
// it when the object goes. Shared by tests, benchmarks and fuzz targets.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testsupport {

class ScratchDir {
 public:
  // prefix names the directory ("<prefix>-XXXXXX"); path() is empty when
  // it could not be made.
  explicit ScratchDir(std::string_view prefix = "rav-test")
      : ScratchDir(prefix, std::filesystem::temp_directory_path()) {}
  // In base instead of the temporary directory.
  ScratchDir(std::string_view prefix, const std::filesystem::path& base) {
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The directory, or sub inside it, as text.
  std::string str(const std::string& sub = "") const { return sub.empty() ? path_.string() : (path_ / sub).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport

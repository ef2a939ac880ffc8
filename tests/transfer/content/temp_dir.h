// A fresh scratch directory for each test, with small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace contenttest {

class TempDirTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. With an empty dir_, path("x") would be
  // /x, at the root of the file system.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void writeText(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }

  // Takes a full path, unlike writeText; a file that cannot be opened reads as an empty string.
  static std::string readText(const std::string& fullPath) {
    std::ifstream in(fullPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::ScratchDir scratch_{"content_files"};
  // Initialised from scratch_, so it must stay declared after it.
  std::string dir_ = scratch_.str();
};

}  // namespace contenttest

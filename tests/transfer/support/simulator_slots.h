// Example content put straight into a slot of the simulated instrument,
// without a transfer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "sim/content/content_directory.h"
#include "sim/content/simulator.h"
#include "tests/transfer/support/example_content.h"

namespace transfertest {

// Writes an example project into dir and stores it as project number.
inline void putExampleProject(sim::content::ContentSimulator& simulator, const std::filesystem::path& dir,
                              int number, const std::string& uuid) {
  writeExampleContent(dir, 0, number, uuid);
  std::string error;
  std::optional<sim::content::Bundle> project =
      sim::content::readContentDirectory(dir.string(), sim::content::FileType::Project, &error);
  ASSERT_TRUE(project) << error;
  project->number = static_cast<std::uint16_t>(number);
  simulator.putSlot(std::move(*project));
}

}  // namespace transfertest

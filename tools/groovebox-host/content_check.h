// Compares a sent content directory with a fetched one.
#pragma once

#include <filesystem>

#include "sim/content/content.h"

namespace host {

// Description values field by field and data files byte for byte; prints
// each difference ("mismatch: ...") or the verified summary. Answers the
// exit status.
int verifyDirectories(sim::content::FileType type, const std::filesystem::path& sent,
                      const std::filesystem::path& fetched);

}  // namespace host

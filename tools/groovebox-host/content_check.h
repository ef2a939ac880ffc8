// Compares a sent content directory with a fetched one.
#pragma once

#include <filesystem>
#include <string>

#include "sim/content/content.h"

namespace host {

// What is wrong with dir as content of type to send, in words naming the
// path and the cause ("cannot send D: sound.xml is missing"), with the
// checks verify makes; empty when it can be sent.
std::string contentProblem(sim::content::FileType type, const std::filesystem::path& dir);

// Description values field by field and data files byte for byte; prints
// each difference ("mismatch: ...") or the verified summary. Answers the
// exit status.
int verifyDirectories(sim::content::FileType type, const std::filesystem::path& sent,
                      const std::filesystem::path& fetched);

}  // namespace host

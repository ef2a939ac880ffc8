// Command-line pieces that several commands share: the content type and
// the content number.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/content/content.h"

namespace host {

// The positional argument "type": project, sound, element or waveform.
CLI::Option* addTypeArgument(CLI::App* command, std::string* type);
sim::content::FileType typeNamed(const std::string& name);  // of a checked name

// --number N: the project number or the item's content number, 0-16383.
CLI::Option* addNumberOption(CLI::App* command, std::uint16_t* number);

}  // namespace host

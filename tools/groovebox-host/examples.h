// Example content of each kind, as a host would keep it on disk: valid
// descriptions and data files of the sizes the format gives.
#pragma once

#include <cstdint>
#include <string>

#include "sim/content/content.h"

namespace host {

// A project with samples, waveforms, elements and sounds; a sound, an
// element or a waveform with the waveforms and samples it uses. number is
// the project number or the item's content number.
sim::content::Bundle exampleContent(sim::content::FileType type, std::uint16_t number);

// Writes it into dir. False with a reason in words.
bool writeExample(sim::content::FileType type, std::uint16_t number, const std::string& dir, std::string* error);

// A new random UUID in lower-case text.
std::string randomUuidText();

}  // namespace host

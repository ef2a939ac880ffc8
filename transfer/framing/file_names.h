// Names of the content files inside a transfer directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace carrow {

inline constexpr std::string_view kDescriptionExtension = "xml";
inline constexpr std::string_view kDataExtension = "bin";

// File name of a piece of the given type (0 project, 1 sound, 2 element,
// 3 waveform). The piece of the transfer's own file type, and the project
// always, use the single-item name ("sound.xml"); others are numbered
// ("sound4.xml"). Nothing for a type above 3.
std::optional<std::string> contentFileName(uint8_t transferFileType, uint8_t type, int index,
                                           std::string_view extension);

// Sample files are always numbered: "sample<index>.<extension>".
std::string sampleFileName(int index, std::string_view extension);

// True for a name a receive writes into its receive folder: a content file
// name ("sound3.xml", "sample0.bin", "project.xml", "waveform.bin", ...),
// the working name of a piece written in parts (".<name>.part") or the
// temporary name of a piece that replaces a file (".<name>.tmp-<hex>").
bool isReceivedFileName(std::string_view name);

// The data file of the item that ends a receive of its file type, written
// last, just before the final move: "project.bin", "sound.bin",
// "element.bin", "waveform.bin".
bool isLastPieceName(std::string_view name);

// directory + "/" + name, without doubling a trailing slash; the name alone
// for an empty directory.
std::string joinPath(std::string_view directory, std::string_view name);

}  // namespace carrow

// Content directories on disk: one flat directory of description files
// (XML) and data files per transfer, named as the host library names them
// (project.xml, sound.xml or sound0.xml …, sample0.xml …, each with its .bin).
//
// The simulator uses them to mirror its slots to disk and to load content;
// the command-line host uses them to write example content and to compare a
// sent directory with a fetched one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/content/content.h"

namespace sim::content {

// Canonical lower-case text of a UUID, and its reading (nullopt when the
// text is not a UUID).
std::string uuidText(const std::array<std::uint8_t, 16>& uuid);
std::optional<std::array<std::uint8_t, 16>> parseUuid(const std::string& text);

// Writes every piece of bundle into dir (created with its parents when
// missing), replacing files of the same names. The top-level sound, element
// or waveform of a bundle of that type gets the single-item name
// (sound.xml …); every other piece is numbered. False with a reason in words
// when a file cannot be written.
bool writeContentDirectory(const Bundle& bundle, const std::string& dir, std::string* error);

// Reads the content directory dir as a transfer of the given type: numbered
// pieces from index 0 up to the first missing one, the single-item name for
// the top-level item. Data files are read whole; a sample's data must hold
// its "DataSize" bytes. nullopt with a reason when a needed file is missing
// or a description is not well-formed XML.
std::optional<Bundle> readContentDirectory(const std::string& dir, FileType type, std::string* error);

// Differences between two bundles, one line of words each: data files byte
// for byte, description values field by field. Numbers that the protocol
// writes back "as addressed" (a waveform's or a sample's waveform number
// below 8192 comes back with 8192 added) are compared that way. Empty when
// they match.
std::vector<std::string> compareBundles(const Bundle& sent, const Bundle& fetched);

}  // namespace sim::content

// The content the simulated instrument keeps: one bundle per numbered slot,
// holding every piece that travelled with the top-level item.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/content/wire.h"

namespace sim::content {

// Fields of a sound, element or waveform as they travel on the wire.
struct ItemPiece {
  std::uint16_t contentNumber = 0;  // as addressed (waveforms carry bit 13)
  std::array<std::uint8_t, 16> uuid{};
  std::uint32_t order = 0;
  std::string tag1, tag2;
  std::uint8_t mainCategory = 0;  // waveforms
  std::uint8_t subCategory = 0;   // elements and waveforms
  bool commercial = false;
  bool favorite = false;  // sounds and elements
  Bytes data;             // decoded bytes
  bool operator==(const ItemPiece&) const = default;
};

struct SamplePiece {
  std::uint16_t waveformNumber = 0;  // as addressed (bit 13 set below 8192)
  std::uint16_t keybankNumber = 0;
  Bytes data;  // decoded; its size is the sample's "DataSize"
  bool operator==(const SamplePiece&) const = default;
};

struct ProjectPiece {
  std::uint32_t order = 0;
  std::string tag1, tag2;
  bool commercial = false;
  std::array<std::uint16_t, 11> soundNumbers{};
  std::array<std::uint16_t, 8> sampleNumbers{};
  Bytes data;  // decoded, 1101825 bytes in the format
  // The project's UUID text as its description file holds it. It never
  // travels (packet 0 carries zeros in its place), so content received over
  // the wire leaves it empty.
  std::string uuid;
  bool operator==(const ProjectPiece&) const = default;
};

// One slot's content: the top-level item and what it depends on, in the
// order they travel (samples, waveforms, elements, sounds, project).
struct Bundle {
  FileType type = FileType::Sound;
  std::uint16_t number = 0;  // slot number (project number for projects)
  std::vector<SamplePiece> samples;
  std::vector<ItemPiece> waveforms;
  std::vector<ItemPiece> elements;
  std::vector<ItemPiece> sounds;
  std::optional<ProjectPiece> project;
  bool operator==(const Bundle&) const = default;

  // The top-level sound, element or waveform (the last of its kind), or
  // null for a project or an incomplete bundle.
  const ItemPiece* topItem() const;
};

// Slot key: a project and a sound may share a number.
struct SlotKey {
  FileType type;
  std::uint16_t number;
  auto operator<=>(const SlotKey&) const = default;
};

}  // namespace sim::content

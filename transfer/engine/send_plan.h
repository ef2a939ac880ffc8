// Everything a send needs from its directory, read and checked before the
// first message leaves: every description to be sent, converted to the
// values that go on the wire, and the size checks of the data files. The
// data files themselves are read when their piece is sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/content/uuid.h"

namespace carrow {

// A sound, element or waveform as it is packed.
struct PlannedItem {
  uint16_t number = 0;  // content number as sent (own number for the top-level item)
  UuidBytes uuid{};     // zeros when the description has no valid UUID
  uint32_t order = 0;
  std::string tag1;     // already cut to what the field carries
  std::string tag2;
  uint8_t mainCategory = 0;
  uint8_t subCategory = 0;
  bool commercial = false;
  bool favorite = false;
  std::string dataPath;
};

struct PlannedSample {
  uint16_t waveformNumber = 0;
  uint16_t keybankNumber = 0;
  uint32_t dataSize = 0;       // decoded bytes sent from the data file
  uint32_t encodedSize = 0;    // the same in seven-bit form
  uint16_t packetCount = 0;
  std::string dataPath;
};

struct PlannedProject {
  uint32_t order = 0;
  std::string tag1;
  std::string tag2;
  bool commercial = false;
  std::array<uint16_t, 11> soundNumbers{};
  std::array<uint16_t, 8> sampleNumbers{};
  std::string dataPath;
};

struct SendParameters {
  std::string directory;
  uint8_t fileType = 0;
  uint16_t number = 0;
  int soundCount = 0;
  int elementCount = 0;
  int waveformCount = 0;
  int sampleCount = 0;
};

struct SendPlan {
  SendParameters parameters;
  std::vector<PlannedSample> samples;
  std::vector<PlannedItem> waveforms;
  std::vector<PlannedItem> elements;
  std::vector<PlannedItem> sounds;
  std::optional<PlannedProject> project;  // file type 0 only
  uint64_t totalFileSize = 0;             // decoded bytes, for progress
};

struct PlanOutcome {
  int result = 0;                 // 0, or the result code that refuses the send
  std::string reason;             // why, for the log
  std::optional<SendPlan> plan;   // set when result is 0
};

// Most samples one dump header can list within the message buffer.
inline constexpr int kMaxSamplesPerSend = 993;
// Largest waveform data file the receiving side can decode.
inline constexpr uint32_t kMaxWaveformDataSize = 3000;
// Most packets a sample may take (the packet count is a 14-bit field).
inline constexpr uint32_t kMaxPacketsPerPiece = 16383;

// Packets needed for encodedSize bytes of data after a first-packet
// description of firstPacketExtra bytes, 3000 payload bytes per packet.
uint32_t packetCountFor(uint64_t encodedSize, uint32_t firstPacketExtra);

// Reads and checks the directory for a send of the given parameters.
PlanOutcome planSend(const SendParameters& parameters);

// The counts of a send asked for by the instrument: the description files
// of the directory, one level, counted by their names (a project counts
// every numbered piece; another file type counts its own item once, at
// most 2 waveforms and at most 4 samples).
struct PieceCounts {
  int sounds = 0;
  int elements = 0;
  int waveforms = 0;
  int samples = 0;
};
PieceCounts countPiecesInDirectory(const std::string& directory, uint8_t fileType);

}  // namespace carrow
